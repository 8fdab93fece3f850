// rtmpAudioFrames: what the RTMP listener needs to know of the audio it sends, which players
// take only as whole frames with the codec's FLV tag byte in front: the MP3 frame header and the
// ADTS header of AAC (frame length, sample rate, channels, samples a frame), the
// AudioSpecificConfig an AAC player needs before the first frame, the FLV audio tag bytes, the
// search for the next frame in bytes that may hold anything between frames, and the audio
// clock that the messages' timestamps count (the audio's own duration, not the wall clock).
//
//   MP3:  FF Ex|Fx ...  four header bytes, then the frame; the whole frame goes out behind the
//         tag byte 0x2? (sound format 2, the rate and channel bits from the header)
//   ADTS: FF F? ...     seven header bytes (nine with a CRC), then one raw AAC frame; the raw
//         frame goes out behind AF 01, once AF 00 and the AudioSpecificConfig went out
//
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtmpAudioFrames {

enum class codec_t { none, mp3, aac };

struct frameInfo_t {
    codec_t codec = codec_t::none;
    uint32_t frameBytes = 0;  // the whole frame, its header included
    uint32_t headerBytes = 0; // what an audio message leaves out: the ADTS header; 0 for MP3
    uint32_t sampleRate = 0;
    uint32_t samples = 0; // a frame's samples per channel
    unsigned channels = 0;
    // MP3: the MPEG version (1, 2, or 25 for 2.5) and the layer (1 to 3).
    unsigned mpegVersion = 0;
    unsigned layer = 0;
    // AAC: the audio object type (the ADTS profile + 1), the sampling frequency index, the
    // channel configuration and the raw data blocks the frame holds.
    unsigned objectType = 0;
    unsigned frequencyIndex = 0;
    unsigned channelConfig = 0;
    unsigned rawBlocks = 1;
};

// The bytes parseFrameHeader reads at most: the ADTS header without its CRC.
constexpr size_t headerBytesRead = 7;
// The longest frame: the ADTS length field has 13 bits (an MP3 frame is far shorter).
constexpr uint32_t maxFrameBytes = 8191;

// Reads the header at p (n bytes there, at least headerBytesRead for a verdict on every kind):
// true for a valid MP3 frame header (MPEG 1, 2 or 2.5, layers I to III, no free format) or
// ADTS header (a known rate, a channel configuration from 1 to 7, a length beyond the header).
bool parseFrameHeader(const unsigned char* p, size_t n, frameInfo_t& info);

// Whether b may follow a as the same stream: the codec, the rate and the channels, and for MP3
// the version and layer, for AAC the object type.
bool sameForm(const frameInfo_t& a, const frameInfo_t& b);

// What findFrame found at the front of the bytes.
struct found_t {
    size_t skip = 0;    // bytes before the frame (or, without one, that hold none) to drop
    bool frame = false; // a whole frame begins at skip
    frameInfo_t info;
};

// Finds the next whole frame in data: a valid header whose frame is followed by another valid
// header, so that bytes that only look like a header (and a frame cut short) are skipped.
// previous is the frame just before data's first byte (null when the bytes follow no frame: the
// start, a jump, bytes skipped): a frame right behind it may be followed by a header of another
// form of its codec (a new rate); any other frame only by one of its own form. atEnd: no byte
// will follow data (a file's end); a last frame is then taken without a header behind it.
// Without a frame, skip tells how many bytes can go and the rest waits for more.
found_t findFrame(const unsigned char* data, size_t n, const frameInfo_t* previous, bool atEnd);

// Whether an FLV audio tag can say what the frame is: AAC and MPEG layer III can; FLV has no
// sound format for MPEG layers I and II, which a player would decode as layer III.
bool flvCarries(const frameInfo_t& info);

// The FLV audio tag header in front of a frame: for MP3 one byte (sound format 2, the rate
// code of the sample rate, 16-bit samples, mono or stereo: 0x2F for 44.1 kHz stereo; sound
// format 14 for MPEG 2.5 at 8 kHz, which no rate code names); for AAC AF 01 (raw frame).
// Returns the number of bytes written to out.
size_t frameTagHeader(const frameInfo_t& info, unsigned char out[2]);

// The AudioSpecificConfig of an ADTS stream: object type, frequency index, channel
// configuration, then three zero bits (AAC LC at 44.1 kHz stereo: 12 10).
std::array<unsigned char, 2> audioSpecificConfig(const frameInfo_t& info);
// The AAC sequence header message: AF 00 and the AudioSpecificConfig.
std::array<unsigned char, 4> aacSequenceHeader(const frameInfo_t& info);

// The audio clock: the milliseconds of audio counted so far from the first frame. A change of
// sample rate goes on from the milliseconds reached, so the sum never jumps.
class audioClock {
public:
    uint64_t milliseconds() const {
        return rate == 0 ? baseMilliseconds : baseMilliseconds + samples * 1000 / rate;
    }
    void add(uint32_t frameSamples, uint32_t sampleRate);

private:
    uint64_t baseMilliseconds = 0;
    uint64_t samples = 0; // since the base, at rate
    uint32_t rate = 0;
};

} // namespace rtmpAudioFrames
