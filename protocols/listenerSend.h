// listenerSend: what every listener that streams from a ring shares about its sends: how much
// one slice sends at most and how a send() result is judged, a player's hang-up apart from the
// failures. Its network thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <stdexcept>
#include <sys/types.h>

// The bytes one slice of a listener sends at most: bounds the time a listener far behind holds
// its network thread and the span of ring memory one send reads.
constexpr uint32_t listenerMaxSendRun = 32768;

// The player hung up (the send failed with a broken pipe or a reset): the ordinary end of a
// listener, not a failure. Its text is the failure's.
class listenerHangUp : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the socket took bytes; false when it would block or the call was interrupted (the
// listener waits until it is writable). A closed or failed socket throws std::runtime_error
// with the listener's log prefix; a hang-up throws listenerHangUp.
bool listenerSendTookBytes(ssize_t result, const uniString::utf8& logPrefix);
