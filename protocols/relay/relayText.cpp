// The relay classes' request text, answer reading and header values. Pure functions; any thread.
#include "protocols/relay/relayText.h"

#include "config/optionValues.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/headerLine.h"
#include "protocols/quillon/quil2SourceText.h"
#include "service/stream/quilMessage.h"

#include <stdexcept>

namespace relayText {

namespace {

const uniString::utf8 lineEnd("\r\n");
const uniString::utf8 quillonType("misc/quillon");

// A header's value, or the given text when the header is absent.
uniString::utf8 headerOr(const headerMap_t& headers, const char* name, const char* absent) {
    // Names are looked up exactly as given, and the callers here pass them in lower case, so the
    // map must hold lower-case names. A header that is present but empty yields its empty value,
    // not the fallback text.
    const auto found = headers.find(uniString::utf8(name));
    return found == headers.end() ? uniString::utf8(absent) : found->second;
}

// A number as atoi reads it, saturating instead of overflowing.
int numberOf(const uniString::utf8& text) {
    return configOptions::converted<int>(text);
}

// The parameter is unsigned so that bytes from 0x80 up, such as those of UTF-8 letters, compare as
// large values and pass; as negative chars they would count as control bytes.
bool isBlankOrControl(unsigned char c) {
    return c <= 0x20 || c == 0x7F;
}

} // namespace

uniString::utf8 request(const uniString::utf8& path, const uniString::utf8& host,
                        const uniString::utf8& userAgent) {
    // Path, host and user agent go in unescaped, so none may hold a line break: it would end its
    // line early and start another header. Of the two line ends at the close, the first ends the
    // icy-metadata line and the second is the empty line that ends the request.
    return "GET " + path + " HTTP/1.1" + lineEnd + "Host: " + host + lineEnd +
           "User-Agent: " + userAgent + " " + lineEnd + "Quillon transport type: TCP" + lineEnd +
           "Accept: */*" + lineEnd + "icy-metadata: 1" + lineEnd + lineEnd;
}

bool statusCode(const uniString::utf8& statusLine, int& code) {
    const size_t first = statusLine.find(' ');
    if (first == uniString::utf8::npos) {
        return false;
    }
    // Stripping lets extra blanks before the code pass: "ICY  200 OK" leaves "200 OK". It also
    // removes a trailing blank, so "ICY 200 " has no second blank and is refused. On a refusal
    // code keeps its old value.
    const uniString::utf8 rest =
        stringUtil::stripWhitespace(uniString::utf8(statusLine.substr(first + 1)));
    const size_t second = rest.find(' ');
    if (second == uniString::utf8::npos) {
        return false;
    }
    code = numberOf(uniString::utf8(rest.substr(0, second)));
    return true;
}

feeder_t feederFor(const uniString::utf8& contentType) {
    if (contentType == quillonType) {
        return feeder_t::quillon;
    }
    // The length test comes first because it guarantees that a character follows the prefix for
    // the last test to read. "misc/quillon(audio/mpeg)" passes, while "misc/quillon;x" goes to the
    // v1 feeder.
    const bool typeInParentheses = contentType.size() > quillonType.size() &&
                                   contentType.compare(0, quillonType.size(), quillonType) == 0 &&
                                   contentType[quillonType.size()] == '(';
    return typeInParentheses ? feeder_t::quillon : feeder_t::v1;
}

// An empty server text holds no version either, so it counts as 2.0.
bool quillon20Upstream(const uniString::utf8& server) {
    return server.find(uniString::utf8("Quillon/2.1")) == uniString::utf8::npos;
}

uniString::utf8 resolvedLocation(const uniString::utf8& location, const uniString::utf8& server,
                                 int port, const uniString::utf8& path) {
    // Returning an empty location here also keeps the reads of location[0] below valid.
    if (location.empty() || location.find(uniString::utf8("://")) != uniString::utf8::npos) {
        return location;
    }
    // This must be tested before the single slash, or "//host/path" would be taken for a path on
    // the server just asked.
    if (location.size() > 1 && location[0] == '/' && location[1] == '/') {
        return "http:" + location;
    }
    const uniString::utf8 origin = "http://" + server + ":" + stringUtil::tos(port);
    if (location[0] == '/') {
        return origin + location;
    }
    // A query alone replaces the query of the path asked for; anything else is relative to the
    // folder of that path.
    const uniString::utf8 asked(path.substr(0, path.find('?')));
    if (location[0] == '?') {
        return origin + asked + location;
    }
    // The query is already cut off, so a slash inside it cannot pass for the end of the folder.
    // Asked for "/a/b?u=/x/y", a location "c" becomes "/a/c" on the origin; a path without a slash
    // gives the folder "/".
    const size_t slash = asked.rfind('/');
    const uniString::utf8 folder = slash == uniString::utf8::npos
                                       ? uniString::utf8("/")
                                       : uniString::utf8(asked.substr(0, slash + 1));
    return origin + folder + location;
}

bool followableLocation(const uniString::utf8& location) {
    static const uniString::utf8 scheme("http://");
    if (location.size() <= scheme.size() ||
        stringUtil::toLower(uniString::utf8(location.substr(0, scheme.size()))) != scheme) {
        return false;
    }
    for (unsigned char c : location) {
        if (isBlankOrControl(c)) {
            return false;
        }
    }
    return true;
}

uniString::utf8 headersText(const headerMap_t& headers) {
    uniString::utf8 text;
    for (const auto& header : headers) {
        // The lower-case name serves only to choose how the value is shown, so a credential field
        // is recognised however the upstream spelled it, while the line keeps the name's own
        // spelling.
        text += peerText::forLog(header.first) + ": " +
                headerLine::valueForLog(stringUtil::toLower(header.first), header.second) + "\n";
    }
    return text;
}

uniString::utf8 requestForLog(const uniString::utf8& request) {
    uniString::utf8 text;
    size_t from = 0;
    while (from < request.size()) {
        size_t end = request.find(lineEnd, from);
        // The last line may lack its line end. Without this clamp, npos plus the two bytes added
        // below would wrap round to 1, and the loop would start over instead of ending.
        if (end == uniString::utf8::npos) {
            end = request.size();
        }
        // The empty line that closes a request has end equal to from and adds nothing to the log.
        if (end > from) {
            text +=
                headerLine::lineForLog(uniString::utf8(request.substr(from, end - from))) + "\n";
        }
        from = end + lineEnd.size();
    }
    return text;
}

int metadataInterval(const uniString::utf8& value) {
    const int interval = numberOf(value);
    return interval > 0 ? interval : 0;
}

bool titleFromMetadataBlock(const uniString::utf8& block, uniString::utf8& title) {
    // Leaving out the first letter makes both "StreamTitle='" and "Streamtitle='" match. The
    // closing mark needs the semicolon, so an apostrophe inside a title survives: "itle='Don't
    // Stop';" gives "Don't Stop". An empty title is still found and returns true.
    static const uniString::utf8 opening("itle='");
    static const uniString::utf8 closing("';");
    const size_t open = block.find(opening);
    if (open == uniString::utf8::npos) {
        return false;
    }
    const size_t from = open + opening.size();
    const size_t close = block.find(closing, from);
    if (close == uniString::utf8::npos) {
        return false;
    }
    title = uniString::utf8(block.substr(from, close - from));
    return true;
}

uniString::utf8 metadataBlockForLog(const uniString::utf8& block) {
    // Without a zero byte, padding is npos and substr takes the whole block.
    const size_t padding = block.find(static_cast<unsigned char>(0));
    return quil2SourceText::forLog(uniString::utf8(block.substr(0, padding)));
}

bool mimeTypeFromContentType(const uniString::utf8& contentType, uniString::utf8& mimeType) {
    const size_t open = contentType.find('(');
    const size_t close = contentType.find(')');
    if (open == uniString::utf8::npos || close == uniString::utf8::npos || close + 1 == open ||
        open + 1 == close) {
        return false;
    }
    // For "misc/quillon(audio/mpeg)", open is 12 and close is 23, so the 10 characters from 13 on
    // are taken. When the "(" is the last character, the text after it is empty and the final test
    // returns false.
    mimeType = uniString::utf8(close < open ? contentType.substr(open + 1)
                                            : contentType.substr(open + 1, close - open - 1));
    return !mimeType.empty();
}

streamDataTypes::quilConfigData_t quilConfigFromHeaders(const headerMap_t& headers, int dataType,
                                                        const uniString::utf8& prefix) {
    streamDataTypes::quilConfigData_t config;
    config.type = dataType;
    const uniString::utf8 contentType = headerOr(headers, "content-type", "");
    // The 2.1 flavour must name its mime type; a 2.0 upstream may (else its audio tells it).
    if (!mimeTypeFromContentType(contentType, config.mimeType) && dataType == 2) {
        throwEx<std::runtime_error>(prefix + " Bad mime-type [" +
                                    headerLine::redactedForLog(contentType) + "]");
    }

    const auto maxMessage = headers.find(uniString::utf8("quillon-max-msg"));
    if (maxMessage == headers.end()) {
        throwEx<std::runtime_error>(prefix + " Missing Quillon-Max-Msg header");
    }
    config.maxPayloadSize = numberOf(maxMessage->second);
    // protocol_relay_quil casts this limit to unsigned long and checks each announced payload
    // length against it, so a negative value would let nearly any length through. Text that is no
    // number reads as 0 and is refused here as well.
    if (config.maxPayloadSize < 1 || config.maxPayloadSize > static_cast<int>(quilMaxPayload)) {
        throwEx<std::runtime_error>(prefix + " Bad Quillon-Max-Msg value " +
                                    stringUtil::tos(config.maxPayloadSize));
    }

    config.avgBitrate = numberOf(headerOr(headers, "quillon-avg-bitrate", "0"));
    config.maxBitrate = numberOf(headerOr(headers, "quillon-max-bitrate", "0"));
    const int bitrate = numberOf(headerOr(headers, "quillon-bitrate", "0"));
    // A positive quillon-bitrate overrides both other values: average 96, maximum 128 and bitrate
    // 64 give 64 for both. This happens before the checks below, so negative values it replaces do
    // not throw, whereas a negative quillon-bitrate is itself ignored.
    if (bitrate > 0) {
        config.avgBitrate = bitrate;
        config.maxBitrate = bitrate;
    }
    // A bitrate of 0 (or none) is an unknown one: an upstream of ours announces 0 for a stream
    // whose encoder named no bitrate, and such a stream plays as well as any other.
    if (config.avgBitrate < 0) {
        throwEx<std::runtime_error>(prefix + " Bad avg bitrate specified (" +
                                    stringUtil::tos(config.avgBitrate) + ")");
    }
    if (config.maxBitrate < 0) {
        throwEx<std::runtime_error>(prefix + " Bad max bitrate specified (" +
                                    stringUtil::tos(config.maxBitrate) + ")");
    }

    config.desiredBufferSize = 0;
    config.minimumBufferSize = 0;
    config.icyName = headerOr(headers, "quillon-title", "");
    config.icyGenre = headerOr(headers, "quillon-genre", "");
    config.icyURL = headerOr(headers, "quillon-url", "");
    return config;
}

} // namespace relayText
