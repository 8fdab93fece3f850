// The RTMP chunk layer: header readers, message assembly and cutting messages into chunks.
// No socket, clock or lock; the assembly reads the rtmpclientdebug setting and, with it on, logs
// each chunk header at debug level. The connection's network thread. The assembly walk reads byte
// by byte through headers whose size it learns as it goes, so it checks the range before every
// read.
#include "protocols/rtmp/rtmpChunkStream.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace {

// Works in both directions on RTMP chunks. Incoming bytes go through parseChunks, which walks them
// chunk by chunk with the static header readers, passes the length, type id and message stream id
// of each header through checkField, and gathers the payload until the length in use is reached.
// The values that checkField stores in the members outlive the call, so a later message may open
// with a shorter header. Outgoing messages need no object: the two messageToChunks functions write
// a first header and leave the rest to appendPayloadChunks.
constexpr int extendedTimestampSize = 4;
constexpr uint32_t timestampEscape = 0xFFFFFF;
// The largest ids of the one-byte and two-byte basic headers, 63 and 319. The longer forms store
// the id less 64, so a single extra byte reaches from 64 to 64 + 255.
constexpr int oneByteIdMax = 63;
constexpr int idOffset = 64;
constexpr int twoByteIdMax = idOffset + 255;
// Indexed by the header type, 0 to 3.
constexpr int messageHeaderSizes[] = {11, 7, 3, 0};

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not run
// into the sign bit of an int.
uint32_t readLE32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Picks the shortest form that holds the id. With type 0, id 3 gives 03, id 300 gives 00 EC (300 -
// 64 = 236), and id 1000 gives 01 A8 03 (936, low byte first). A type 3 header for id 4 is C4.
void appendBasicHeader(std::vector<unsigned char>& out, int fmt, int chunkStreamId) {
    const auto top = static_cast<unsigned char>(fmt << 6);
    if (chunkStreamId <= oneByteIdMax) {
        out.push_back(static_cast<unsigned char>(top | chunkStreamId));
        return;
    }
    // Not used by the one-byte form above, which carries the id itself.
    const int id = chunkStreamId - idOffset;
    if (chunkStreamId <= twoByteIdMax) {
        out.push_back(top);
        out.push_back(static_cast<unsigned char>(id));
        return;
    }
    out.push_back(static_cast<unsigned char>(top | 1));
    out.push_back(static_cast<unsigned char>(id & 0xFF));
    out.push_back(static_cast<unsigned char>(id >> 8));
}

// The payload behind a first chunk's header: its first part, then type 3 chunks of at most
// chunkSize bytes each.
void appendPayloadChunks(std::vector<unsigned char>& out, int chunkStreamId, int chunkSize,
                         const unsigned char* payload, size_t length) {
    const size_t size = static_cast<size_t>(chunkSize);
    size_t at = 0;
    // The body runs once even for an empty payload, and then appends nothing. Testing at the end
    // also keeps a payload that is an exact multiple of the chunk size from getting an empty last
    // chunk: 256 bytes at size 128 make two parts, 300 bytes make 128, 128 and 44.
    do {
        // The caller has already written the header of the first part.
        if (at != 0) {
            appendBasicHeader(out, 3, chunkStreamId);
        }
        const size_t part = std::min(size, length - at);
        out.insert(out.end(), payload + at, payload + at + part);
        at += part;
    } while (at < length);
}

// Writes the low bytes of value, highest first: 300 in 3 bytes shifts by 16, 8 and 0 and gives 00
// 01 2C.
void appendBE(std::vector<unsigned char>& out, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// One header field of the walk (length, type id or message stream id): the value carried by
// the header, if any, must agree with the value the message already uses.
struct fieldCheck_t {
    const char* missingText;  // + chunk stream id
    const char* mismatchText; // + chunk stream id, " initially got ", old, " then received ", new
};

// Settles one field for the current chunk. inUse belongs to the message being walked and is -1
// before its first chunk; connectionValue belongs to the connection and is -1 until some header
// has carried the field. An omitted field falls back on connectionValue and throws if there is
// none yet. A carried one is stored there, but only after it has been compared with inUse, so a
// mismatch throws with the stored value unchanged.
void checkField(bool carried, int32_t value, int32_t& inUse, int32_t& connectionValue, int id,
                const fieldCheck_t& texts, const uniString::utf8& prefix) {
    if (!carried) {
        if (connectionValue == -1) {
            throwEx<std::runtime_error>(prefix + texts.missingText + stringUtil::tos(id));
        }
    } else {
        if (inUse != -1 && value != inUse) {
            throwEx<std::runtime_error>(prefix + texts.mismatchText + stringUtil::tos(id) +
                                        " initially got " + stringUtil::tos(inUse) +
                                        " then received " + stringUtil::tos(value));
        }
        connectionValue = value;
    }
    // A message keeps the value its first chunk used: a later chunk may only repeat it.
    inUse = connectionValue;
}

} // namespace

// The byte is unsigned, so the shift leaves just 0 to 3, a valid index into messageHeaderSizes.
int rtmpChunkStream::chunkFmt(const unsigned char* header) {
    return header[0] >> 6;
}

// Reads the first byte alone, so it can be called before the rest of the header has arrived. The
// low values 0 and 1 are markers for the longer forms and not ids.
int rtmpChunkStream::basicHeaderSize(const unsigned char* header) {
    const int low = header[0] & 0x3F;
    return low == 0 ? 2 : low == 1 ? 3 : 1;
}

int rtmpChunkStream::messageHeaderSize(const unsigned char* header) {
    return messageHeaderSizes[chunkFmt(header)];
}

int rtmpChunkStream::chunkHeaderSize(const unsigned char* header) {
    return basicHeaderSize(header) + messageHeaderSize(header);
}

// The type test has to come first: a type 3 header has no timestamp field, and the three bytes
// read here would be payload. For the other types the basic header and those three bytes must be
// present.
bool rtmpChunkStream::hasExtendedTimestamp(const unsigned char* header) {
    return chunkFmt(header) != 3 && readBE24(header + basicHeaderSize(header)) == timestampEscape;
}

// The reverse of appendBasicHeader: 01 A8 03 gives 168 + 256 * 3 + 64 = 1000.
int rtmpChunkStream::chunkStreamId(const unsigned char* header) {
    switch (basicHeaderSize(header)) {
    case 2:
        return header[1] + idOffset;
    case 3:
        return header[1] + 256 * header[2] + idOffset;
    default:
        return header[0] & 0x3F;
    }
}

// The length sits behind the 3 timestamp bytes. It has 24 bits, so a carried length never comes
// out negative and cannot be taken for the -1 of an absent one.
int rtmpChunkStream::chunkMessageLength(const unsigned char* header) {
    if (chunkFmt(header) > 1) {
        return -1;
    }
    return static_cast<int>(readBE24(header + basicHeaderSize(header) + 3));
}

int rtmpChunkStream::chunkMessageTypeId(const unsigned char* header) {
    if (chunkFmt(header) > 1) {
        return -1;
    }
    return header[basicHeaderSize(header) + 6];
}

int rtmpChunkStream::chunkMessageStreamId(const unsigned char* header) {
    if (chunkFmt(header) != 0) {
        return -1;
    }
    return static_cast<int32_t>(readLE32(header + basicHeaderSize(header) + 7));
}

uint32_t rtmpChunkStream::chunkTimestampField(const unsigned char* header) {
    if (chunkFmt(header) == 3) {
        return 0;
    }
    return readBE24(header + basicHeaderSize(header));
}

// Needs three readable bytes at at; readBE32 needs four.
uint32_t rtmpChunkStream::readBE24(const unsigned char* at) {
    return (static_cast<uint32_t>(at[0]) << 16) | (static_cast<uint32_t>(at[1]) << 8) | at[2];
}

uint32_t rtmpChunkStream::readBE32(const unsigned char* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | readBE24(at + 1);
}

// The top byte of value is dropped, which writeBE32 relies on: it writes that byte itself and
// leaves the lower three to this function.
void rtmpChunkStream::writeBE24(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 16);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value);
}

void rtmpChunkStream::writeBE32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    writeBE24(at + 1, value);
}

// Appends to out and keeps what is already there, so several messages can be gathered in one
// buffer. A 300-byte payload on id 3 with chunk size 128 takes 12 + 128, 1 + 128 and 1 + 44 bytes,
// 314 in all.
void rtmpChunkStream::messageToChunks(int chunkStreamId, int messageStreamId, uint8_t typeId,
                                      uint32_t timestamp, int chunkSize,
                                      const unsigned char* payload, size_t length,
                                      std::vector<unsigned char>& out) {
    assert(chunkSize > 0 && "the chunk size is positive");
    assert(length <= maxOutgoingLength && "the payload fits the length field");
    // The test includes FF FF FF itself, because that field value announces the extended form.
    // Timestamp 0x1000000 goes out as FF FF FF in the header and 01 00 00 00 behind it.
    const bool extended = timestamp >= timestampEscape;
    appendBasicHeader(out, 0, chunkStreamId);
    appendBE(out, extended ? timestampEscape : timestamp, 3);
    appendBE(out, static_cast<uint32_t>(length), 3);
    out.push_back(typeId);
    const auto msid = static_cast<uint32_t>(messageStreamId);
    // Lowest byte first, unlike the other numbers, so appendBE does not fit here.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<unsigned char>(msid >> shift));
    }
    // The extended timestamp belongs behind the complete message header, so it can be appended
    // only after the message stream id.
    if (extended) {
        appendBE(out, timestamp, 4);
    }
    appendPayloadChunks(out, chunkStreamId, chunkSize, payload, length);
}

void rtmpChunkStream::messageToChunksAfter(int chunkStreamId, uint8_t typeId, uint32_t delta,
                                           int chunkSize, const unsigned char* payload,
                                           size_t length, std::vector<unsigned char>& out) {
    assert(chunkSize > 0 && "the chunk size is positive");
    assert(length <= maxOutgoingLength && "the payload fits the length field");
    // A delta of FF FF FF would tell the receiver to read four payload bytes as an extended
    // timestamp.
    assert(delta < timestampEscape && "a delta needs no extended timestamp");
    appendBasicHeader(out, 1, chunkStreamId);
    appendBE(out, delta, 3);
    appendBE(out, static_cast<uint32_t>(length), 3);
    out.push_back(typeId);
    appendPayloadChunks(out, chunkStreamId, chunkSize, payload, length);
}

rtmpChunkStream::rtmpChunkStream(int maxMessageLength) : m_maxMessageLength(maxMessageLength) {}

// When the result is false, payload may hold a part of the message and chunkStreamId_ may be set,
// but consumed is still 0. The caller keeps the bytes and passes them again from the same start;
// payload is cleared and gathered anew.
bool rtmpChunkStream::parseChunks(const unsigned char* data, int length, int& consumed,
                                  int chunkSize, std::vector<unsigned char>& payload,
                                  uint8_t& typeId, int& chunkStreamId_, int& messageStreamId,
                                  const uniString::utf8& prefix) {
    static const fieldCheck_t lengthTexts{
        " No message length for chunk with chunk stream ID ",
        " mismatch message length for chunk with chunk stream ID "};
    static const fieldCheck_t typeTexts{
        " No message type ID for chunk with chunk stream ID ",
        " mismatch message type ID for chunk with chunk stream ID "};
    static const fieldCheck_t streamTexts{" No message stream ID for chunk with chunk stream ID ",
                                          " mismatch message stream ID for chunk with stream ID "};
    assert(chunkSize > 0 && "the chunk size is positive");
    payload.clear();
    consumed = 0;
    chunkStreamId_ = -1;
    messageStreamId = -1;
    // These start afresh on each walk, while their member counterparts stay from call to call.
    // That is what lets the first chunk of a message be of type 1, 2 or 3 once earlier headers
    // have supplied the missing values.
    int32_t lengthInUse = -1;
    int32_t typeInUse = -1;
    int32_t streamInUse = -1;
    int at = 0;
    while (at < length) {
        const unsigned char* header = data + at;
        const int available = length - at;
        // Both sizes follow from the first byte, which the loop condition guarantees. The header
        // must be complete before hasExtendedTimestamp below looks at the timestamp field.
        if (available < basicHeaderSize(header) || available < chunkHeaderSize(header)) {
            return false;
        }
        const int headerSize =
            chunkHeaderSize(header) + (hasExtendedTimestamp(header) ? extendedTimestampSize : 0);
        if (available < headerSize) {
            return false;
        }
        const int fmt = chunkFmt(header);
        if (fmt == 0) {
            m_timestamp = static_cast<int32_t>(chunkTimestampField(header));
        } else if (fmt != 3) {
            m_timestamp = static_cast<int32_t>(static_cast<uint32_t>(m_timestamp) +
                                               chunkTimestampField(header));
        }
        const int id = chunkStreamId(header);
        if (chunkStreamId_ == -1) {
            chunkStreamId_ = id;
        } else if (id != chunkStreamId_) {
            // Chunks of different messages cannot be interleaved here: a second id before the
            // message is whole ends the walk with an exception.
            throwEx<std::runtime_error>(prefix + " expected chunk stream ID " +
                                        stringUtil::tos(chunkStreamId_) + " but got " +
                                        stringUtil::tos(id) + " instead.");
        }
        // Types 0 and 1 carry the length and the type id, type 0 alone the message stream id.
        checkField(fmt <= 1, chunkMessageLength(header), lengthInUse, m_messageLength, id,
                   lengthTexts, prefix);
        // A message that can never fit the inbound buffer is refused before any of it is kept.
        if (m_messageLength > m_maxMessageLength) {
            throwEx<std::runtime_error>(prefix + " inbound data buffer exceeded");
        }
        checkField(fmt <= 1, chunkMessageTypeId(header), typeInUse, m_messageTypeId, id, typeTexts,
                   prefix);
        checkField(fmt == 0, chunkMessageStreamId(header), streamInUse, m_messageStreamId, id,
                   streamTexts, prefix);

        const int gathered = static_cast<int>(payload.size());
        // The last chunk is shorter than chunkSize unless the length is a multiple of it. A
        // message of length 0 gets part 0 and is complete right after its header.
        const int part = std::min(lengthInUse - gathered, chunkSize);
        // A chunk is taken whole or not at all, so the payload never ends in the middle of one.
        if (available - headerSize < part) {
            return false;
        }
        payload.insert(payload.end(), header + headerSize, header + headerSize + part);
        at += headerSize + part;
        if (static_cast<int>(payload.size()) != lengthInUse) {
            continue;
        }
        consumed = at;
        typeId = static_cast<uint8_t>(typeInUse & 0xFF);
        m_messageTypeId = typeId;
        messageStreamId = streamInUse;
        // Reached once per whole message. LEN counts payload bytes alone and REMOVED the headers
        // too: 300 and 314 for the message sized at messageToChunks.
        if (globalConfig.RTMPClientDebug()) {
            const std::string eol = stringUtil::eol();
            logDebug(prefix + " recv" + eol + " CSID=" + stringUtil::tos(chunkStreamId_) + eol +
                     " MSID=" + stringUtil::tos(messageStreamId) + eol +
                     " Time=" + stringUtil::tos(m_timestamp) + eol +
                     " MTYPE=" + stringUtil::tos(static_cast<int>(typeId)) + eol + " LEN=" +
                     stringUtil::tos(lengthInUse) + eol + " REMOVED=" + stringUtil::tos(consumed));
        }
        return true;
    }
    // The bytes ended exactly on a chunk boundary with the message still short, or there were
    // none.
    return false;
}
