// Test helper: replaces the service's connection clock with a settable one for the life of the
// object, so time limits are tested without sleeping. One at a time per process.
#pragma once

#include "service/serviceClock.h"

#include <atomic>

namespace kxtest {

class fakeClock {
public:
    explicit fakeClock(time_t start = 1000000) {
        now().store(start);
        setServiceClockForTesting(&read);
    }
    ~fakeClock() { setServiceClockForTesting(nullptr); }
    fakeClock(const fakeClock&) = delete;
    fakeClock& operator=(const fakeClock&) = delete;

    void advance(time_t seconds) { now() += seconds; }
    time_t time() const { return now().load(); }

private:
    static std::atomic<time_t>& now() {
        static std::atomic<time_t> value{0};
        return value;
    }
    static time_t read() { return now().load(); }
};

} // namespace kxtest
