// Small pieces shared by the framework's state machines: the socket error numbers that mean
// "wait for the socket" and the triggers a state starts from. Pure, any thread.
#pragma once

#include "httpframework/trigger.h"

#include <cerrno>

namespace httpFrameworkSteps {

// Would-block, in-progress and an interrupted call: wait and try again, never a failure.
inline bool isTryAgain(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS || code == EINTR;
}

inline trigger runAgainTrigger() {
    trigger t;
    t.runAgain = true;
    return t;
}

// Waits on the socket for reading (or writing).
inline trigger socketTrigger(int socket, bool forWriting = false) {
    trigger t;
    (forWriting ? t.writeSockets : t.readSockets).push_back(socket);
    return t;
}

} // namespace httpFrameworkSteps
