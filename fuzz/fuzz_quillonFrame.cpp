// Fuzz target: the Quillon message frame reader, and cutting a metadata document into piece
// messages. Input: a first byte choosing the largest payload, then the bytes.
#include "service/stream/quilMessage.h"

#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const unsigned long maxPayload = data[0] < 128 ? 16377 : data[0];
    const unsigned char* bytes = data + 1;
    const unsigned long count = static_cast<unsigned long>(size - 1);
    // A reader takes what arrived piece by piece until its frame is whole.
    for (unsigned long have = 0; have <= count; ++have) {
        const quilFrameStatus status = checkQuilFrame(bytes, have, maxPayload);
        if (status == quilFrameStatus::complete) {
            quilFrameType(bytes);
            quilFramePayloadLength(bytes);
            break;
        }
        if (status != quilFrameStatus::needMore) {
            break;
        }
    }
    std::vector<unsigned char> out;
    try {
        createMetadataMessages(bytes, count, 0x3902, maxPayload, out, 1);
    } catch (const std::exception&) {
        // a payload limit that leaves no room
    }
    return 0;
}
