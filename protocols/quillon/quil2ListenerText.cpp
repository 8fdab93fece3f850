// The Quillon 2 listener's reply heads and metadata titles. Pure functions; any thread.
#include "protocols/quillon/quil2ListenerText.h"

#include "foundation/stringUtil.h"
#include "metadata/metadataConversion.h"
#include "protocols/headerLine.h"
#include "service/cannedResponses.h"
#include "service/stream/quilMessage.h"

#include <cstdio>
#include <exception>
#include <initializer_list>

namespace quil2ListenerText {

namespace {

// A message shorter than this holds no metadata data: frame header and piece header.
constexpr size_t pieceDataOffset = quilFrameHeaderSize + quilMetadataPieceHeader;

// The format with each of its conversions ("%s", "%d", "%X") replaced by the next value, in a
// string that grows as needed.
uniString::utf8 fill(const char* format, std::initializer_list<uniString::utf8> values) {
    uniString::utf8 out;
    auto next = values.begin();
    for (const char* c = format; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] != '\0' && next != values.end()) {
            out += *next++;
            ++c;
            continue;
        }
        out += static_cast<unsigned char>(*c);
    }
    return out;
}

uniString::utf8 number(long value) {
    return uniString::utf8(stringUtil::tos(value));
}

uniString::utf8 upperHex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return uniString::utf8(text);
}

uniString::utf8 pub(const okReplyFields_t& fields) {
    return uniString::utf8(fields.isPublic ? "1" : "0");
}

} // namespace

uniString::utf8 okReply21(const okReplyFields_t& fields) {
    return fill(MSG_QUIL21_200,
                {pub(fields), number(static_cast<long>(fields.streamID)), number(fields.avgBitrate),
                 headerLine::withoutControlBytes(fields.name),
                 headerLine::withoutControlBytes(fields.genre),
                 headerLine::withoutControlBytes(fields.url), number(fields.maxMessage),
                 upperHex(fields.classType)});
}

uniString::utf8 okReply20(const okReplyFields_t& fields) {
    return fill(MSG_QUIL20_200,
                {pub(fields), number(fields.maxMessage), number(static_cast<long>(fields.streamID)),
                 number(fields.avgBitrate), number(fields.maxBitrate)});
}

uniString::utf8 metadataDocument(const std::vector<unsigned char>& messages) {
    uniString::utf8 document;
    size_t at = 0;
    while (messages.size() - at > pieceDataOffset) {
        const unsigned char* message = messages.data() + at;
        const size_t length = quilFramePayloadLength(message);
        if (length + quilFrameOverhead > messages.size() - at) {
            break;
        }
        if (length > quilMetadataPieceHeader) {
            document.append(message + pieceDataOffset, length - quilMetadataPieceHeader);
        }
        at += length + quilFrameOverhead;
    }
    return document;
}

uniString::utf8 documentTitle(const uniString::utf8& document, bool quil20) {
    if (document.empty()) {
        return uniString::utf8();
    }
    try {
        return quil3902ToTitle(quil20 ? quil3901To3902(document) : document);
    } catch (const std::exception&) {
        return uniString::utf8(); // a document that does not parse names no title
    }
}

} // namespace quil2ListenerText
