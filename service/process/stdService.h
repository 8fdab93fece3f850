// The service frame: runs one application object inside a fixed sequence (command line into the
// configuration, log writer started with the elements the configuration asks for, the
// application, log writer stopped) and reports failures outside the application through a
// short-lived console-only "panic" log writer. Main thread only; the frame alone creates and
// deletes the log writer, while no other thread of the server runs.
#pragma once

#include "config/config.h"
#include "foundation/throwEx.h"
#include "foundation/uniString.h"
#include "service/process/daemonMode.h"
#include "service/process/logWriter.h"
#include "service/process/serviceEvents.h"

#include <vector>

class stdServiceBase {
public:
    stdServiceBase() = default;
    stdServiceBase(const stdServiceBase&) = delete;
    stdServiceBase& operator=(const stdServiceBase&) = delete;
    virtual ~stdServiceBase() = default;

    virtual void addPanicLogElements() = 0;
    virtual void addNormalLogElements() = 0;
    virtual void preloop() = 0;
    virtual int loop(std::vector<uniString::utf8>& args) = 0;
    // comUninit, then sets the stop event.
    virtual void stop();
    virtual void postflight() {}
    virtual void comInit() = 0;
    virtual void comUninit() = 0;
    virtual void stopLogger();
    virtual void startLogger(const uniString::utf8& version, const uniString::utf8& build);
    virtual void startPanicLogger();
    virtual void panic(const uniString::utf8& text) = 0;
    virtual void captureWorkingDirectory() = 0;

    // The whole run: preloop, loop, stop. -1 when anything escaped the loop.
    int serviceMain(std::vector<uniString::utf8>& args);

protected:
    // Installs the element in the writer being set up; an element that cannot be installed is
    // deleted and the failure passed on.
    static void addLogElement(ZELT_logger::logger_element<ZELT_logger::message>* element);
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    void comInit() override {}
    void comUninit() override {}
    void panic(const uniString::utf8& text) override;
    void captureWorkingDirectory() override;
};

// The working directory at start, "/"-terminated; filled by captureWorkingDirectory.
extern uniString::utf8 workingDirectory;

// Configuration from the command line: loads the first word as the configuration file and
// throws "Bad cmd line parameters " + each remaining word and a blank when words are left.
template <class CONFIG> void preflight(CONFIG& configuration, std::vector<uniString::utf8>& args) {
    const std::vector<uniString::utf8> rest = configuration.parseArgs(args);
    if (rest.empty()) {
        return;
    }
    uniString::utf8 text("Bad cmd line parameters ");
    for (const uniString::utf8& word : rest) {
        text += word;
        text += ' ';
    }
    throwEx<std::runtime_error>(text);
}

// The frame of one program: APP is the application class, CONFIG the configuration class of
// the process-wide globalConfig.
template <class APP, class CONFIG> class stdServiceUnix : public stdServiceUnixgeneric {
public:
    void addPanicLogElements() override {
        addLogElement(new ZELT_logger::consoleLogger_element(globalConfig.programName()));
    }

    void addNormalLogElements() override {
        APP::addCustomLogElements();
        // Without a configuration the log file is only the default, which other servers of
        // the machine may share: it is neither written nor rotated until one is loaded.
        const uniString::utf8 file = globalConfig.effectiveLogFile();
        if (!file.empty() && globalConfig.loaded()) {
            addLogElement(new ZELT_logger::fileLogger_element(globalConfig.programName(), file,
                                                              rotationIntervalMs, logBackups));
        }
        // A daemon has left its terminal: it writes no console log, whatever screenlog says.
        if (globalConfig.screenLogEnabled() && !daemonMode) {
            addLogElement(new ZELT_logger::consoleLogger_element(globalConfig.programName()));
        }
    }

    void preloop() override {
        comInit();
        captureWorkingDirectory();
    }

    int loop(std::vector<uniString::utf8>& args) override { return base_loop(args); }

    // One run of the application: stop event reset, preflight, log writer started, APP::go,
    // log writer stopped. go catches its own failures; anything else reaching here is logged.
    int base_loop(std::vector<uniString::utf8>& args) {
        ResetEvent(stopEvent);
        preflight<CONFIG>(globalConfig, args);
        const auto versions = getVersionStrings();
        startLogger(versions.first, versions.second);
        int result = -1;
        try {
            logDebug(uniString::utf8("<***>\t") + globalConfig.emptyInfoString());
            APP application(*this);
            result = application.go(*this);
        } catch (const std::exception& e) {
            logError(uniString::utf8("<***>\tException in main: ") + e.what());
        } catch (...) {
            logError("<***>\tUnknown exception in main()");
        }
        postflight();
        stopLogger();
        return result;
    }

private:
    static constexpr int rotationIntervalMs = 86400000; // 24 hours
    static constexpr int logBackups = 5;
};

// Builds the frame of this program and runs it to its end.
int runService(std::vector<uniString::utf8>& args);
