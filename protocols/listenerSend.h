// listenerSend: what every listener that streams from a ring shares about its sends: how much
// one slice sends at most and how a send() result is judged. Its network thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <sys/types.h>

// The bytes one slice of a listener sends at most: bounds the time a listener far behind holds
// its network thread and the span of ring memory one send reads.
constexpr uint32_t listenerMaxSendRun = 32768;

// True when the socket took bytes; false when it would block or the call was interrupted (the
// listener waits until it is writable). A closed or failed socket throws std::runtime_error
// with the listener's log prefix.
bool listenerSendTookBytes(ssize_t result, const uniString::utf8& logPrefix);
