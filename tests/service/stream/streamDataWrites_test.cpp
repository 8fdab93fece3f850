// Stream writes: raw audio and Quillon frames landing once in the ring and read back as the v1
// and the Quillon listeners read them (the Quillon ones through their framer), pending metadata
// laid in ahead of the next audio, start entries, frame checks, the 2^32 wrap, lapped readers and
// the rate the source delivers.
#include "support/streamTestHelpers.h"

#include "support/fakeDeliveryClock.h"
#include "support/logCapture.h"

#include <chrono>
#include <vector>

namespace {

using namespace streamtest;

class streamWrites : public streamFixture {
protected:
    // Everything a ring holds from position 0 (the ring must not have wrapped).
    static bytes ringFromZero(streamData* s, ringKind kind) {
        // Reads through a fresh reader, so the Quillon rings come out as their listeners get them
        // and repeated calls do not disturb one another. The position is set to 0 because a new
        // reader otherwise picks its own start, which may lie further on.
        testReader reader(s, kind);
        reader.setPosition(0);
        reader.drain();
        return reader.received();
    }
};

TEST_F(streamWrites, v1ReadBecomesOneRawWriteAndThreeMessages) {
    set("fixedbuffersize", "65536"); // a quarter is 16384 bytes
    streamData* s = createV1(41, mpegHeaders());
    // Two quarters of the ring. A message may fill one quarter including 7 bytes of framing, so it
    // carries 16377 bytes; two of them take 32754, and the remaining 14 bytes make a third message
    // of 21.
    bytes const audio = patternFrom(0, 32768);
    s->writeKx1Data(audio.data(), audio.size());

    EXPECT_EQ(ringFromZero(s, ringKind::kx1), audio);
    EXPECT_EQ(s->getKx1StartPosition(), 0u); // one start entry

    for (ringKind kind : {ringKind::kx2, ringKind::kx21}) {
        bytes const run = ringFromZero(s, kind);
        EXPECT_EQ(run.size(), 16384u + 16384u + 21u);
        std::vector<frame_t> const frames = splitFrames(run);
        // Fatal, since the next lines index three frames.
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].payload.size(), 16377u);
        EXPECT_EQ(frames[1].payload.size(), 16377u);
        EXPECT_EQ(frames[2].payload.size(), 14u);
        bytes joined;
        for (frame_t const& f : frames) {
            EXPECT_EQ(f.type, 0x7000);
            // Joining the payloads in order shows that the split neither loses, repeats nor
            // reorders audio between messages.
            joined.insert(joined.end(), f.payload.begin(), f.payload.end());
        }
        EXPECT_EQ(joined, audio);
    }
    // a new Quillon listener begins where the write began, on its first message
    testReader newListener(s, ringKind::kx21);
    // No position is set here, unlike in ringFromZero: the reader uses the start it chose itself,
    // and receiving the full 32789 bytes proves that this start was 0.
    newListener.drain();
    EXPECT_EQ(newListener.received().size(), 16384u + 16384u + 21u);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, pendingMetadataLandsJustBeforeNextAudioWithoutStartEntry) {
    streamData* s = createV1(42, mpegHeaders());
    s->addKx1MetadataAtCurrentPosition("First");
    s->addKx1MetadataAtCurrentPosition("Second"); // replaces the pending messages
    bytes const audio = patternFrom(0, 100);
    s->writeKx1Data(audio.data(), audio.size());

    // The stream's own metadata bytes serve as the expected prefix of each Quillon ring. They must
    // not be empty, or the prefix comparisons below would pass without comparing anything.
    bytes const expected2 = s->getKx2Metadata(0);
    bytes const expected21 = s->getKx21Metadata(0);
    ASSERT_FALSE(expected2.empty());
    bytes const run2 = ringFromZero(s, ringKind::kx2);
    bytes const run21 = ringFromZero(s, ringKind::kx21);
    EXPECT_EQ(bytes(run2.begin(), run2.begin() + expected2.size()), expected2);
    EXPECT_EQ(bytes(run21.begin(), run21.begin() + expected21.size()), expected21);

    std::vector<frame_t> const frames = splitFrames(run2);
    ASSERT_EQ(frames.size(), 2u); // one metadata piece, one audio message
    EXPECT_EQ(frames[0].type, 0x3901);
    EXPECT_EQ(frames[1].type, 0x7000);
    // The same title is carried under a different message type for each Quillon version: 0x3901
    // for 2.0 and 0x3902 here for 2.1.
    EXPECT_EQ(splitFrames(run21)[0].type, 0x3902);
    // a new listener starts at the audio, never inside the metadata
    testReader newListener(s, ringKind::kx2);
    newListener.drain();
    EXPECT_EQ(newListener.received(), bytes(run2.begin() + expected2.size(), run2.end()));

    // the kx1 ring carries only the audio
    EXPECT_EQ(ringFromZero(s, ringKind::kx1), audio);

    // nothing is pending any more
    s->writeKx1Data(audio.data(), audio.size());
    // The ring grows by 100 bytes of audio and 7 of framing. Metadata sent a second time would
    // make it grow by more.
    EXPECT_EQ(ringFromZero(s, ringKind::kx2).size(), run2.size() + 107u);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, quillonFrameLandsWholeInKx2AndPayloadInKx1) {
    streamData* s = createQuil(43, quilConfig());
    bytes const payload = patternFrom(0, 500);
    bytes const audio = frame(0x8003, payload);
    s->writeQuilData(audio);
    // The v1 ring gets the 500 payload bytes without the framing, while both Quillon rings get the
    // frame unchanged.
    EXPECT_EQ(ringFromZero(s, ringKind::kx1), payload);
    EXPECT_EQ(s->getKx1WritePosition(), 500u); // the lock-free position follows the payload
    EXPECT_EQ(ringFromZero(s, ringKind::kx2), audio);
    EXPECT_EQ(ringFromZero(s, ringKind::kx21), audio);

    bytes const passThru = frame(0x5001, {1, 2, 3});
    s->writeQuilPassThruData(passThru);
    // A pass-through frame is for Quillon listeners alone, so the v1 ring must read the same as
    // before it.
    EXPECT_EQ(ringFromZero(s, ringKind::kx1), payload);
    bytes both = audio;
    both.insert(both.end(), passThru.begin(), passThru.end());
    EXPECT_EQ(ringFromZero(s, ringKind::kx2), both);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, emptyPayloadFrameSkipsKx1Only) {
    streamData* s = createQuil(44, quilConfig());
    bytes const empty = frame(0x8003, {});
    s->writeQuilData(empty);
    // The frame is valid and goes whole to the Quillon listeners, but it has no payload to add to
    // the v1 ring, whose position stays at 0.
    EXPECT_EQ(s->getKx1RingBuffer().pos, 0u);
    EXPECT_EQ(ringFromZero(s, ringKind::kx2), empty);
    EXPECT_EQ(ringFromZero(s, ringKind::kx21), empty);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, emptyVectorChangesNothingAndKeepsMetadataPending) {
    streamData* s = createQuil(45, quilConfig());
    s->addKx1MetadataAtCurrentPosition("Title");
    // An empty vector is no frame at all, unlike a frame with an empty payload. It must not count
    // as the next audio and use up the pending title.
    s->writeQuilData({});
    s->writeQuilPassThruData({});
    EXPECT_EQ(s->getKx1RingBuffer().pos, 0u);
    EXPECT_EQ(s->quilForm().inBandCount(), 0u);

    s->writeQuilData(frame(0x8003, {9}));
    std::vector<frame_t> const frames = splitFrames(ringFromZero(s, ringKind::kx2));
    // The title and the audio frame: the metadata outlasted both empty calls and went in ahead of
    // the first real frame.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, 0x3901);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, frameWhoseLengthFieldDisagreesIsDropped) {
    kxtest::logCapture log;
    streamData* s = createQuil(46, quilConfig());
    // Four payload bytes and 7 of framing make 11; with the last one removed, 10 bytes remain
    // under a length field of 4. The long frame has 10 bytes as well, but a field of 2, and the
    // stub is shorter than the framing itself.
    bytes shortFrame = frame(0x8003, {1, 2, 3, 4});
    shortFrame.pop_back();
    bytes longFrame = frame(0x8003, {1, 2});
    longFrame.push_back(0);
    bytes const stub = {0x5A, 0x00, 0x80};
    for (bytes const& bad : {shortFrame, longFrame, stub}) {
        s->writeQuilData(bad);
        // Both ways of writing a frame must make the same check, so the bad frames go through
        // each.
        s->writeQuilPassThruData(bad);
    }
    EXPECT_EQ(s->getKx1RingBuffer().pos, 0u);
    EXPECT_EQ(s->quilForm().inBandCount(), 0u);
    streamData::streamSourceLost(s);
    log.stop();
    size_t errors = 0;
    for (auto const& line : log.lines()) {
        if (line.type == 'E' &&
            line.text.find("Could not write frame of 10 bytes with a payload "
                           "length field of 4 to stream 46") != std::string::npos) {
            ++errors;
        }
    }
    // The text looked for names a length field of 4, which fits the shortened frame alone. It was
    // offered once to each write method, hence two lines.
    EXPECT_EQ(errors, 2u);
}

TEST_F(streamWrites, writesAcrossTheWrapKeepEveryByte) {
    set("fixedbuffersize", "4096");
    streamData* s = createV1(47, mpegHeaders());
    // The seed lies 1001 bytes below 2^32, so the fourth write of 300 bytes is the one that
    // crosses the wrap.
    uint32_t const seed = 0xFFFFFFFFu - 1000;
    s->seedRingPositionsForTesting(seed);
    testReader reader(s, ringKind::kx1);
    EXPECT_EQ(reader.position(), seed) << "no start entry yet: the write position";
    EXPECT_EQ(s->getKx1WritePosition(), seed);

    uint64_t written = 0;
    for (int i = 0; i < 10; ++i) {
        bytes const chunk = patternFrom(seed + written, 300);
        s->writeKx1Data(chunk.data(), chunk.size());
        written += chunk.size();
        // Draining after each write takes the reader across the wrap in step with the writer.
        reader.drain();
    }
    EXPECT_EQ(reader.laps(), 0);
    EXPECT_EQ(reader.received(), patternFrom(seed, 3000));
    EXPECT_EQ(reader.position(), static_cast<uint32_t>(seed + 3000));
    // 3000 bytes from the seed end at 3000 - 1001 = 1999, just under the limit. Without the wrap
    // the position would be far above it.
    EXPECT_LT(s->getKx1RingBuffer().pos, 2000u); // wrapped
    EXPECT_EQ(s->getKx1WritePosition(), s->getKx1RingBuffer().pos);

    // start positions are chosen by distance on both sides of the wrap: entries 300 apart,
    // the quarter (1024 bytes) covers three of them behind the newest
    uint32_t const newest = static_cast<uint32_t>(seed + 2700);
    // The newest entry is the start of the tenth write, at seed + 2700. Three entries back is 900
    // bytes, within the quarter of 1024; a fourth would be 1200 and too far. The start is thus
    // seed + 1800, which is 799 after the wrap.
    EXPECT_EQ(s->getKx1StartPosition(), newest - 900);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, lappedReaderRestartsAndNeverTakesOverwrittenBytes) {
    set("fixedbuffersize", "1024");
    streamData* s = createV1(48, mpegHeaders());
    testReader reader(s, ringKind::kx1);
    uint64_t written = 0;
    // The pattern continues with the write position, so the bytes expected at a position can be
    // computed from that position alone.
    auto write = [&](size_t n) {
        bytes const chunk = patternFrom(written, n);
        s->writeKx1Data(chunk.data(), chunk.size());
        written += n;
    };
    write(100);
    reader.drain();
    EXPECT_EQ(reader.received(), patternFrom(0, 100));

    // 900 more bytes put the reader more than size - largest write (768) behind
    for (int i = 0; i < 9; ++i) {
        write(100);
    }
    // Empties the received bytes, so that the check after the turn shows what that one turn
    // delivered.
    reader.forget();
    uint32_t const before = reader.position();
    // A single turn, not a drain: it has to notice the lap, move the position and deliver nothing.
    // Bytes delivered here could come from a part of the ring that was already overwritten.
    reader.turn();
    EXPECT_EQ(reader.laps(), 1);
    EXPECT_TRUE(reader.received().empty());
    EXPECT_NE(reader.position(), before);
    uint32_t const restart = reader.position();
    reader.drain();
    EXPECT_EQ(reader.received(), patternFrom(restart, written - restart));
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, oneWriteLargerThanTheRingStartsReadersAtTheWritePosition) {
    set("fixedbuffersize", "1024");
    streamData* s = createV1(49, mpegHeaders());
    bytes const big = patternFrom(0, 5000);
    s->writeKx1Data(big.data(), big.size());
    // The write began at position 0, but the ring holds 1024 bytes, so its beginning is long
    // overwritten. A new reader starts at the end and waits for what comes next.
    EXPECT_EQ(s->getKx1StartPosition(), 5000u);
    streamData::streamSourceLost(s);
}

TEST_F(streamWrites, theBackupRateIsTheBitRateElseTheRateTheSourceDelivered) {
    streamData* announced = createV1(61, mpegHeaders("128"));
    // 128 kbit/s is 128 * 1000 / 8 = 16000 bytes per second.
    EXPECT_EQ(announced->backupByteRate(), 16000u);
    streamData::streamSourceLost(announced);

    kxtest::fakeDeliveryClock clock;
    streamData* s = createV1(62, {{"content-type", "audio/mpeg"}});
    EXPECT_EQ(s->backupByteRate(), streamData::fallbackBackupByteRate) << "nothing measured yet";
    std::vector<unsigned char> const chunk(6000, 0);
    // Time moves before the write, so the argument is the gap since the write before it.
    auto writeAfter = [&](int milliseconds) {
        clock.advance(std::chrono::milliseconds(milliseconds));
        s->writeKx1Data(chunk.data(), chunk.size());
    };
    writeAfter(0); // opens the first window
    for (int i = 0; i < 3; ++i) {
        writeAfter(500);
    }
    EXPECT_EQ(s->deliveredByteRateForTesting(), 0u) << "the window is not whole yet";
    writeAfter(500); // 24000 bytes in 2 s
    // Four writes of 6000 bytes count, not five: the write that opens a window marks its start and
    // adds nothing to it.
    EXPECT_EQ(s->backupByteRate(), 12000u);
    writeAfter(1500);
    writeAfter(1000); // a slower stretch: 12000 bytes in 2.5 s
    // The last whole window replaces the rate of the one before. After 1.5 s the window was still
    // open; the write at 2.5 s closed it with 12000 bytes. An average over both windows would give
    // 8000.
    EXPECT_EQ(s->backupByteRate(), 4800u);
    streamData::streamSourceLost(s);
}

} // namespace
