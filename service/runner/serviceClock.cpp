// The replaceable clocks of the connection time limits. Any thread.
#include "service/runner/serviceClock.h"

#include <atomic>

namespace {
// Each clock calls its replacement function when one is set and otherwise reads the system's; the
// pointers are atomic.
std::atomic<time_t (*)()> testClock{nullptr};
std::atomic<serviceSteadyTime (*)()> testSteadyClock{nullptr};
} // namespace

time_t serviceNow() {
    // Loaded once, so the pointer tested is the one called even if it is replaced in between.
    time_t (*clock)() = testClock.load();
    return clock ? clock() : time(nullptr);
}

serviceSteadyTime serviceSteadyNow() {
    serviceSteadyTime (*clock)() = testSteadyClock.load();
    return clock ? clock() : std::chrono::steady_clock::now();
}

void setServiceClockForTesting(time_t (*clock)()) {
    testClock.store(clock);
}

void setServiceSteadyClockForTesting(serviceSteadyTime (*clock)()) {
    testSteadyClock.store(clock);
}
