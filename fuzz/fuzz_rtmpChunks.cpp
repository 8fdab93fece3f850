// Fuzz target: the RTMP chunk reader assembling messages from the bytes a player sends. Input:
// a first byte choosing the chunk size, then the chunks.
#include "protocols/rtmp/rtmpChunkStream.h"

#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int chunkSize = data[0] < 128 ? 128 : data[0] * 16;
    rtmpChunkStream chunks(65536);
    const unsigned char* bytes = data + 1;
    int left = static_cast<int>(size - 1);
    std::vector<unsigned char> payload;
    try {
        while (left > 0) {
            int consumed = 0;
            uint8_t typeId = 0;
            int chunkStreamId = 0;
            int messageStreamId = 0;
            if (!chunks.parseChunks(bytes, left, consumed, chunkSize, payload, typeId,
                                    chunkStreamId, messageStreamId, "[F]") ||
                consumed <= 0) {
                break;
            }
            bytes += consumed;
            left -= consumed;
        }
    } catch (const std::exception&) {
        // chunks the reader refuses
    }
    return 0;
}
