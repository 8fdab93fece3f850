// The RTMP listener's framer: bytes in any cuts become one audio message per whole frame, read
// back with the test's own chunk reader: MP3 frames whole behind their tag byte, AAC frames
// without their ADTS header behind AF 01 after one sequence header, garbage dropped, timestamps
// of the audio's own duration on delta headers, and the pace's bound.
#include "protocols/rtmp/rtmpAudioFramer.h"

#include "audioFrameBytes.h"
#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace rtmptest;

// Drives an rtmpAudioFramer the way a network reader would: bytes are copied to tail(), announced
// with took(), and turned into chunk bytes by emit(). frameIn runs that cycle and passes the
// output to a serverReader, whose decoded messages the tests compare with the frames they built.
// The framer keeps unfinished bytes and its audio clock between calls, so one framer and one
// reader have to stay together for a whole stream. The last test calls emit() directly, because it
// is about how much a single call may send.
constexpr int csid = 8;
constexpr uint32_t msid = 1;
constexpr uint32_t timeBase = 500;

// Feeds the bytes in cuts of the given size, emitting after each; the messages that came out.
std::vector<message_t> frameIn(rtmpAudioFramer& framer, serverReader& reader,
                               const std::string& input, size_t cut, bool atEnd = false) {
    // No cut may exceed room(), as tail() is written without any other check. Emitting after each
    // cut frees that room again; were room() to stay at 0, n would be 0 and this loop would not
    // end. atEnd is passed only once the last byte is in, because before that a frame without a
    // successor must still wait.
    std::vector<unsigned char> out;
    for (size_t at = 0; at < input.size();) {
        const size_t n = std::min({cut, input.size() - at, framer.room()});
        std::copy_n(input.data() + at, n, framer.tail());
        framer.took(n);
        at += n;
        framer.emit(out, 1 << 20, atEnd && at == input.size());
    }
    framer.emit(out, 1 << 20, atEnd);
    reader.feed(std::string(out.begin(), out.end()));
    std::vector<message_t> messages = reader.all();
    EXPECT_EQ(reader.error, "");
    EXPECT_EQ(reader.pending, "") << "only whole messages";
    return messages;
}

TEST(rtmpAudioFramer, sendsMP3FramesWholeBehindTheirTagByteWithTheAudiosTime) {
    std::vector<std::string> frames;
    std::string input = "leading bytes of no frame";
    for (unsigned i = 0; i < 40; ++i) {
        frames.push_back(mp3Frame128k(i, i % 3 == 0));
        input += frames.back();
    }
    // The cuts cover single bytes, pieces smaller than a frame, 417 bytes, which is one unpadded
    // frame (144 * 128000 / 44100), and several frames at once. The messages have to be the same
    // for each.
    for (size_t cut : {1u, 100u, 417u, 5000u}) {
        rtmpAudioFramer framer(csid, msid, 128, timeBase);
        serverReader reader;
        const std::vector<message_t> messages = frameIn(framer, reader, input, cut, true);
        ASSERT_EQ(messages.size(), frames.size()) << cut;
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].type, 8);
            EXPECT_EQ(messages[i].csid, csid);
            EXPECT_EQ(messages[i].msid, msid);
            EXPECT_EQ(messages[i].payload, "\x2F" + frames[i]) << cut << " frame " << i;
            // The time is computed from the total sample count and rounded down once, so rounding
            // does not add up: frame 1 is at 500 + 26 = 526 and frame 39 at 500 + 1018 = 1518.
            EXPECT_EQ(messages[i].timestamp, timeBase + i * 1152 * 1000 / 44100) << i;
            EXPECT_EQ(messages[i].typeOneHeader, i != 0) << "a delta after the first";
        }
        EXPECT_EQ(framer.audioMilliseconds(), 40u * 1152 * 1000 / 44100);
    }
}

TEST(rtmpAudioFramer, sendsTheAACSequenceHeaderThenRawFrames) {
    std::vector<std::string> frames;
    std::string input;
    for (unsigned i = 0; i < 30; ++i) {
        frames.push_back(adtsFrame(300 + i * 7, i));
        input += frames.back();
    }
    // Then the source changes its rate: a new sequence header comes before its first frame.
    const std::string other = adtsFrame(280, 99, 3, 2);
    input += other + adtsFrame(280, 100, 3, 2) + adtsFrame(280, 101, 3, 2);
    rtmpAudioFramer framer(csid, msid, 128, timeBase);
    serverReader reader;
    const std::vector<message_t> messages = frameIn(framer, reader, input, 333, true);
    // One sequence header, the 30 frames, a second sequence header for the new rate, then its 3
    // frames: 35 messages. The second header is sent once, not before each of the three.
    ASSERT_EQ(messages.size(), 1 + frames.size() + 1 + 3);
    // The explicit length of 4 keeps the zero byte, where a plain literal would end. The sequence
    // header takes no time, so it shares its timestamp with the first raw frame.
    EXPECT_EQ(messages[0].payload, std::string("\xAF\x00\x12\x10", 4));
    EXPECT_EQ(messages[0].timestamp, timeBase);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(messages[1 + i].payload, "\xAF\x01" + frames[i].substr(7)) << i;
        EXPECT_EQ(messages[1 + i].timestamp, timeBase + i * 1024 * 1000 / 44100) << i;
    }
    const message_t& second = messages[1 + frames.size()];
    EXPECT_EQ(second.payload, std::string("\xAF\x00\x11\x90", 4)) << "48 kHz stereo";
    EXPECT_EQ(messages.back().payload, "\xAF\x01" + adtsFrame(280, 101, 3, 2).substr(7));
}

TEST(rtmpAudioFramer, dropsWhatIsNoFrameAndFindsTheFramesAgain) {
    const std::string a = mp3Frame128k(1);
    const std::string b = mp3Frame128k(2);
    const std::string c = mp3Frame128k(3);
    const std::string d = mp3Frame128k(4);
    // A frame cut in its middle (a source that dropped bytes), then garbage with a false sync.
    const std::string input = a + b.substr(0, 100) + "\xFF\xFB\x90" + payloadBytes(50, 8) + c + d;
    rtmpAudioFramer framer(csid, msid, 128, 0);
    serverReader reader;
    // The header of b survives the cut, but its 417 bytes would end inside c, where no header
    // stands, so b is dropped. A header alone is not proof of a frame; the search resumes behind
    // it and reaches c.
    const std::vector<message_t> messages = frameIn(framer, reader, input, 64, true);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].payload, "\x2F" + a);
    EXPECT_EQ(messages[1].payload, "\x2F" + c);
    EXPECT_EQ(messages[2].payload, "\x2F" + d);
}

TEST(rtmpAudioFramer, aJumpDropsThePartialFrameAndTheTimeGoesOn) {
    rtmpAudioFramer framer(csid, msid, 128, 0);
    const std::string a = mp3Frame128k(1);
    const std::string b = mp3Frame128k(2);
    serverReader reader;
    // The third frame has only 300 of its 417 bytes, so it stays in the framer. Without jump() the
    // next 117 bytes would be taken as its rest, and the start of the new b would be lost with it.
    std::vector<message_t> first = frameIn(framer, reader, a + b + a.substr(0, 300), 10000);
    ASSERT_EQ(first.size(), 2u);
    framer.jump();
    std::vector<message_t> after = frameIn(framer, reader, "xx" + b + a + b, 10000);
    ASSERT_EQ(after.size(), 2u) << "the last one waits for the header behind it";
    EXPECT_EQ(after[0].payload, "\x2F" + b);
    EXPECT_EQ(after[0].timestamp, 2u * 1152 * 1000 / 44100) << "the clock is not reset";
}

TEST(rtmpAudioFramer, aPacedEmitStopsAtItsBound) {
    rtmpAudioFramer framer(csid, msid, 128, 0);
    std::string input;
    for (unsigned i = 0; i < 20; ++i) {
        input += mp3Frame128k(i);
    }
    // Copied in one go without asking room(), so the framer's buffer must hold all 20 frames, some
    // 8340 bytes.
    std::copy_n(input.data(), input.size(), framer.tail());
    framer.took(input.size());
    std::vector<unsigned char> out;
    // Frames start at 0, 26.1, 52.2 and 78.4 ms; the fifth would start at 104.5 and stays behind.
    // The bound is on a frame's start, so the clock may end past it, here at 104 ms.
    EXPECT_EQ(framer.emit(out, 1 << 20, true, 100), 4u) << "frames starting before 100 ms";
    EXPECT_EQ(framer.audioMilliseconds(), 4u * 1152 * 1000 / 44100);
    out.clear();
    // The limit is checked between messages and never cuts one: a message is about 429 bytes with
    // its chunk headers, so two make 858 and the third goes over 1000. The 13 left are 20 - 4 - 3.
    EXPECT_EQ(framer.emit(out, 1000, true), 3u) << "until the output holds 1000 bytes";
    EXPECT_EQ(framer.emit(out, 1 << 20, true), 13u);
    EXPECT_TRUE(framer.empty());
}

} // namespace
