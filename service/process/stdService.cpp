// The non-template part of the service frame: the run, the log writer's start and stop, the
// panic report. Main thread only.
#include "service/process/stdService.h"

#include "foundation/fileUtil.h"
#include "foundation/logFloodLimiter.h"
#include "service/process/kx_rado2_service.h"
#include "service/process/logWriter.h"

#include <memory>

uniString::utf8 workingDirectory;

int stdServiceBase::serviceMain(std::vector<uniString::utf8>& args) {
    int result = -1;
    try {
        preloop();
        result = loop(args);
    } catch (const std::exception& e) {
        panic(e.what());
        result = -1;
    } catch (...) {
        panic("Unknown exception");
        result = -1;
    }
    stop();
    return result;
}

void stdServiceBase::stop() {
    comUninit();
    SetEvent(stopEvent);
}

void stdServiceBase::addLogElement(ZELT_logger::logger_element<ZELT_logger::message>* element) {
    std::unique_ptr<ZELT_logger::logger_element<ZELT_logger::message>> owned(element);
    logWriter.load()->handler().addElement(owned.get());
    owned.release();
}

void stdServiceBase::startLogger(const uniString::utf8& version, const uniString::utf8& build) {
    stopLogger();
    setLogSink(postToLogWriter);
    logWriter = new logWriter_t();
    addNormalLogElements();
    logWriter.load()->start();
    logInfo("<***>\tLogger startup");
    logInfo("<***>\tversion " + version + " build " + build);
}

void stdServiceBase::stopLogger() {
    logWriter_t* writer = logWriter.load();
    if (!writer) {
        return;
    }
    // A writer whose set-up failed was never started: nothing to stop, only to delete.
    if (writer->running()) {
        flushLimitedLogLines(true); // what the flood limiter still counts
        writer->postMessage(ZELT_logger::message::makeInfo("<***>\tLogger shutdown"));
        writer->postMessage(ZELT_logger::message::makeDone());
        writer->join();
    }
    logWriter = nullptr;
    delete writer;
}

void stdServiceBase::startPanicLogger() {
    try {
        stopLogger();
        setLogSink(postToLogWriter);
        logWriter = new logWriter_t();
        addPanicLogElements();
        logWriter.load()->start();
    } catch (...) {
        // The panic report is the last resort; it has nowhere to report its own failure.
    }
}

void stdServiceUnixgeneric::panic(const uniString::utf8& text) {
    try {
        captureWorkingDirectory();
    } catch (...) {
        // The report matters more than the folder.
    }
    startPanicLogger();
    try {
        logError("<***>\t" + text);
    } catch (...) {
        // Nothing more can be reported.
    }
    stopLogger();
}

void stdServiceUnixgeneric::captureWorkingDirectory() {
    workingDirectory = fileUtil::getCurrentWorkingDirectory();
}

int runService(std::vector<uniString::utf8>& args) {
    stdServiceUnix<kx_rado2_service, config> frame;
    return frame.serviceMain(args);
}
