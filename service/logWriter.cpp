// The log writer pointer and the posting entry points. Any thread posts; the main thread alone
// changes the pointer (service frame).
#include "service/logWriter.h"

std::atomic<logWriter_t*> logWriter{nullptr};

void postLogMessage(const ZELT_logger::message& record) {
    logWriter_t* writer = logWriter.load();
    if (writer) {
        writer->postMessage(record);
    }
}

void logDebug(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeDebug(text));
}

void logInfo(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeInfo(text));
}

void logWarning(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeWarning(text));
}

void logError(const uniString::utf8& text) {
    postLogMessage(ZELT_logger::message::makeError(text));
}
