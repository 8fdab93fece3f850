// How a log line quotes text that a peer sent (a title document, a header value, a name in a
// command): at most a bounded number of bytes, so that one line stays small whatever the peer
// sends, and every control byte shown as "?", so that a line feed or an escape sequence in the
// text can neither start a forged log line nor drive the terminal of whoever reads the log.
// Pure; any thread.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>

namespace peerText {

// The most bytes of one peer text a log line quotes.
constexpr size_t longestQuote = 4096;

// The text as a log line quotes it: its first maxBytes bytes (less a UTF-8 sequence the cut
// would split), each control byte (below 0x20, and 0x7F) as "?".
uniString::utf8 forLog(const uniString::utf8& text, size_t maxBytes = longestQuote);

} // namespace peerText
