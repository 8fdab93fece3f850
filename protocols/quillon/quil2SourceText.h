// The texts a Quillon 2 source sends inside its messages, read without a socket: a payload as
// text, the login's four fields, numbers and number pairs as C's atoi reads them, the special
// file announcement, the name and URL formats, and peer text as a log line may quote it.
// Pure functions over their arguments; any thread.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quil2SourceText {

// The payload of a complete frame (header, payload, trailer) up to its first zero byte, at the
// latest up to the payload's end.
uniString::utf8 payloadText(const std::vector<unsigned char>& frame);

// The login text "version:stream id:user id:password", split at its first three colons; the
// password is everything after the third (it may hold colons itself).
struct loginFields_t {
    int fieldsFound = 0; // 1 + the colons found, at most 4: how far the text could be read
    std::string version; // without surrounding white space
    uint32_t streamID = 0;
    uniString::utf8 userID;
    uniString::utf8 password;
};
loginFields_t readLogin(const uniString::utf8& text);

// A decimal number as atoi reads it: leading white space, an optional sign, the digits up to the
// first other character; none give 0. Values beyond an int saturate instead of overflowing.
int readNumber(const uniString::utf8& text);

// Two numbers separated by the text's first colon; false (and nothing set) without a colon.
bool readPair(const uniString::utf8& text, int& first, int& second);

// The announcement of an intro or backup upload, "kind:size": the kind lower-cased and the size
// as an unsigned 32-bit number (a negative size becomes a very large one). False without a colon.
bool readSpecialFileStart(const uniString::utf8& text, std::string& kind, uint32_t& size);

// A format applied to a received text: the text itself for an empty format, else the format with
// its first "%s" replaced by the text, or the format alone when it holds no "%s".
uniString::utf8 applyFormat(const uniString::utf8& format, const uniString::utf8& received);

// A peer's text as a log line quotes it: control bytes shown as "?", at most maxBytes bytes.
constexpr size_t quotedTextLength = 64;
uniString::utf8 forLog(const uniString::utf8& text, size_t maxBytes = quotedTextLength);

} // namespace quil2SourceText
