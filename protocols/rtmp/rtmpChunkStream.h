// rtmpChunkStream: the chunk layer of the RTMP listener. It assembles one incoming message at a
// time out of the chunks at the start of a byte range, and cuts outgoing messages into chunks.
//
// Chunk header (both directions): a basic header of 1 byte (header type in the top 2 bits, chunk
// stream id 2-63 in the low 6), 2 bytes (low bits 0, then id - 64) or 3 bytes (low bits 1, then
// id - 64 as 16 bits, low byte first); then the message header: type 0 has 11 bytes (timestamp
// 3, length 3, type id 1, message stream id 4 little-endian), type 1 has 7 (timestamp delta,
// length, type id), type 2 has 3 (timestamp delta), type 3 none; 4 bytes of extended timestamp
// follow a type 0, 1 or 2 header whose timestamp field is FF FF FF. All numbers big-endian but
// the message stream id.
//
// All chunks of a message must come on one chunk stream id with no other message between them;
// the fields a header omits come from one set of values shared by the whole connection (the
// header state below), whatever the chunk stream id. No socket, clock or lock; the assembly reads
// the rtmpclientdebug setting and logs each chunk header at debug level with it on. The
// connection's network thread owns it.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <vector>

class rtmpChunkStream {
public:
    // Header readers, each given the first byte of a chunk header whose bytes are present.
    static int chunkFmt(const unsigned char* header);
    static int basicHeaderSize(const unsigned char* header);
    static int messageHeaderSize(const unsigned char* header);
    // Both headers, without the extended timestamp.
    static int chunkHeaderSize(const unsigned char* header);
    static bool hasExtendedTimestamp(const unsigned char* header);
    static int chunkStreamId(const unsigned char* header);
    // -1 where the header type carries no such field.
    static int chunkMessageLength(const unsigned char* header);
    static int chunkMessageTypeId(const unsigned char* header);
    static int chunkMessageStreamId(const unsigned char* header);
    // 0 for a type 3 header.
    static uint32_t chunkTimestampField(const unsigned char* header);

    static uint32_t readBE24(const unsigned char* at);
    static uint32_t readBE32(const unsigned char* at);
    static void writeBE24(unsigned char* at, uint32_t value);
    static void writeBE32(unsigned char* at, uint32_t value);

    // The longest payload an outgoing message may have (its 3-byte length field).
    static constexpr size_t maxOutgoingLength = 0xFFFFFF;

    // Appends the message's chunks: a type 0 chunk, then type 3 chunks of at most chunkSize
    // payload bytes each. chunkStreamId is 2 to 65599.
    static void messageToChunks(int chunkStreamId, int messageStreamId, uint8_t typeId,
                                uint32_t timestamp, int chunkSize, const unsigned char* payload,
                                size_t length, std::vector<unsigned char>& out);
    // The same for a message that follows another on its chunk stream: a type 1 chunk with the
    // timestamp's delta from that message's (below FF FF FF: never extended), the length and
    // the type id; the message stream id stays that of the message before.
    static void messageToChunksAfter(int chunkStreamId, uint8_t typeId, uint32_t delta,
                                     int chunkSize, const unsigned char* payload, size_t length,
                                     std::vector<unsigned char>& out);

    // maxMessageLength: the longest message that can ever be assembled (the connection's
    // inbound buffer size); a longer length field fails at once.
    explicit rtmpChunkStream(int maxMessageLength);

    // Assembles one message from the chunks at the start of the range: true when it is whole,
    // with consumed = the bytes its chunks took. False consumes nothing; the same bytes are
    // walked again, with more behind them, on the next call. Errors begin with prefix.
    bool parseChunks(const unsigned char* data, int length, int& consumed, int chunkSize,
                     std::vector<unsigned char>& payload, uint8_t& typeId, int& chunkStreamId,
                     int& messageStreamId, const uniString::utf8& prefix);

    // The header state: the last values seen in any incoming chunk header, -1 at the start.
    int32_t currentMessageStreamId() const { return m_messageStreamId; }
    int32_t currentMessageLength() const { return m_messageLength; }
    int32_t currentMessageTypeId() const { return m_messageTypeId; }
    int32_t runningTimestamp() const { return m_timestamp; }

private:
    int m_maxMessageLength;
    int32_t m_messageStreamId = -1;
    int32_t m_messageLength = -1;
    int32_t m_messageTypeId = -1;
    int32_t m_timestamp = -1; // shown in the receive debug line only
};
