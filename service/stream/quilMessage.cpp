// Quillon message frames and metadata pieces; stateless, callable from any thread.
#include "service/stream/quilMessage.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Lays out the frame header for a payload of n bytes at the start of out.
void putFrameHeader(int type, unsigned long n, unsigned char* out) {
    out[0] = quilSyncByte;
    out[1] = 0x00;
    // Both fields keep only their low 16 bits, so callers hold n to quilMaxPayload before they
    // come here. The largest payload, 16377 (0x3FF9), is stored as the bytes 3F F9.
    putBigEndian16(static_cast<uint16_t>(type & 0xFFFF), out + 2);
    putBigEndian16(static_cast<uint16_t>(n), out + 4);
}

// Grows the vector once by the whole frame and fills it in place behind what is already there, so
// frames can be chained in one vector. The growth may move the storage: payload must not point
// into out, and the frame pointer is taken only after the resize.
void appendFrame(unsigned char const* payload, unsigned long n, int type,
                 std::vector<unsigned char>& out) {
    size_t const start = out.size();
    out.resize(start + n + quilFrameOverhead);
    unsigned char* frame = out.data() + start;
    putFrameHeader(type, n, frame);
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) {
        std::memcpy(frame + quilFrameHeaderSize, payload, n);
    }
    frame[quilFrameHeaderSize + n] = 0x00;
}

} // namespace

uint32_t getBigEndian32(unsigned char const* bytes) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void putBigEndian32(uint32_t word, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(word >> 24);
    bytes[1] = static_cast<unsigned char>(word >> 16);
    bytes[2] = static_cast<unsigned char>(word >> 8);
    bytes[3] = static_cast<unsigned char>(word);
}

uint16_t getBigEndian16(unsigned char const* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void putBigEndian16(uint16_t word, unsigned char* bytes) {
    bytes[0] = static_cast<unsigned char>(word >> 8);
    bytes[1] = static_cast<unsigned char>(word);
}

void formMessage(unsigned char const* payload, unsigned long length, int type,
                 std::vector<unsigned char>& out) {
    if (length > quilMaxPayload) {
        throwEx<std::runtime_error>(std::string("formMessage") + " message payload " +
                                    stringUtil::tos(length) + " is too big");
    }
    appendFrame(payload, length, type, out);
}

unsigned long appendQuilMessage(unsigned char const* payload, unsigned long length,
                                unsigned long maxPayload, int type,
                                std::vector<unsigned char>& out) {
    // No room means no frame at all, whereas a length of 0 with room still appends an empty frame
    // of 7 bytes.
    if (maxPayload == 0) {
        return length;
    }
    unsigned long const n = std::min({length, maxPayload, quilMaxPayload});
    appendFrame(payload, n, type, out);
    // The caller goes on at payload + (length - result): 20000 bytes with a maxPayload of 16377
    // leave 3623 for the next call.
    return length - n;
}

unsigned long formQuilMessageInBuffer(unsigned char const* payload, unsigned long length,
                                      unsigned long maxPayload, int type, unsigned char* buffer,
                                      unsigned long bufferSize) {
    // Also keeps the subtraction below from wrapping: a buffer of 7 bytes gives a cap of 0, a
    // smaller one would give a huge cap.
    if (bufferSize <= quilFrameHeaderSize) {
        return length;
    }
    unsigned long const cap =
        std::min({maxPayload, bufferSize - quilFrameOverhead, quilMaxPayload});
    if (cap == 0) {
        return length;
    }
    unsigned long const n = std::min(length, cap);
    putFrameHeader(type, n, buffer);
    if (n != 0) {
        std::memcpy(buffer + quilFrameHeaderSize, payload, n);
    }
    buffer[quilFrameHeaderSize + n] = 0x00;
    return length - n;
}

unsigned long formMessage(std::string const& text, unsigned long maxPayload, int type,
                          unsigned char* buffer, unsigned long bufferSize,
                          unsigned long& frameLength) {
    std::vector<unsigned char> payload(text.begin(), text.end());
    payload.push_back(0x00);
    unsigned long const left = formQuilMessageInBuffer(payload.data(), payload.size(), maxPayload,
                                                       type, buffer, bufferSize);
    unsigned long const written = payload.size() - left;
    // The payload holds at least the zero byte, so an unchanged length can only mean that no frame
    // was written. A cut drops the end first: "abc" with maxPayload 3 returns 1, the terminator,
    // and frameLength is 10.
    bool const nothingWritten = left == payload.size();
    frameLength = nothingWritten ? 0 : written + quilFrameOverhead;
    return left;
}

void createMetadataMessages(unsigned char const* document, unsigned long length, int type,
                            unsigned long maxPayload, std::vector<unsigned char>& out,
                            uint16_t id) {
    if (length == 0) {
        return;
    }
    // Tested before the subtraction, which would otherwise wrap or give a piece size of 0 to
    // divide by.
    if (maxPayload <= quilMetadataPieceHeader) {
        throwEx<std::runtime_error>(std::string("createMetadataMessages") + " maximum payload " +
                                    stringUtil::tos(maxPayload) + " leaves no room for metadata");
    }
    unsigned long const pieceSize = maxPayload - quilMetadataPieceHeader;
    // Rounded up so that a short last piece counts: 1200 bytes at maxPayload 506 give pieces of
    // 500, 500 and 200, span 3, indexed from 1.
    uint16_t const span = static_cast<uint16_t>((length + pieceSize - 1) / pieceSize);
    std::vector<unsigned char> piece;
    piece.reserve(std::min(length, pieceSize) + quilMetadataPieceHeader);
    unsigned long offset = 0;
    for (uint16_t index = 1; offset < length; ++index) {
        unsigned long const chunk = std::min(length - offset, pieceSize);
        piece.assign(quilMetadataPieceHeader, 0);
        putBigEndian16(id, piece.data());
        putBigEndian16(span, piece.data() + 2);
        putBigEndian16(index, piece.data() + 4);
        piece.insert(piece.end(), document + offset, document + offset + chunk);
        // The first piece is the largest, so if a piece is too big for a frame, this throws before
        // any piece has been appended.
        formMessage(piece.data(), piece.size(), type, out);
        offset += chunk;
    }
}

quilFrameStatus checkQuilFrame(unsigned char const* buffer, unsigned long length,
                               unsigned long maxPayload) {
    if (length > maxPayload + quilFrameOverhead) {
        return quilFrameStatus::tooLarge;
    }
    if (length != 0 && buffer[0] != quilSyncByte) {
        return quilFrameStatus::discard;
    }
    // The length field must be there in full before it is read; an empty buffer ends here too,
    // without being touched.
    if (length < quilFrameHeaderSize) {
        return quilFrameStatus::needMore;
    }
    // Only an exact match counts: a payload length of 5 is complete at 12 bytes, not at 11 or 13.
    // The flags and trailer bytes are not looked at.
    if (length == quilFramePayloadLength(buffer) + quilFrameOverhead) {
        return quilFrameStatus::complete;
    }
    return quilFrameStatus::needMore;
}
