// Quillon message frames: the writers that build them (into a growing byte vector or into a
// fixed buffer), the rule by which a reader recognises a complete frame, the cutting of a
// metadata document into numbered pieces, and the big-endian word helpers.
// Stateless free functions: any thread may call them; they own no socket and take no lock.
//
// Frame layout (also the storage format of the kx2 and kx21 rings):
//   0x5A | 0x00 (flags) | type (16 bits BE) | payload length n (16 bits BE) | payload | 0x00
// A frame is n + 7 bytes; n is at most 16377, so a frame fits a 16384-byte buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest payload a frame may carry, and the largest frame.
constexpr unsigned long quilMaxPayload = 16377;
constexpr unsigned long quilMaxFrame = quilMaxPayload + 7;
// Bytes of a frame around its payload: six of header, one trailer.
constexpr unsigned long quilFrameOverhead = 7;
constexpr unsigned char quilSyncByte = 0x5A;
// The header in front of the data of every metadata piece: id, span, index.
constexpr unsigned long quilMetadataPieceHeader = 6;

uint32_t getBigEndian32(unsigned char const* bytes);
void putBigEndian32(uint32_t word, unsigned char* bytes);
uint16_t getBigEndian16(unsigned char const* bytes);
void putBigEndian16(uint16_t word, unsigned char* bytes);

// Appends one frame holding the whole payload; a payload above 16377 bytes throws
// std::runtime_error and leaves the vector unchanged.
void formMessage(unsigned char const* payload, unsigned long length, int type,
                 std::vector<unsigned char>& out);

// Appends one frame of at most maxPayload payload bytes; returns the bytes that did not fit.
unsigned long appendQuilMessage(unsigned char const* payload, unsigned long length,
                                unsigned long maxPayload, int type,
                                std::vector<unsigned char>& out);

// Writes one frame at the start of the buffer, capped by maxPayload and by the buffer;
// returns the payload bytes that did not fit (the whole length when nothing was written).
unsigned long formQuilMessageInBuffer(unsigned char const* payload, unsigned long length,
                                      unsigned long maxPayload, int type, unsigned char* buffer,
                                      unsigned long bufferSize);

// The text and one terminating zero byte as the payload of one frame written into the buffer;
// frameLength gets the bytes written (0 when nothing was). Returns the bytes that did not fit.
unsigned long formMessage(std::string const& text, unsigned long maxPayload, int type,
                          unsigned char* buffer, unsigned long bufferSize,
                          unsigned long& frameLength);

// Appends the document as a run of piece messages of the given type. A maximum payload of 6 or
// less leaves no room for piece data and throws std::runtime_error before anything is appended;
// a piece that does not fit a frame throws from formMessage.
void createMetadataMessages(unsigned char const* document, unsigned long length, int type,
                            unsigned long maxPayload, std::vector<unsigned char>& out, uint16_t id);

// What a reader does with its input buffer after bytes arrived.
enum class quilFrameStatus {
    tooLarge, // more than maxPayload + 7 bytes: an error for the connection
    discard,  // does not start with the sync byte: drop the buffer and read on
    needMore, // not yet a complete frame
    complete, // exactly one frame: payload length + 7 bytes
};
quilFrameStatus checkQuilFrame(unsigned char const* buffer, unsigned long length,
                               unsigned long maxPayload);

// Fields of a frame; the caller has checked that at least 6 bytes are there.
inline uint16_t quilFrameType(unsigned char const* frame) {
    return getBigEndian16(frame + 2);
}
inline uint16_t quilFramePayloadLength(unsigned char const* frame) {
    return getBigEndian16(frame + 4);
}
