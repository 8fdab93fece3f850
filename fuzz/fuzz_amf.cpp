// Fuzz target: the AMF value codec of the RTMP listener: a message body decoded, written back
// and listed. Input: a first byte choosing AMF0 or AMF3, then the body.
#include "protocols/rtmp/AMFEncoding.h"

#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    AMFEncoding body(data[0] & 1 ? 3 : 0);
    try {
        body.loadFromBitstream(data + 1, static_cast<int>(size - 1), "[F]");
    } catch (const std::exception&) {
        return 0; // a body the codec refuses
    }
    std::vector<unsigned char> out;
    try {
        body.serialize(out, "[F]");
    } catch (const std::exception&) {
        // a value read that cannot be written back
    }
    body.prettyPrint();
    return 0;
}
