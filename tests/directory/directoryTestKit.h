// Shared fixtures of the directory tests: a captured log (the shared log capture, read as
// "<type letter> <text>" lines), an offset service clock, a real network thread that owns the
// client under test, and the configuration every test starts from (ypaddr 127.0.0.1 and the
// double's port).
#pragma once

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/logger.h"
#include "service/process/serverIdentity.h"
#include "service/runner/serviceClock.h"
#include "service/runner/threadedRunner.h"
#include "support/directoryDouble.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

// Polls cond every few milliseconds until it holds or the limit passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// Every record the log writer hands out, as "<type letter> <text>".
class capturedLog {
public:
    // The lines so far, after everything posted before this call has been written: a marker
    // record posted now is written after them.
    std::vector<std::string> lines() {
        const std::string marker = flushMarker + std::to_string(++m_flushes);
        postLogMessage(ZELT_logger::message::makeInfo(marker));
        m_capture.waitForLine('I', marker, std::chrono::seconds(5));
        std::vector<std::string> result;
        for (const logLine_t& line : m_capture.lines()) {
            if (line.text.compare(0, flushMarker.size(), flushMarker) != 0) {
                result.push_back(std::string(1, line.type) + " " + line.text);
            }
        }
        return result;
    }
    bool has(const std::string& line) { return count(line) > 0; }
    std::size_t count(const std::string& line) {
        std::size_t n = 0;
        for (const auto& l : lines())
            n += l == line ? 1 : 0;
        return n;
    }
    bool waitFor(const std::string& line,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return line.size() >= 2 && m_capture.waitForLine(line[0], line.substr(2), limit);
    }
    std::string dump() {
        std::string text;
        for (const auto& l : lines())
            text += l + "\n";
        return text;
    }

private:
    const std::string flushMarker = "flush-";
    logCapture m_capture;
    int m_flushes = 0;
};

// The service clock as the system clock plus an offset the test moves on; frozen, it stands
// still between the test's moves. (tests/support/fakeClock.h is the clock set outright.)
// Installed before the network thread starts and removed after it stopped.
class offsetClock {
public:
    offsetClock() {
        offset() = 0;
        frozen() = false;
        setServiceClockForTesting(&now);
    }
    ~offsetClock() { setServiceClockForTesting(nullptr); }
    void advance(long seconds) { offset() += seconds; }
    void freeze() {
        base() = time(nullptr);
        frozen() = true;
    }
    static time_t now() { return (frozen() ? base().load() : time(nullptr)) + offset().load(); }

private:
    static std::atomic<long>& offset() {
        static std::atomic<long> value{0};
        return value;
    }
    static std::atomic<time_t>& base() {
        static std::atomic<time_t> value{0};
        return value;
    }
    static std::atomic<bool>& frozen() {
        static std::atomic<bool> value{false};
        return value;
    }
};

// One real network thread; it owns the runnables handed to it and deletes them when it stops.
class networkThread {
public:
    networkThread() : m_runner(new threadedRunner) { m_runner->start(); }
    ~networkThread() { stop(); }
    void add(runnable* r) { ASSERT_TRUE(m_runner->addRunnable(r)); }
    // Wakes the thread so that every runnable takes a step (after the test moved the clock).
    void nudge() { m_runner->wakeEveryRunnableForTesting(); }
    void stop() {
        if (!m_runner)
            return;
        m_runner->stop(true);
        m_runner->join();
        delete m_runner;
        m_runner = nullptr;
    }

private:
    threadedRunner* m_runner;
};

constexpr const char* testUserAgent = "kx_rado2 Quillon/2.1 Larkspan 0.2.0.0 0.0.19.0";

// The configuration of every directory test: the double on 127.0.0.1 as the directory.
inline void configureDirectory(int port) {
    globalConfig.clearAll();
    globalConfig.setOption("ypaddr", "127.0.0.1");
    globalConfig.setOption("ypport", std::to_string(port));
    userAgent = testUserAgent;
}

} // namespace kxtest
