// The replaceable clock of the connection time limits. Any thread.
#include "service/serviceClock.h"

#include <atomic>

namespace {
std::atomic<time_t (*)()> testClock{nullptr};
} // namespace

time_t serviceNow() {
    time_t (*clock)() = testClock.load();
    return clock ? clock() : time(nullptr);
}

void setServiceClockForTesting(time_t (*clock)()) {
    testClock.store(clock);
}
