// The texts of the relay classes that need no socket: the request the connector sends upstream,
// how it reads the answer's status line and picks the feeder, which redirects it follows, and
// what the feeders read from the answer's headers and from an in-band metadata block. Pure
// functions, any thread.
#pragma once

#include "foundation/uniString.h"
#include "service/stream/streamInfo.h"

#include <cstdint>
#include <map>

namespace relayText {

typedef std::map<uniString::utf8, uniString::utf8> headerMap_t;

// The GET request for path at host, each line ended by "\r\n", an empty line last. The Host line
// carries no port; the User-Agent line ends in one blank.
uniString::utf8 request(const uniString::utf8& path, const uniString::utf8& host,
                        const uniString::utf8& userAgent);

// The status code of a trimmed status line ("HTTP/1.0 200 OK", "ICY 200 OK"): the word between
// the first and the second blank, read as atoi reads it. False when either blank is missing.
bool statusCode(const uniString::utf8& statusLine, int& code);

// Which feeder takes an answer of status 200, by its content type.
enum class feeder_t { v1, quillon };
// "misc/quillon" exactly, or followed at once by "(" (a mime type in parentheses): Quillon.
feeder_t feederFor(const uniString::utf8& contentType);
// A Quillon upstream speaks the 2.0 flavour unless its server header holds "Quillon/2.1".
bool quillon20Upstream(const uniString::utf8& server);

// A redirect's location resolved against the URL of the request it answers (the server, the
// port and the path asked for): "//host/path" takes the scheme http:, "/path" the server and
// port, "?query" the path asked for, any other text without a scheme the folder of that path
// (dot segments are left to the server). A location with a scheme, or an empty one, is returned
// as it is.
uniString::utf8 resolvedLocation(const uniString::utf8& location, const uniString::utf8& server,
                                 int port, const uniString::utf8& path);

// A redirect the connector follows: the location begins with "http://" (in any case) and holds
// no blank or control byte, so that it can only name another plain-HTTP upstream and cannot
// change the request line sent there.
bool followableLocation(const uniString::utf8& location);

// The headers as name + ": " + value + "\n", in the map's order, as a debug line may quote
// them: the upstream sent them, so each name and value is quoted through the log's peer-text
// rule, a credential field's value hidden and every "pass" value masked.
uniString::utf8 headersText(const headerMap_t& headers);

// The request as a debug line shows it: one line of it a line, each quoted the same way (the
// path's "pass" value masked).
uniString::utf8 requestForLog(const uniString::utf8& request);

// The audio bytes between two metadata blocks that an "icy-metaint" value announces, 0 (pure
// audio) when it is not a positive number. Any positive interval is the upstream's: reading it
// as none would write its metadata blocks into the audio.
int metadataInterval(const uniString::utf8& value);

// The title of a metadata block: the text after the first "itle='" up to the first "';" after
// it. False when either is missing.
bool titleFromMetadataBlock(const uniString::utf8& block, uniString::utf8& title);

// A metadata block as an error line quotes it: up to its zero-byte padding, control bytes shown
// as "?", at most a few dozen bytes.
uniString::utf8 metadataBlockForLog(const uniString::utf8& block);

// The mime type in parentheses of a Quillon 2.1 content type: after the first "(" up to the
// first ")" (everything after the "(" when that ")" comes before it). False when either is
// missing or nothing stands between them.
bool mimeTypeFromContentType(const uniString::utf8& contentType, uniString::utf8& mimeType);

// The stream description a Quillon upstream's headers give, for data type 1 (2.0: a mime type
// in the content type's parentheses when there is one, else none) or 2 (2.1: the mime type
// from the content type, which must be there). The public flag is left 0 for the caller.
// Bitrates of 0 (or none given) stand for an unknown bitrate. Throws std::runtime_error with
// prefix and the failure's text: " Bad mime-type [...]", " Missing Quillon-Max-Msg header",
// " Bad Quillon-Max-Msg value N", " Bad avg bitrate specified (N)" and " Bad max bitrate
// specified (N)" for negative ones.
streamDataTypes::quilConfigData_t quilConfigFromHeaders(const headerMap_t& headers, int dataType,
                                                        const uniString::utf8& prefix);

} // namespace relayText
