// listenerSend: what a listener's send() of audio returned, judged the same way by every
// listener that streams from a ring. Its network thread.
#pragma once

#include "foundation/uniString.h"

#include <sys/types.h>

// True when the socket took bytes; false when it would block or the call was interrupted (the
// listener waits until it is writable). A closed or failed socket throws std::runtime_error
// with the listener's log prefix.
bool listenerSendTookBytes(ssize_t result, const uniString::utf8& logPrefix);
