// The kicks of the administration interface: ending a stream's source (and with it the stream
// and its listeners), and ending one listener named by the key the pages show. Neither waits:
// each marks its target, and the connections end at their own next time slice on their
// network threads. Runs on the administration connection's network thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>

namespace adminKicks {

// The listener key of a "kickdst" text: hexadecimal digits with an optional "0x", read as the
// C library reads base 16 (leading blanks skipped, reading stops at the first other
// character, no digits give 0). The value is a number to compare, never an address to follow.
uintptr_t listenerKeyOf(uniString::utf8 const& text);

// Kills stream streamId when the registry holds it; returns where to send the administrator.
uniString::utf8 kickSource(int streamId);

// Kicks the listener of stream streamId whose key equals key; a key no listener of that
// stream has changes nothing. Returns where to send the administrator.
uniString::utf8 kickListener(int streamId, uintptr_t key);

} // namespace adminKicks
