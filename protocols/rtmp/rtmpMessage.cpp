// The debug listing of RTMP messages. No socket, clock or lock; with rtmpclientdebug on, a body
// that does not decode is logged at debug level. The connection's network thread.
#include "protocols/rtmp/rtmpMessage.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "protocols/rtmp/AMFEncoding.h"
#include "protocols/rtmp/rtmpChunkStream.h"

#include <cstdio>
#include <exception>

namespace {

// The control fields of one message type: the 32-bit number at the payload's start, and for
// Set Peer Bandwidth the limit type byte after it.
struct controlField_t {
    uint8_t typeId;
    const char* name;
};

// Types 5 and 6 share a label because both payloads begin with a window size; dumpControl adds the
// limit type for type 6 alone. A type without a row, such as userControl, makes controlFieldOf
// return null, and dumpMessage goes on to the AMF check.
constexpr controlField_t controlFields[] = {
    {rtmpMessageType::setChunkSize, "chunk size="},
    {rtmpMessageType::abort, "chunk stream id="},
    {rtmpMessageType::acknowledgement, "sequence number="},
    {rtmpMessageType::windowAcknowledgementSize, "acknowledgement window size="},
    {rtmpMessageType::setPeerBandwidth, "acknowledgement window size="},
};

constexpr size_t numberSize = 4;
constexpr size_t bandwidthSize = 5;

const controlField_t* controlFieldOf(uint8_t typeId) {
    for (const controlField_t& field : controlFields) {
        if (field.typeId == typeId) {
            return &field;
        }
    }
    return nullptr;
}

uniString::utf8 tooShort(size_t size) {
    return "(payload of " + stringUtil::tos(size) + " bytes is too short)" + stringUtil::eol();
}

uniString::utf8 dumpControl(const controlField_t& field, const std::vector<unsigned char>& p) {
    const std::string eol = stringUtil::eol();
    // Set Peer Bandwidth needs five bytes because p[4] is read below. A type 6 payload of four
    // bytes is therefore reported as too short, without its number.
    const size_t needed =
        field.typeId == rtmpMessageType::setPeerBandwidth ? bandwidthSize : numberSize;
    // The length is checked here because readBE32 is handed a bare pointer and no size.
    if (p.size() < needed) {
        return field.name + tooShort(p.size());
    }
    // For type 1 the payload 00 00 10 00 gives "chunk size=4096"; bytes beyond the needed ones are
    // ignored.
    uniString::utf8 text = field.name + stringUtil::tos(rtmpChunkStream::readBE32(p.data())) + eol;
    if (field.typeId == rtmpMessageType::setPeerBandwidth) {
        text += "limit type=" + stringUtil::tos(static_cast<int>(p[4])) + eol;
    }
    return text;
}

// Returns -1 for a type that carries no AMF values, such as audio (8); dumpMessage then lists the
// type line alone.
int amfEncodingOf(uint8_t typeId) {
    switch (typeId) {
    case rtmpMessageType::amf3Data:
    case rtmpMessageType::amf3Command:
        return AMF3_ENCODING;
    case rtmpMessageType::amf0Data:
    case rtmpMessageType::amf0Command:
        return AMF0_ENCODING;
    default:
        return -1;
    }
}

} // namespace

uniString::utf8 dumpMessage(const rtmpMessage& message) {
    const std::string eol = stringUtil::eol();
    uniString::utf8 text =
        eol + "msg type=" + stringUtil::tos(static_cast<int>(message.typeId)) + eol;
    if (const controlField_t* field = controlFieldOf(message.typeId)) {
        return text + dumpControl(*field, message.payload);
    }
    const int encoding = amfEncodingOf(message.typeId);
    if (encoding < 0) {
        return text;
    }
    try {
        AMFEncoding values(encoding);
        values.loadFromBitstream(message.payload.data(), static_cast<int>(message.payload.size()),
                                 uniString::utf8());
        // The listing is joined into a new string, so if decoding or printing throws, text still
        // holds just the type line and the handlers append to that.
        return text + values.prettyPrint();
    } catch (const std::exception& e) {
        text += "Exception: " + uniString::utf8(e.what()) + eol;
    } catch (...) {
        text += "Exception: <unknown>" + eol;
    }
    // Reached only after a failed decode, since the try block returns on success.
    if (globalConfig.RTMPClientDebug()) {
        logDebug(hexDumpPayload(message));
    }
    return text;
}

uniString::utf8 hexDumpPayload(const rtmpMessage& message) {
    uniString::utf8 text;
    size_t count = 0;
    for (unsigned char byte : message.payload) {
        // Counts 0, 16, 32 and so on start a new line; an empty payload gives an empty string with
        // no line end.
        if (count % 16 == 0) {
            text += stringUtil::eol();
        }
        char hex[4];
        // Two characters, the blank and the terminating zero fill the four bytes exactly: 0xff
        // becomes "ff " and 0x0a becomes " a ". A longer format needs a larger array.
        std::snprintf(hex, sizeof(hex), "%2x ", byte);
        text += hex;
        ++count;
    }
    return text;
}
