// The RTMP listener's frame parsing: MP3 and ADTS headers from a table of real header bytes,
// the AudioSpecificConfig and FLV tag bytes they give, the search for whole frames among bytes
// that are none, and the audio clock.
#include "protocols/rtmp/rtmpAudioFrames.h"

#include "audioFrameBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rtmpAudioFrames;
using namespace rtmptest;

// Checks the stateless parsing functions with tables of rows, and the audio clock with running
// sums. A header is first read by parseFrameHeader into a frameInfo_t, and that struct is what the
// tag, config and carrying functions work from, so a test parses before it asks anything else.
// findFrame builds on the same headers: it decides whether the bytes at hand start with a frame,
// need more input, or have to be skipped, and may lean on the header of the frame before. Most
// tables name their rows so that a failure tells which one broke.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One header and the values expected from it. Rows with valid false fill the rest with zeros,
// which the test does not look at.
struct headerRow_t {
    const char* name;
    std::string header;
    bool valid;
    codec_t codec;
    uint32_t frameBytes;
    // What is cut off before sending: 0 for MP3, whose frames go out whole, 7 for ADTS and 9 for
    // ADTS with a CRC.
    uint32_t headerBytes;
    uint32_t sampleRate;
    uint32_t samples;
    unsigned channels;
    unsigned tag; // the first tag byte
};

// Pads to 7 bytes, the size of an ADTS header, so that a failing row fails for its content and not
// for its length. It takes at most 7 values: with more, 7 - values.size() would wrap around to a
// huge count.
std::string h(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s += static_cast<char>(v);
    }
    return s + std::string(7 - values.size(), '\0');
}

TEST(rtmpAudioFrames, readsTheHeadersOfEachKind) {
    // The frame length is samples / 8 * bitrate / rate, rounded down, plus the padding: 144 *
    // 128000 / 44100 gives 417, or 418 padded, and 72 * 64000 / 22050 gives 208. In the tag byte
    // the high half is the sound format, then come two rate bits, the sample size bit and the
    // stereo bit: 0x2F is format 2, rate 3, 16 bits, stereo, and mono makes it 0x2E. AAC has 0xAF
    // whatever its rate and channels. The CRC row passes only 7 bytes, so the 9 must come from the
    // header's flag.
    const std::vector<headerRow_t> rows = {
        {"MPEG 1 layer III 128k 44.1 kHz stereo", h({0xFF, 0xFB, 0x90, 0x00}), true, codec_t::mp3,
         417, 0, 44100, 1152, 2, 0x2F},
        {"the same with padding", h({0xFF, 0xFB, 0x92, 0x00}), true, codec_t::mp3, 418, 0, 44100,
         1152, 2, 0x2F},
        {"mono", h({0xFF, 0xFB, 0x90, 0xC0}), true, codec_t::mp3, 417, 0, 44100, 1152, 1, 0x2E},
        {"MPEG 2 layer III 64k 22.05 kHz", h({0xFF, 0xF3, 0x80, 0x00}), true, codec_t::mp3, 208, 0,
         22050, 576, 2, 0x2B},
        {"MPEG 2.5 layer III 32k 11.025 kHz", h({0xFF, 0xE3, 0x40, 0x00}), true, codec_t::mp3, 208,
         0, 11025, 576, 2, 0x27},
        {"MPEG 2.5 layer III 8k 8 kHz: sound format 14", h({0xFF, 0xE3, 0x18, 0x00}), true,
         codec_t::mp3, 72, 0, 8000, 576, 2, 0xE3},
        {"MPEG 2.5 layer III 8k 8 kHz mono", h({0xFF, 0xE3, 0x18, 0xC0}), true, codec_t::mp3, 72, 0,
         8000, 576, 1, 0xE2},
        {"MPEG 2.5 layer III 16k 12 kHz", h({0xFF, 0xE3, 0x24, 0x00}), true, codec_t::mp3, 96, 0,
         12000, 576, 2, 0x27},
        {"MPEG 1 layer II 192k 48 kHz", h({0xFF, 0xFD, 0xA4, 0x00}), true, codec_t::mp3, 576, 0,
         48000, 1152, 2, 0x2F},
        {"MPEG 1 layer I 384k 32 kHz", h({0xFF, 0xFF, 0xC8, 0x00}), true, codec_t::mp3, 576, 0,
         32000, 384, 2, 0x2B},
        {"MP3 free format", h({0xFF, 0xFB, 0x00, 0x00}), false, codec_t::none, 0, 0, 0, 0, 0, 0},
        {"MP3 bitrate index 15", h({0xFF, 0xFB, 0xF0, 0x00}), false, codec_t::none, 0, 0, 0, 0, 0,
         0},
        {"MP3 rate index 3", h({0xFF, 0xFB, 0x9C, 0x00}), false, codec_t::none, 0, 0, 0, 0, 0, 0},
        {"MP3 reserved version", h({0xFF, 0xEB, 0x90, 0x00}), false, codec_t::none, 0, 0, 0, 0, 0,
         0},
        {"MP3 reserved layer", h({0xFF, 0xE1, 0x90, 0x00}), false, codec_t::none, 0, 0, 0, 0, 0, 0},
        {"MP3 reserved emphasis", h({0xFF, 0xFB, 0x90, 0x02}), false, codec_t::none, 0, 0, 0, 0, 0,
         0},
        {"ADTS LC 44.1 kHz stereo", adtsHeader(371), true, codec_t::aac, 371, 7, 44100, 1024, 2,
         0xAF},
        {"ADTS with a CRC", adtsHeader(371, 1, 4, 2, true).substr(0, 7), true, codec_t::aac, 371, 9,
         44100, 1024, 2, 0xAF},
        {"ADTS 48 kHz mono", adtsHeader(300, 1, 3, 1), true, codec_t::aac, 300, 7, 48000, 1024, 1,
         0xAF},
        {"ADTS 5.1", adtsHeader(900, 1, 4, 6), true, codec_t::aac, 900, 7, 44100, 1024, 6, 0xAF},
        {"ADTS of two raw blocks", adtsHeader(700, 1, 4, 2, false, 2), true, codec_t::aac, 700, 7,
         44100, 2048, 2, 0xAF},
        {"ADTS the longest frame", adtsHeader(8191), true, codec_t::aac, 8191, 7, 44100, 1024, 2,
         0xAF},
        {"ADTS frequency index 13", adtsHeader(371, 1, 13, 2), false, codec_t::none, 0, 0, 0, 0, 0,
         0},
        {"ADTS channel configuration 0", adtsHeader(371, 1, 4, 0), false, codec_t::none, 0, 0, 0, 0,
         0, 0},
        {"ADTS length within its header", adtsHeader(7), false, codec_t::none, 0, 0, 0, 0, 0, 0},
        {"no sync", h({0xFF, 0x7B, 0x90, 0x00}), false, codec_t::none, 0, 0, 0, 0, 0, 0},
        {"text", std::string("ICY 200"), false, codec_t::none, 0, 0, 0, 0, 0, 0},
    };
    for (const headerRow_t& row : rows) {
        frameInfo_t info;
        // A wrong verdict ends the whole test, since the fields of info mean nothing when the
        // header was not accepted.
        ASSERT_EQ(parseFrameHeader(bytes(row.header), row.header.size(), info), row.valid)
            << row.name;
        if (!row.valid) {
            continue;
        }
        EXPECT_EQ(info.codec, row.codec) << row.name;
        EXPECT_EQ(info.frameBytes, row.frameBytes) << row.name;
        EXPECT_EQ(info.headerBytes, row.headerBytes) << row.name;
        EXPECT_EQ(info.sampleRate, row.sampleRate) << row.name;
        EXPECT_EQ(info.samples, row.samples) << row.name;
        EXPECT_EQ(info.channels, row.channels) << row.name;
        unsigned char tag[2] = {0, 0};
        const size_t tagBytes = frameTagHeader(info, tag);
        // AAC needs a second byte to tell raw frames from the sequence header; MP3 has the one
        // byte alone.
        EXPECT_EQ(tagBytes, row.codec == codec_t::aac ? 2u : 1u) << row.name;
        EXPECT_EQ(tag[0], row.tag) << row.name;
        if (row.codec == codec_t::aac) {
            EXPECT_EQ(tag[1], 0x01) << row.name << ": a raw frame";
        }
    }
}

// FLV names AAC and layer III alone: a layer I or II frame tagged as MP3 hangs the players.
TEST(rtmpAudioFrames, flvCarriesAACAndLayerIIIAlone) {
    const struct {
        const char* name;
        std::string header;
        bool carried;
    } rows[] = {
        {"MPEG 1 layer III", h({0xFF, 0xFB, 0x90, 0x00}), true},
        {"MPEG 2 layer III", h({0xFF, 0xF3, 0x80, 0x00}), true},
        {"MPEG 2.5 layer III", h({0xFF, 0xE3, 0x18, 0x00}), true},
        {"MPEG 1 layer II", h({0xFF, 0xFD, 0xA4, 0x00}), false},
        {"MPEG 2 layer II", h({0xFF, 0xF5, 0x80, 0x00}), false},
        {"MPEG 1 layer I", h({0xFF, 0xFF, 0xC8, 0x00}), false},
        {"ADTS", adtsHeader(371), true},
    };
    for (const auto& row : rows) {
        frameInfo_t info;
        ASSERT_TRUE(parseFrameHeader(bytes(row.header), row.header.size(), info)) << row.name;
        EXPECT_EQ(flvCarries(info), row.carried) << row.name;
    }
}

TEST(rtmpAudioFrames, aHeaderCutShortIsNoHeader) {
    const std::string adts = adtsHeader(371);
    frameInfo_t info;
    // Only the length argument is short here, the bytes behind it exist. The parser has to go by
    // that length: ADTS needs all 7 bytes, MP3 is content with 4.
    EXPECT_FALSE(parseFrameHeader(bytes(adts), 6, info));
    const std::string mp3 = h({0xFF, 0xFB, 0x90, 0x00});
    EXPECT_FALSE(parseFrameHeader(bytes(mp3), 3, info));
    EXPECT_TRUE(parseFrameHeader(bytes(mp3), 4, info));
}

TEST(rtmpAudioFrames, theAudioSpecificConfigComesFromTheADTSHeader) {
    struct row_t {
        std::string header;
        std::string config;
    };
    // The two bytes hold 5 bits of object type, 4 of frequency index, 4 of channels and 3 zero
    // bits. The object type is the ADTS profile plus one: profile 1, index 4 and 2 channels give
    // 00010 0100 0010 000, which is 12 10; profile 0 gives 00001 in front and so 0A 10.
    const std::vector<row_t> rows = {
        {adtsHeader(371), std::string("\x12\x10", 2)},          // LC, 44.1 kHz, stereo
        {adtsHeader(371, 1, 3, 1), std::string("\x11\x88", 2)}, // LC, 48 kHz, mono
        {adtsHeader(371, 1, 7, 2), std::string("\x13\x90", 2)}, // LC, 22.05 kHz (a HE core)
        {adtsHeader(371, 0, 4, 2), std::string("\x0A\x10", 2)}, // Main
    };
    for (const row_t& row : rows) {
        frameInfo_t info;
        ASSERT_TRUE(parseFrameHeader(bytes(row.header), row.header.size(), info));
        const auto config = audioSpecificConfig(info);
        EXPECT_EQ(std::string(config.begin(), config.end()), row.config);
        // The sequence header is the same config behind AF 00, where the 00 sets it apart from the
        // 01 of a raw frame.
        const auto sequence = aacSequenceHeader(info);
        EXPECT_EQ(std::string(sequence.begin(), sequence.end()),
                  std::string("\xAF\x00", 2) + row.config);
    }
}

// One call of findFrame: the bytes, what came before them, and the verdict.
struct findRow_t {
    const char* name;
    std::string data;
    std::string follows; // the frame the data follows; empty: none
    bool atEnd;
    bool frame;
    // With frame true, the bytes in front of it; with frame false, the bytes that can be dropped
    // now, while those behind them are kept for the next call.
    size_t skip;
};

TEST(rtmpAudioFrames, findsWholeFramesAmongOtherBytes) {
    const std::string a = mp3Frame128k(1);
    const std::string b = mp3Frame128k(2, true);
    const std::string x = adtsFrame(371, 3);
    const std::string y = adtsFrame(300, 4);
    // An 0xFF 0xFB 0x90 0x00 inside garbage: a header whose frame is not followed by another.
    const std::string fake = std::string("\xFF\xFB\x90\x00", 4) + payloadBytes(500, 9);
    // A frame counts once a header of the same form stands right behind it, or when it ends
    // exactly at the end of the input. A previous frame of the same form vouches for it too, so a
    // format change does not cost the last old frame. Without one, a before a 160k 48 kHz frame is
    // skipped, and so is that frame before b: 417 + 480 bytes go, and b waits for its successor. A
    // trailing 0xFF is kept, as it may be the first half of a sync. At the end of the input
    // nothing is awaited, so the 200 bytes of a cut frame are dropped.
    const std::vector<findRow_t> rows = {
        {"a frame followed by a frame", a + b, "", false, true, 0},
        {"garbage, then frames", "garbage" + a + b, "", false, true, 7},
        {"a fake header, then frames", fake + a + b, "", false, true, fake.size()},
        {"a frame whose successor has not come", a + b.substr(0, 3), "", false, false, 0},
        {"the same right behind a frame", a + b.substr(0, 3), b, false, false, 0},
        {"a frame behind one, then another form",
         a + mp3Frame(std::string("\xFF\xFB\xA4\x00", 4), 480), b, false, true, 0},
        {"the same behind no frame", a + mp3Frame(std::string("\xFF\xFB\xA4\x00", 4), 480) + b, "",
         false, false, a.size() + 480},
        {"a frame not yet whole", a.substr(0, 200), b, false, false, 0},
        {"the last frame of a file", a, "", true, true, 0},
        {"a file's last bytes that are no frame", a.substr(0, 200), "", true, false, 200},
        {"nothing but garbage", payloadBytes(3000, 5), "", false, false, 3000},
        {"garbage ending in a sync byte", payloadBytes(10, 5) + "\xFF", "", false, false, 10},
        {"an ADTS frame followed by one", x + y, "", false, true, 0},
        {"an ADTS frame followed by an MP3 frame", x + a + b, "", false, true, x.size()},
        {"an ADTS frame after MP3 waits for the next", x + y.substr(0, 3), a, false, false, 0},
        {"and is taken with it", x + y, a, false, true, 0},
    };
    for (const findRow_t& row : rows) {
        frameInfo_t previous;
        if (!row.follows.empty()) {
            ASSERT_TRUE(parseFrameHeader(bytes(row.follows), row.follows.size(), previous));
        }
        // A null pointer says that no frame came before; passing the untouched previous instead
        // would not mean the same.
        const found_t found = findFrame(bytes(row.data), row.data.size(),
                                        row.follows.empty() ? nullptr : &previous, row.atEnd);
        EXPECT_EQ(found.frame, row.frame) << row.name;
        EXPECT_EQ(found.skip, row.skip) << row.name;
        if (found.frame) {
            frameInfo_t first;
            // Parsed again at the skipped position, to make sure that found.info describes the
            // frame found and not a header rejected on the way.
            parseFrameHeader(bytes(row.data) + found.skip, row.data.size() - found.skip, first);
            EXPECT_EQ(found.info.frameBytes, first.frameBytes) << row.name;
        }
    }
}

TEST(rtmpAudioFrames, theClockCountsTheAudioAcrossARateChange) {
    audioClock clock;
    EXPECT_EQ(clock.milliseconds(), 0u);
    for (int i = 0; i < 100; ++i) {
        clock.add(1152, 44100);
    }
    // 115200 / 44100 is 2.61224 s, rounded down to 2612 ms.
    EXPECT_EQ(clock.milliseconds(), 2612u) << "115200 samples at 44.1 kHz";
    for (int i = 0; i < 10; ++i) {
        clock.add(1024, 48000);
    }
    // 10240 samples at 48 kHz are 213.3 ms. Counting all samples at the new rate instead would
    // also change the time already passed, and timestamps would jump.
    EXPECT_EQ(clock.milliseconds(), 2612u + 213u) << "the new rate goes on from there";
    audioClock aac;
    // 44100 frames of 1024 samples last exactly 1024 s. A clock that rounded each frame down to 23
    // ms would show 1014300, almost 10 s too little.
    for (int i = 0; i < 44100; ++i) {
        aac.add(1024, 44100);
    }
    EXPECT_EQ(aac.milliseconds(), 1024000u) << "no drift: 1024 s of frames of 23.2 ms";
}

} // namespace
