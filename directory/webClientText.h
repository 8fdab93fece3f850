// Text work of the directory HTTP client that needs no socket: the status, header and chunk-size
// lines of an answer, content lengths, redirect targets and the masking of secrets in debug
// texts. Pure functions, usable from any thread; the client's network thread calls them.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <string>

namespace webClientText {

// The largest answer body the client keeps, and so the largest single chunk it accepts.
constexpr std::uint64_t maxBodyBytes = 65536;
// The longest chunk-size field: eight hexadecimal digits.
constexpr std::size_t maxChunkSizeDigits = 8;

// "HTTP/1.1 200 OK": version, code and reason phrase, each separated by a blank. False when
// either blank is missing (so a status line without a reason phrase is badly formed).
bool parseStatusLine(const uniString::utf8& strippedLine, int& code, uniString::utf8& reason);

// "Name: value". False when the line holds no colon; name and value come back stripped.
bool splitHeaderLine(const uniString::utf8& strippedLine, uniString::utf8& name,
                     uniString::utf8& value);

// A chunk-size line: the size in hexadecimal, optionally followed by ";" and extensions.
// True for 1 to maxChunkSizeDigits hexadecimal digits. On false, shown holds what an error
// text quotes: the decimal value when the field was hexadecimal, else the field itself.
bool parseChunkSize(const uniString::utf8& line, std::uint64_t& size, std::string& shown);

// A content-length value: its leading decimal digits (0 when there are none), saturated so
// that a huge value stays huge instead of wrapping.
std::uint64_t parseContentLength(const uniString::utf8& value);

// Where a redirect points, resolved against the request it answers.
struct redirectTarget {
    uniString::utf8 host;
    int port = 80;
    uniString::utf8 path;  // never empty; begins with "/"
    uniString::utf8 query; // without the "?"; empty when none
};

enum class redirectVerdict { ok, malformed, refused };

// Resolves a Location value (absolute, scheme-relative, absolute-path or relative reference)
// against the request's host, port and path. Malformed: empty, holding a CR, LF or blank, or
// not parseable. Refused: a scheme other than http, or a host other than allowedHost
// (compared without case).
redirectVerdict resolveRedirect(const uniString::utf8& location, const uniString::utf8& baseHost,
                                int basePort, const uniString::utf8& basePath,
                                const uniString::utf8& allowedHost, redirectTarget& target);

// The text with the content of every authhash element replaced by asterisks, so that debug
// lines never show a stream's authorisation hash.
uniString::utf8 maskAuthhash(const uniString::utf8& text);

} // namespace webClientText
