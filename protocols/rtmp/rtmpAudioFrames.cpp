// The MP3 and ADTS header tables, the frame search and the FLV audio tag bytes. Pure.
#include "protocols/rtmp/rtmpAudioFrames.h"

namespace rtmpAudioFrames {

namespace {

constexpr unsigned char syncByte = 0xFF;
constexpr unsigned char syncHighBits = 0xE0; // the second byte's top 3 bits, MP3 and ADTS alike

// Kilobits per second by bitrate index (0 is free format, 15 invalid; both refused).
constexpr uint16_t mpeg1Layer1[16] = {0,   32,  64,  96,  128, 160, 192, 224,
                                      256, 288, 320, 352, 384, 416, 448, 0};
constexpr uint16_t mpeg1Layer2[16] = {0,   32,  48,  56,  64,  80,  96,  112,
                                      128, 160, 192, 224, 256, 320, 384, 0};
constexpr uint16_t mpeg1Layer3[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                      112, 128, 160, 192, 224, 256, 320, 0};
constexpr uint16_t mpeg2Layer1[16] = {0,   32,  48,  56,  64,  80,  96,  112,
                                      128, 144, 160, 176, 192, 224, 256, 0};
constexpr uint16_t mpeg2Layer23[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                       64, 80, 96, 112, 128, 144, 160, 0};

constexpr uint32_t mpeg1Rates[3] = {44100, 48000, 32000};
constexpr uint32_t adtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

constexpr uint32_t aacSamplesPerBlock = 1024;
constexpr unsigned adtsHeaderBytes = 7;
constexpr unsigned adtsCRCBytes = 2;
constexpr unsigned maxChannelConfig = 7;

// The channels of an ADTS channel configuration (7 is 7.1).
constexpr unsigned adtsChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

bool parseMP3(const unsigned char* p, frameInfo_t& info) {
    const unsigned versionBits = (p[1] >> 3) & 0x03; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layerBits = (p[1] >> 1) & 0x03;   // 0: reserved, 1: III, 2: II, 3: I
    const unsigned bitrateIndex = p[2] >> 4;
    const unsigned rateIndex = (p[2] >> 2) & 0x03;
    const unsigned padding = (p[2] >> 1) & 0x01;
    const unsigned emphasis = p[3] & 0x03;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3 || emphasis == 2) {
        return false;
    }
    const unsigned layer = 4 - layerBits;
    const bool mpeg1 = versionBits == 3;
    const uint16_t* table = mpeg1 ? (layer == 1   ? mpeg1Layer1
                                     : layer == 2 ? mpeg1Layer2
                                                  : mpeg1Layer3)
                                  : (layer == 1 ? mpeg2Layer1 : mpeg2Layer23);
    const uint32_t bitrate = table[bitrateIndex] * 1000u;
    const uint32_t rate = mpeg1Rates[rateIndex] >> (mpeg1 ? 0 : versionBits == 2 ? 1 : 2);
    uint32_t bytes = 0;
    uint32_t samples = 0;
    if (layer == 1) {
        bytes = (12 * bitrate / rate + padding) * 4;
        samples = 384;
    } else if (layer == 2 || mpeg1) {
        bytes = 144 * bitrate / rate + padding;
        samples = 1152;
    } else {
        bytes = 72 * bitrate / rate + padding; // layer III of MPEG 2 and 2.5: half the samples
        samples = 576;
    }
    info = frameInfo_t();
    info.codec = codec_t::mp3;
    info.frameBytes = bytes;
    info.headerBytes = 0;
    info.sampleRate = rate;
    info.samples = samples;
    info.channels = (p[3] >> 6) == 3 ? 1 : 2;
    info.mpegVersion = mpeg1 ? 1 : versionBits == 2 ? 2 : 25;
    info.layer = layer;
    return bytes > 4;
}

bool parseADTS(const unsigned char* p, frameInfo_t& info) {
    const bool crcAbsent = (p[1] & 0x01) != 0;
    const unsigned profile = p[2] >> 6;
    const unsigned frequencyIndex = (p[2] >> 2) & 0x0F;
    const unsigned channelConfig = ((p[2] & 0x01) << 2) | (p[3] >> 6);
    const uint32_t length = ((p[3] & 0x03u) << 11) | (static_cast<uint32_t>(p[4]) << 3) |
                            (static_cast<uint32_t>(p[5]) >> 5);
    const unsigned blocks = (p[6] & 0x03) + 1;
    const unsigned header = adtsHeaderBytes + (crcAbsent ? 0 : adtsCRCBytes);
    if (frequencyIndex >= 13 || channelConfig == 0 || channelConfig > maxChannelConfig ||
        length <= header) {
        return false;
    }
    info = frameInfo_t();
    info.codec = codec_t::aac;
    info.frameBytes = length;
    info.headerBytes = header;
    info.sampleRate = adtsRates[frequencyIndex];
    info.samples = aacSamplesPerBlock * blocks;
    info.channels = adtsChannels[channelConfig];
    info.objectType = profile + 1;
    info.frequencyIndex = frequencyIndex;
    info.channelConfig = channelConfig;
    info.rawBlocks = blocks;
    return true;
}

bool syncAt(const unsigned char* p, size_t n) {
    return n >= 2 && p[0] == syncByte && (p[1] & syncHighBits) == syncHighBits;
}

// An ADTS header has the layer bits 00, which no MP3 header has; the sync of ADTS is 12 bits.
bool isADTS(const unsigned char* p) {
    return (p[1] & 0xF6) == 0xF0;
}

} // namespace

bool parseFrameHeader(const unsigned char* p, size_t n, frameInfo_t& info) {
    if (!syncAt(p, n)) {
        return false;
    }
    if (isADTS(p)) {
        return n >= adtsHeaderBytes && parseADTS(p, info);
    }
    return n >= 4 && parseMP3(p, info);
}

bool sameForm(const frameInfo_t& a, const frameInfo_t& b) {
    if (a.codec != b.codec || a.sampleRate != b.sampleRate || a.channels != b.channels) {
        return false;
    }
    if (a.codec == codec_t::mp3) {
        return a.mpegVersion == b.mpegVersion && a.layer == b.layer;
    }
    return a.objectType == b.objectType;
}

// Scans byte by byte from the front; the bytes before a candidate that turned out to be none
// are dropped as the scan passes them.
found_t findFrame(const unsigned char* data, size_t n, const frameInfo_t* previous, bool atEnd) {
    found_t found;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] != syncByte) {
            continue;
        }
        const size_t left = n - i;
        if (left < headerBytesRead && !atEnd) {
            found.skip = i; // a header may be forming here
            return found;
        }
        frameInfo_t info;
        if (!parseFrameHeader(data + i, left, info)) {
            continue;
        }
        if (info.frameBytes > left) {
            if (atEnd) {
                continue;
            }
            found.skip = i;
            return found;
        }
        // A frame counts once the header behind it is there: a frame right behind the last one
        // may be followed by another form (the source changed it), any other by its own form.
        const bool follows = i == 0 && previous && previous->codec == info.codec;
        const size_t behind = left - info.frameBytes;
        bool take = atEnd && behind < headerBytesRead;
        if (!take) {
            if (behind < headerBytesRead) {
                found.skip = i; // wait for the header that confirms it
                return found;
            }
            frameInfo_t next;
            take = parseFrameHeader(data + i + info.frameBytes, behind, next) &&
                   (follows ? next.codec == info.codec : sameForm(info, next));
        }
        if (take) {
            found.skip = i;
            found.frame = true;
            found.info = info;
            return found;
        }
    }
    // No header anywhere: all can go but a last sync byte, which may begin one.
    found.skip = n;
    if (!atEnd && n > 0 && data[n - 1] == syncByte) {
        found.skip = n - 1;
    }
    return found;
}

bool flvCarries(const frameInfo_t& info) {
    return info.codec == codec_t::aac || (info.codec == codec_t::mp3 && info.layer == 3);
}

size_t frameTagHeader(const frameInfo_t& info, unsigned char out[2]) {
    if (info.codec == codec_t::aac) {
        out[0] = 0xAF; // sound format 10, 44 kHz, 16-bit, stereo: fixed for AAC
        out[1] = 0x01; // raw AAC frame
        return 2;
    }
    constexpr unsigned char mp3Format = 2 << 4;
    constexpr unsigned char mp3At8kHzFormat = 14 << 4; // its rate code is left 0
    constexpr unsigned char sixteenBit = 1 << 1;
    const bool at8kHz = info.sampleRate == 8000;
    const unsigned char rateCode = info.sampleRate >= 44100   ? 3
                                   : info.sampleRate >= 22050 ? 2
                                   : info.sampleRate >= 11025 ? 1
                                                              : 0;
    out[0] = static_cast<unsigned char>((at8kHz ? mp3At8kHzFormat : mp3Format) | (rateCode << 2) |
                                        sixteenBit | (info.channels == 1 ? 0 : 1));
    return 1;
}

std::array<unsigned char, 2> audioSpecificConfig(const frameInfo_t& info) {
    return {static_cast<unsigned char>((info.objectType << 3) | (info.frequencyIndex >> 1)),
            static_cast<unsigned char>(((info.frequencyIndex & 0x01) << 7) |
                                       (info.channelConfig << 3))};
}

std::array<unsigned char, 4> aacSequenceHeader(const frameInfo_t& info) {
    const std::array<unsigned char, 2> config = audioSpecificConfig(info);
    return {0xAF, 0x00, config[0], config[1]};
}

void audioClock::add(uint32_t frameSamples, uint32_t sampleRate) {
    if (sampleRate == 0) {
        return;
    }
    if (sampleRate != rate) {
        baseMilliseconds = milliseconds();
        samples = 0;
        rate = sampleRate;
    }
    samples += frameSamples;
}

} // namespace rtmpAudioFrames
