// Intro and backup files: name templates, loading limits, message cutting, shared copies, and
// the ring sizes a stream sets up.
#include "support/streamTestHelpers.h"

#include "support/logCapture.h"
#include "support/tempFolder.h"

namespace {

using namespace streamtest;
using specialFileData = streamData::specialFileData;

// Later placeholders stay as they are: "a%db%d" with 64 becomes "a64b%d". A template without a
// placeholder is used unchanged.
TEST(specialFileName, firstPercentDIsReplaced) {
    EXPECT_EQ(specialFileData::_fileNameFromTemplate("intro%d.mp3", 128), "intro128.mp3");
    EXPECT_EQ(specialFileData::_fileNameFromTemplate("a%db%d", 64), "a64b%d");
    EXPECT_EQ(specialFileData::_fileNameFromTemplate("plain.mp3", 64), "plain.mp3");
}

class specialFile : public streamFixture {
protected:
    tempFolder folder;
    // Creates a file of the given size in the test's own folder and returns its full path, ready
    // for loadFromFile.
    std::string write(std::string const& name, size_t size) {
        std::string const path = folder / name;
        tempFolder::write(path, std::string(size, 'x'));
        return path;
    }
};

// The limit is inclusive: 100 bytes load and 101 are refused. One object is used for all the
// loads, so each failure is also tested against what an earlier load left behind.
TEST_F(specialFile, fileOfExactlyTheLimitLoadsOneMoreIsRejected) {
    kxtest::logCapture log;
    set("maxspecialfilesize", "100");
    specialFileData intro("intro");
    std::string const ok = write("ok.mp3", 100);
    intro.loadFromFile(ok, 128, 16377, 0x7000);
    EXPECT_EQ(intro.kx1Data()->size(), 100u);

    std::string const big = write("big.mp3", 101);
    intro.loadFromFile(big, 128, 16377, 0x7000);
    // A refused file does not leave the previous one in place. Both the raw bytes and the framed
    // copy are emptied, though ok.mp3 had just been loaded.
    EXPECT_TRUE(intro.kx1Data()->empty());
    EXPECT_TRUE(intro.kx2Data()->empty());

    std::string const empty = write("empty.mp3", 0);
    intro.loadFromFile(empty, 128, 16377, 0x7000);
    intro.loadFromFile(folder / "missing.mp3", 128, 16377, 0x7000);
    intro.loadFromFile("", 128, 16377, 0x7000); // no file, no line

    // The log lines start with the object's address cut to 32 bits and printed as a signed number,
    // so the id may be negative.
    std::string const id =
        std::to_string(static_cast<int32_t>(reinterpret_cast<uintptr_t>(&intro)));
    EXPECT_TRUE(log.waitForLine('I', id + " loadFromFileintro file " + ok + " loaded. 100 bytes."));
    EXPECT_TRUE(log.waitForLine('E', id + " loadFromFile intro " + big + " has bad size (101)."));
    EXPECT_TRUE(log.waitForLine('E', id + " loadFromFile intro " + empty + " has bad size (0)."));
    EXPECT_TRUE(log.waitForLine('E', id + " loadFromFile Could not open intro file " +
                                         folder / "missing.mp3"));
    log.stop();
    // Five loads give four lines, since the empty name is passed over silently.
    EXPECT_EQ(log.lines().size(), 4u);
}

// kx2Data holds the framed form and getKx1Data returns the raw bytes. 16377 bytes fill one frame
// of 16384; one byte more gives a second frame with a payload of 1, while the raw bytes stay
// uncut.
TEST_F(specialFile, bytesAreCutIntoFullMessagesAndOneShortOne) {
    specialFileData backup("backup");
    std::vector<unsigned char> const exact(16377, 0x11);
    backup.replaceData(exact, 16377, 0x8003);
    std::vector<frame_t> frames = splitFrames(*backup.kx2Data());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(backup.kx2Data()->size(), 16384u);
    EXPECT_EQ(frames[0].type, 0x8003);

    std::vector<unsigned char> const oneMore(16378, 0x22);
    backup.replaceData(oneMore, 16377, 0x8003);
    frames = splitFrames(*backup.kx2Data());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload.size(), 1u);
    std::vector<unsigned char> raw;
    backup.getKx1Data(raw);
    EXPECT_EQ(raw, oneMore);
}

TEST_F(specialFile, listenerCopyStaysIntactWhenReplaced) {
    specialFileData intro("intro");
    intro.replaceData(std::vector<unsigned char>(10, 1), 16377, 0x7000);
    // The shared pointer keeps the old vector alive. replaceData must install a new vector and not
    // write into this one, or a listener part way through the file would see its bytes change.
    specialFileData::shared_bytes const held = intro.kx1Data();
    intro.replaceData(std::vector<unsigned char>(20, 2), 16377, 0x7000);
    EXPECT_EQ(*held, std::vector<unsigned char>(10, 1));
    EXPECT_EQ(intro.kx1Data()->size(), 20u);
}

// With no payload allowed there is nothing to cut into frames, so the framed copy is empty while
// the raw bytes are still stored.
TEST_F(specialFile, zeroMaximumPayloadKeepsRawBytesOnly) {
    specialFileData intro("intro");
    intro.replaceData(std::vector<unsigned char>(10, 1), 0, 0x7000);
    EXPECT_EQ(intro.kx1Data()->size(), 10u);
    EXPECT_TRUE(intro.kx2Data()->empty());
}

// The stream's own intro template wins over the global one: the 5 bytes can only come from
// intro128.mp3, as no global128.mp3 is written. The backup has no template of its own here and
// falls back to the global option, filled in with the bitrate.
TEST_F(specialFile, streamLoadsPerStreamTemplateWithItsBitrate) {
    std::string const path = write("intro128.mp3", 5);
    write("backup1.mp3", 3);
    set("introfile", folder / "global%d.mp3");
    globalConfig.assign_stream_introFile(31, folder / "intro%d.mp3");
    set("backupfile", folder / "backup%d.mp3");
    streamData* s = createV1(31, mpegHeaders("128"));
    EXPECT_EQ(s->getIntroFile().kx1Data()->size(), 5u);
    EXPECT_EQ(splitFrames(*s->getIntroFile().kx2Data()).size(), 1u);
    EXPECT_TRUE(s->getBackupFile().kx1Data()->empty()); // backup128.mp3 does not exist
    streamData::streamSourceLost(s);

    // an announced bitrate below 1 names the files with 1
    streamData* low = createV1(32, mpegHeaders("-5"));
    // The announced -5 is raised to 1 before the name is built, so the 3-byte backup1.mp3 is
    // found.
    EXPECT_EQ(low->getBackupFile().kx1Data()->size(), 3u);
    streamData::streamSourceLost(low);
}

// Option values are the texts given to the configuration, and a null pointer leaves that option at
// its default. The same row type serves both ring tables.
struct ringSizeCase {
    char const* bufferType;
    char const* fixed;
    char const* hardLimit;
    char const* bitrate;
    uint32_t expected;
};

class ringSizes : public streamFixture, public ::testing::WithParamInterface<ringSizeCase> {};

TEST_P(ringSizes, followTheBufferOptions) {
    ringSizeCase const& c = GetParam();
    if (c.bufferType) {
        set("buffertype", c.bufferType);
    }
    if (c.fixed) {
        set("fixedbuffersize", c.fixed);
    }
    if (c.hardLimit) {
        set("bufferhardlimit", c.hardLimit);
    }
    streamData* s = createV1(33, mpegHeaders(c.bitrate));
    streamData::ringBuffer_t const ring = s->getKx1RingBuffer();
    EXPECT_EQ(ring.size, c.expected);
    // A mask of size - 1 wraps positions correctly only when the size is a power of two, so sizes
    // are rounded up to one.
    EXPECT_EQ(ring.mask, c.expected - 1);
    EXPECT_EQ(ring.pos, 0u);
    EXPECT_NE(ring.data, nullptr);
    // The raw ring and the one for the framed form are set up with the same size.
    EXPECT_EQ(s->quilForm().ringSize(), c.expected);
    streamData::streamSourceLost(s);
}

// Rounding turns 1048577 into 2097152 and a limit of 100000 into 131072, so a ring may end up
// above its hard limit. Fixed sizes 0 and 1 both give 2. Type 1 sizes by bitrate, and a bitrate of
// 0 falls back to 1048576. The last row asks for 2 to the power 32, which does not fit in
// uint32_t; it must meet the limit of 65536 and not wrap to 0, which would give 2.
INSTANTIATE_TEST_SUITE_P(
    table, ringSizes,
    ::testing::Values(ringSizeCase{nullptr, nullptr, nullptr, "128", 1048576},
                      ringSizeCase{nullptr, "1048577", nullptr, "128", 2097152},
                      ringSizeCase{nullptr, "0", nullptr, "128", 2},
                      ringSizeCase{nullptr, "1", nullptr, "128", 2},
                      ringSizeCase{"1", nullptr, nullptr, "128", 16384},
                      ringSizeCase{"1", nullptr, nullptr, "0", 1048576},
                      ringSizeCase{nullptr, nullptr, "100000", "128", 131072},
                      ringSizeCase{nullptr, "4294967296", "65536", "128", 65536}));

// Outside the unit tests' small rings: a ring smaller than several of the source's largest writes
// and the audio its listeners gather grows to hold them, with a warning naming the stream.
class smallRings : public streamFixture, public ::testing::WithParamInterface<ringSizeCase> {};

TEST_P(smallRings, growToHoldTheSourcesWritesWithAWarning) {
    ringSizeCase const& c = GetParam();
    // With this permission off, settings that give 16384 in the ringSizes table, such as type 1 at
    // bitrate 128, are raised to 524288.
    streamData::allowSmallRingsForTesting(false);
    set("buffertype", c.bufferType);
    if (c.fixed) {
        set("fixedbuffersize", c.fixed);
    }
    if (c.hardLimit) {
        set("bufferhardlimit", c.hardLimit);
    }
    kxtest::logCapture log;
    streamData* s = createV1(35, mpegHeaders(c.bitrate));
    EXPECT_EQ(s->getKx1RingBuffer().size, c.expected);
    EXPECT_EQ(s->quilForm().ringSize(), c.expected);
    streamData::streamSourceLost(s);
    log.stop();
    size_t warnings = 0;
    for (auto const& line : log.lines()) {
        // Other lines may be logged meanwhile, so only a warning naming this stream, 35, counts.
        // It must also state the size the ring really got.
        if (line.text.find("give stream 35 a buffer of ") != std::string::npos) {
            ++warnings;
            EXPECT_NE(line.text.find("it gets " + std::to_string(c.expected) + " bytes"),
                      std::string::npos)
                << line.text;
        }
    }
    // 524288 serves as the sign that a ring was raised, and then exactly one warning is due
    // although two rings are set up. A new row whose settings reach 524288 by themselves would
    // break this test.
    EXPECT_EQ(warnings, c.expected == 524288u ? 1u : 0u);
}

// Raising takes precedence over a fixed size of 0 and over the hard limit of 100000. In the last
// row type 1 ignores the fixed 16384: bitrate 12000 already asks for 2097152, so nothing is raised
// or warned about.
INSTANTIATE_TEST_SUITE_P(table, smallRings,
                         ::testing::Values(ringSizeCase{"1", nullptr, nullptr, "128", 524288},
                                           ringSizeCase{"1", nullptr, nullptr, "320", 524288},
                                           ringSizeCase{"0", "16384", nullptr, "128", 524288},
                                           ringSizeCase{"0", "0", nullptr, "128", 524288},
                                           ringSizeCase{"0", nullptr, "100000", "128", 524288},
                                           ringSizeCase{"0", nullptr, nullptr, "128", 1048576},
                                           ringSizeCase{"1", "16384", nullptr, "12000", 2097152}));

TEST_F(specialFile, bufferDebugLinesNameSizes) {
    kxtest::logCapture log;
    set("streamdatadebug", "1");
    set("buffertype", "1");
    streamData* s = createV1(34, mpegHeaders("128"));
    streamData::streamSourceLost(s);
    log.stop();
    std::vector<std::string> texts;
    for (auto const& line : log.lines()) {
        // The text before the method name is cut off, as it is not part of what is compared. Lines
        // from other methods are skipped.
        auto const at = line.text.find(" _setupBuffers");
        if (at != std::string::npos) {
            texts.push_back(line.text.substr(at));
        }
    }
    // Comparing whole vectors fixes the order and number of the lines: the size worked out from
    // time is passed on as a requested fixed size, then confirmed as the one used.
    EXPECT_EQ(texts, (std::vector<std::string>{" _setupBuffers Calculating buffer size from time",
                                               " _setupBuffers Requested fixed size of 16384",
                                               " _setupBuffers Using fixed buffer size of 16384"}));
}

} // namespace
