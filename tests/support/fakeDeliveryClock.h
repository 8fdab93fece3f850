// Test helper: replaces the clock a stream measures its writes with (their spacing and the rate
// the source delivers) by a settable one for the life of the object, so gathers and rates are
// tested without sleeping. One at a time per process.
#pragma once

#include "service/stream/streamData.h"

#include <chrono>

namespace kxtest {

class fakeDeliveryClock {
public:
    fakeDeliveryClock() {
        now() = std::chrono::steady_clock::time_point{};
        streamData::setDeliveryClockForTesting(&read);
    }
    ~fakeDeliveryClock() { streamData::setDeliveryClockForTesting(nullptr); }
    fakeDeliveryClock(const fakeDeliveryClock&) = delete;
    fakeDeliveryClock& operator=(const fakeDeliveryClock&) = delete;

    void advance(std::chrono::steady_clock::duration by) { now() += by; }

private:
    // Read on the writer's thread; the tests write and advance on that same thread.
    static std::chrono::steady_clock::time_point& now() {
        static std::chrono::steady_clock::time_point value{};
        return value;
    }
    static std::chrono::steady_clock::time_point read() { return now(); }
};

} // namespace kxtest
