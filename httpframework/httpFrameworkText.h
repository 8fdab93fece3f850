// Text work of the HTTP framework that needs no socket, shared by its client and its server:
// line ends, header lines, content lengths, chunk sizes, the Connection header's tokens and the
// request target of a URL path. Also the limits on every size a peer controls. Pure functions,
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace httpFrameworkText {

// The longest line (request or status line, header, chunk-size or trailer line) taken from a
// peer, without its CRLF: longer lines are refused before the buffer grows further.
constexpr std::size_t maxLineBytes = 8192;
// The most header lines in one message (counted as lines, not as distinct names); trailers
// have the same limit of their own. Browsers behind a proxy send some dozens; other servers
// take a thousand short lines.
constexpr unsigned maxHeaderLines = 1000;
// The most bytes of header lines in one message (their CRLFs counted); trailers have the same
// limit of their own. It bounds what a thousand lines may hold.
constexpr std::size_t maxHeadBytes = 65536;
// The default for the largest body a client response or a server request may carry.
constexpr std::uint64_t defaultMaxBodyBytes = 16u * 1024u * 1024u;
// The longest chunk-size field: eight hexadecimal digits.
constexpr std::size_t maxChunkSizeDigits = 8;

// The position of the next "\r\n" at or after from, or std::string::npos. A lone "\n" ends
// nothing.
std::size_t findLineEnd(std::string const& buffer, std::size_t from);

// Splits the line [begin, end) of buffer at its first ":" into a name and a value, both
// stripped of white space. False when the line holds no colon.
bool splitHeaderLine(std::string const& buffer, std::size_t begin, std::size_t end,
                     std::string& name, std::string& value);

// What a chunk-size line holds: a size, something that is not a size, or a size past the limit.
enum class chunkSizeReading { size, malformed, tooLarge };

// A chunk-size line [begin, end): the size in hexadecimal, optionally followed by ";" and
// extensions, white space around it allowed. A size is 1 to maxChunkSizeDigits hexadecimal
// digits and nothing else, with a value not above maxSize; more digits than that are a size past
// any limit.
chunkSizeReading readChunkSize(std::string const& buffer, std::size_t begin, std::size_t end,
                               std::uint64_t maxSize, std::uint64_t& size);
// True when readChunkSize reads a size.
bool parseChunkSize(std::string const& buffer, std::size_t begin, std::size_t end,
                    std::uint64_t maxSize, std::uint64_t& size);

// A token (a method, a header name): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
bool isToken(std::string const& text);
// Same, for the bytes [begin, end) of buffer.
bool isToken(std::string const& buffer, std::size_t begin, std::size_t end);

// A Content-Length value: decimal digits only, white space around them allowed. False for
// anything else (a sign, other bytes, no digits); a value past 64 bits saturates.
bool parseContentLength(std::string const& value, std::uint64_t& length);

// True when the comma-separated list holds the token, compared without ASCII case.
bool hasToken(std::string const& list, std::string const& token);

// Whether a connection stays open after a message of that HTTP version whose Connection header
// has that value (empty when absent): "close" among the tokens closes; a message of exactly
// "HTTP/1.0" closes unless the tokens hold "keep-alive"; anything else stays open.
bool keepsConnection(std::string const& httpVersion, std::string const& connectionValue);

// Whether the head text [0, headEnd) holds, after its first line, a header line whose name is
// that one (compared without ASCII case).
bool headHasHeader(std::string const& head, std::size_t headEnd, std::string const& name);

// Whether the text holds a CR, an LF or a NUL: such a byte in a header name or value would end
// the line early, or split the message on the wire.
bool holdsLineBreakOrNul(std::string const& text);

// The request target for a URL path that may carry a query: bytes of the path outside the
// letters, digits and "-_.!~*'()/;:@&=+$," are percent-escaped, except a "%" that already
// starts an escape; the query (from the first "?") is sent as given. Bytes that can never stand
// in a request line (control bytes, blanks, bytes of 0x7F and above) are escaped in the query
// too, so a URL cannot split the request.
std::string requestTarget(std::string const& pathAndQuery);

} // namespace httpFrameworkText
