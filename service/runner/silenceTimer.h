// silenceTimer: how long a connection has gone without progress, by the steady service clock,
// against a limit given in seconds. Measured at sub-second precision, so that a limit of 1 is
// one second of silence: a source writing every 256 ms is never dropped by it, however the
// second boundaries fall between its writes.
//
// A plain value inside one connection object, used on that object's network thread.
#pragma once

#include "service/runner/serviceClock.h"

#include <chrono>

class silenceTimer {
public:
    silenceTimer() : last(serviceSteadyNow()) {}
    // Silent since start (a connection's accept, when its first exchange must end in time).
    explicit silenceTimer(serviceSteadyTime start) : last(start) {}

    // Bytes moved now.
    void renew() { last = serviceSteadyNow(); }

    // True when limitSeconds or more have passed since the last progress, seen at now.
    bool reached(long limitSeconds, serviceSteadyTime now) const {
        return now - last >= std::chrono::seconds(limitSeconds);
    }

    // The time left before the limit, seen at now; none once it is reached.
    std::chrono::microseconds left(long limitSeconds, serviceSteadyTime now) const {
        const auto rest = std::chrono::seconds(limitSeconds) - (now - last);
        return rest.count() > 0 ? std::chrono::ceil<std::chrono::microseconds>(rest)
                                : std::chrono::microseconds(0);
    }

private:
    serviceSteadyTime last;
};
