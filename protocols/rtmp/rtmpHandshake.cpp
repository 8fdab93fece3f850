// The RTMP listener's millisecond clock and the S1 and S2 handshake blocks. Any thread.
#include "protocols/rtmp/rtmpHandshake.h"

#include "protocols/rtmp/rtmpChunkStream.h"

#include <algorithm>
#include <cassert>
#include <sys/time.h>

namespace rtmpHandshake {

namespace {
// Reads the clock and fills the two handshake blocks, writing their times through
// rtmpChunkStream::writeBE32.
constexpr size_t timeOffset = 4;
constexpr size_t randomOffset = 8;
} // namespace

uint32_t nowMilliseconds() {
    // The seconds are cut to 32 bits before the multiplication, so it wraps as unsigned
    // arithmetic, about every 49.7 days.
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec / 1000);
}

std::vector<unsigned char> buildS1(uint32_t epoch, const unsigned char (&random)[randomBytes]) {
    // The zero fill supplies bytes 4 to 7 and everything from byte 18 on.
    std::vector<unsigned char> s1(blockSize, 0);
    rtmpChunkStream::writeBE32(s1.data(), epoch);
    std::copy(std::begin(random), std::end(random), s1.begin() + randomOffset);
    return s1;
}

std::vector<unsigned char> buildS2(const std::vector<unsigned char>& c1, uint32_t c1ReceiptTime) {
    assert(c1.size() >= blockSize && "C1 is complete");
    // Copies exactly blockSize bytes, even when c1 holds more.
    std::vector<unsigned char> s2(c1.begin(), c1.begin() + blockSize);
    rtmpChunkStream::writeBE32(s2.data() + timeOffset, c1ReceiptTime);
    return s2;
}

} // namespace rtmpHandshake
