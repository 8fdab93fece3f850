// The RTMP listener's clock and the server's handshake blocks.
//   S1 (1536 bytes): the epoch (4 bytes, big-endian), 4 zero bytes, 10 pseudo-random bytes,
//                    zeros to the end
//   S2 (1536 bytes): the client's C1 with bytes 4 to 7 replaced by the C1 receipt time
// C1 and C2 are not checked: their contents and the client's times are taken as they come.
// Pure apart from the clock; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtmpHandshake {

constexpr size_t blockSize = 1536;
constexpr size_t randomBytes = 10;

// Milliseconds from the system clock, computed in 32 bits (it wraps); RTMP timestamps and the
// handshake times are differences of two readings.
uint32_t nowMilliseconds();

std::vector<unsigned char> buildS1(uint32_t epoch, const unsigned char (&random)[randomBytes]);
// c1 holds at least blockSize bytes.
std::vector<unsigned char> buildS2(const std::vector<unsigned char>& c1, uint32_t c1ReceiptTime);

} // namespace rtmpHandshake
