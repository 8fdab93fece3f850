// Test helpers: MP3 and ADTS frames built bit by bit from the published header layouts (not
// with the listener's own parser), with payload bytes that follow from a seed, so that a frame
// can be found again in what a player received. Pure; the test's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtmptest {

inline std::string payloadBytes(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Never 0xFF: a payload byte may not look like the start of a header.
        bytes[i] = static_cast<char>(((i + 1) * 2654435761u + seed * 40503u) % 0xFF);
    }
    return bytes;
}

// The four header bytes (sync and all), then the payload to the frame's length.
inline std::string mp3Frame(const std::string& header, size_t length, unsigned seed = 0) {
    return header + payloadBytes(length - header.size(), seed);
}

// MPEG 1 Layer III, 128 kbit/s, 44.1 kHz, stereo: 417 bytes (418 with the padding bit).
inline std::string mp3Frame128k(unsigned seed = 0, bool padding = false) {
    return mp3Frame(std::string("\xFF\xFB", 2) + static_cast<char>(padding ? 0x92 : 0x90) +
                        std::string(1, '\0'),
                    padding ? 418 : 417, seed);
}

// An ADTS frame of length bytes in all: MPEG-4, profile (1: LC), frequency index, channel
// configuration, raw blocks; with a CRC the header has 9 bytes.
inline std::string adtsHeader(size_t length, unsigned profile = 1, unsigned frequencyIndex = 4,
                              unsigned channelConfig = 2, bool crc = false, unsigned blocks = 1) {
    std::string h(crc ? 9 : 7, '\0');
    h[0] = static_cast<char>(0xFF);
    h[1] = static_cast<char>(crc ? 0xF0 : 0xF1);
    h[2] = static_cast<char>((profile << 6) | (frequencyIndex << 2) | (channelConfig >> 2));
    h[3] = static_cast<char>(((channelConfig & 3) << 6) | ((length >> 11) & 3));
    h[4] = static_cast<char>((length >> 3) & 0xFF);
    h[5] = static_cast<char>(((length & 7) << 5) | 0x1F);
    h[6] = static_cast<char>(0xFC | ((blocks - 1) & 3));
    return h;
}

inline std::string adtsFrame(size_t length, unsigned seed = 0, unsigned frequencyIndex = 4,
                             unsigned channelConfig = 2) {
    const std::string h = adtsHeader(length, 1, frequencyIndex, channelConfig);
    return h + payloadBytes(length - h.size(), seed);
}

} // namespace rtmptest
