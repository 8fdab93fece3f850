// Test helper: the ways a player leaves while its listener waits (for the next gather, or for a
// source that went away), closing plainly or with a reset, and the hang-up text the listener logs
// after its prefix. Every listener kind's tests of that walk the same rows.
#pragma once

#include "foundation/socketOps.h"

#include <cerrno>
#include <string>
#include <vector>

namespace kxtest {

struct waitingHangUp_t {
    const char* name;
    bool sourceAway;
    bool reset;
    std::string hangUp; // after the log prefix
};

inline std::vector<waitingHangUp_t> waitingHangUps() {
    const std::string closed = " Remote socket closed while waiting for data";
    const std::string reset =
        " Socket error while waiting for data. " + socketErrorString(ECONNRESET);
    return {
        {"gathering, closed", false, false, closed},
        {"gathering, reset", false, true, reset},
        {"source away, closed", true, false, closed},
        {"source away, reset", true, true, reset},
    };
}

} // namespace kxtest
