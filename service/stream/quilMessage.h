// Quillon message frames: the writers that build them (into a growing byte vector or into a
// fixed buffer), the rule by which a reader recognises a complete frame, the cutting of a
// metadata document into numbered pieces, and the big-endian word helpers.
// Stateless free functions: any thread may call them; they own no socket and take no lock.
//
// Frame layout (also what a Quillon listener sends, framing the ring's writes):
//   0x5A | 0x00 (flags) | type (16 bits BE) | payload length n (16 bits BE) | payload | 0x00
// A frame is n + 7 bytes; n is at most 16377, so a frame fits a 16384-byte buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The largest payload a frame may carry, and the largest frame.
constexpr unsigned long quilMaxPayload = 16377;
constexpr unsigned long quilMaxFrame = quilMaxPayload + 7;
// Bytes of a frame in front of its payload (sync, flags, type, payload length), and around it:
// the header and one trailer.
constexpr unsigned long quilFrameHeaderSize = 6;
constexpr unsigned long quilFrameOverhead = quilFrameHeaderSize + 1;
constexpr unsigned char quilSyncByte = 0x5A;

// The message types the server reads or writes. Below 0x2000 control and configuration messages
// (each answered); the range starts divide the rest: cacheable metadata pieces, pass-through
// metadata, and audio from 0x7000 up.
enum class quilMessageType : uint16_t {
    login = 0x1001,            // "version:stream:user:password"
    bitrates = 0x1002,         // "average:maximum"
    bufferSizes = 0x1003,      // "desired:minimum"
    standby = 0x1004,          // configuration done, data mode follows
    terminate = 0x1005,        // the source ends the connection
    flush = 0x1006,            // drop the cached metadata
    listenerAuth = 0x1007,     // listener authentication (acknowledged, not used)
    maxPayload = 0x1008,       // "a:b" largest payload
    cipherRequest = 0x1009,    // a 2.1 encoder asks for the cipher key
    mimeType = 0x1040,         // the stream's content type
    specialFileStart = 0x1050, // "intro:size" or "backup:size"
    specialFileData = 0x1051,  // bytes of the announced file
    icyName = 0x1100,
    icyGenre = 0x1101,
    icyURL = 0x1102,
    icyPublic = 0x1103, // the public flag
    firstUnanswered = 0x2000,
    firstMetadata = 0x3000,    // cacheable metadata pieces, to 0x4FFF
    metadata3901 = 0x3901,     // the first XML metadata document
    metadata3902 = 0x3902,     // the second XML metadata document (titles to come)
    firstPassThrough = 0x5000, // stored and forwarded unchanged, to 0x6FFF
    firstAudio = 0x7000,
    mpegAudio = 0x7000,
    aacAudio = 0x8003,
};

// The type as it stands in a frame's header.
constexpr uint16_t quilType(quilMessageType type) {
    return static_cast<uint16_t>(type);
}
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

// Fields of a frame; the caller has checked that at least quilFrameHeaderSize bytes are there.
inline uint16_t quilFrameType(unsigned char const* frame) {
    return getBigEndian16(frame + 2);
}
inline uint16_t quilFramePayloadLength(unsigned char const* frame) {
    return getBigEndian16(frame + 4);
}
