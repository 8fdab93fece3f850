// Test helper: replaces the service's connection clocks (the wall clock in seconds and the
// steady clock of the silence limits) with one settable clock for the life of the object, so
// time limits are tested without sleeping. One at a time per process.
#pragma once

#include "service/runner/serviceClock.h"

#include <atomic>
#include <chrono>

namespace kxtest {

class fakeClock {
public:
    explicit fakeClock(time_t start = 1000000) {
        milliseconds().store(static_cast<long long>(start) * 1000);
        setServiceClockForTesting(&read);
        setServiceSteadyClockForTesting(&readSteady);
    }
    ~fakeClock() {
        setServiceClockForTesting(nullptr);
        setServiceSteadyClockForTesting(nullptr);
    }
    fakeClock(const fakeClock&) = delete;
    fakeClock& operator=(const fakeClock&) = delete;

    void advance(time_t seconds) { milliseconds() += static_cast<long long>(seconds) * 1000; }
    void advanceMilliseconds(long long ms) { milliseconds() += ms; }
    time_t time() const { return read(); }

private:
    static std::atomic<long long>& milliseconds() {
        static std::atomic<long long> value{0};
        return value;
    }
    static time_t read() { return static_cast<time_t>(milliseconds().load() / 1000); }
    static serviceSteadyTime readSteady() {
        return serviceSteadyTime(std::chrono::milliseconds(milliseconds().load()));
    }
};

} // namespace kxtest
