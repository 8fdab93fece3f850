// Fuzz target: the RTMP listener's frame search and framer over the bytes of a stream, whatever
// a source sends into it. Input: a first byte choosing the size of the pieces the bytes come
// in, then the bytes; at the end the last piece is a file's end.
#include "protocols/rtmp/rtmpAudioFramer.h"
#include "protocols/rtmp/rtmpAudioFrames.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + static_cast<size_t>(data[0]) * 37;
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;

    rtmpAudioFrames::frameInfo_t info;
    for (size_t i = 0; i + rtmpAudioFrames::headerBytesRead <= n; ++i) {
        if (rtmpAudioFrames::parseFrameHeader(bytes + i, n - i, info) &&
            (info.frameBytes == 0 || info.frameBytes > rtmpAudioFrames::maxFrameBytes)) {
            std::abort(); // a frame length no message could hold
        }
    }

    rtmpAudioFramer framer(8, 1, 128, 1);
    std::vector<unsigned char> out;
    size_t at = 0;
    while (at < n) {
        const size_t take = std::min({piece, n - at, framer.room()});
        std::copy_n(bytes + at, take, framer.tail());
        framer.took(take);
        at += take;
        out.clear();
        framer.emit(out, 32768, at == n);
        if (framer.room() == 0) {
            std::abort(); // the framer would stop taking bytes for good
        }
    }
    return 0;
}
