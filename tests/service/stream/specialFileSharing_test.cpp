// Intro and backup files shared between streams: one content per file and cutting, a file
// rewritten on disk read again for later streams only, uploads kept to their own stream, and
// the content freed with its last holder.
#include "support/streamTestHelpers.h"

#include "support/logCapture.h"
#include "support/tempFolder.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace {

using namespace streamtest;
using shared_bytes = streamData::specialFileData::shared_bytes;

// A source's reference on its stream, given back when the test lets go of it.
struct sourceLost {
    void operator()(streamData* s) const { streamData::streamSourceLost(s); }
};
using heldStream = std::unique_ptr<streamData, sourceLost>;

std::string recordIdentity(streamData::specialFileData const& record) {
    return std::to_string(static_cast<int32_t>(reinterpret_cast<uintptr_t>(&record)));
}

class specialFileSharing : public streamFixture {
protected:
    tempFolder folder;
    std::string write(std::string const& name, std::string const& bytes) {
        std::string const path = folder / name;
        tempFolder::write(path, bytes);
        return path;
    }
    static std::string text(shared_bytes const& b) { return std::string(b->begin(), b->end()); }
};

// How the second of two streams names its backup file, and whether it shares the first's.
struct sharingCase {
    char const* name;
    char const* secondTemplate; // in the test folder; the first stream's is "backup.mp3"
    char const* secondFile;     // what the template names for the second stream
    char const* secondBitrate;
    int secondQuilPayload; // 0: a v1 stream
    bool shared;
};

class backupSharing : public specialFileSharing,
                      public ::testing::WithParamInterface<sharingCase> {};

TEST_P(backupSharing, followsTheFileAndItsCutting) {
    sharingCase const& c = GetParam();
    std::string const bytes(2500, 'b');
    write("backup.mp3", bytes);
    write("backup64.mp3", std::string(2500, '6'));
    ASSERT_EQ(symlink((folder / "backup.mp3").c_str(), (folder / "link.mp3").c_str()), 0);
    globalConfig.assign_stream_backupFile(41, folder / "backup.mp3");
    globalConfig.assign_stream_backupFile(42, folder / c.secondTemplate);

    kxtest::logCapture log;
    heldStream first(createV1(41, mpegHeaders("128")));
    heldStream second(c.secondQuilPayload == 0 ? createV1(42, mpegHeaders(c.secondBitrate))
                                               : createQuil(42, quilConfig(c.secondQuilPayload)));
    streamData::specialFileData const& a = first->getBackupFile();
    streamData::specialFileData const& b = second->getBackupFile();
    EXPECT_EQ(a.kx1Data().get() == b.kx1Data().get(), c.shared);
    EXPECT_EQ(a.kx2Data().get() == b.kx2Data().get(), c.shared);
    EXPECT_EQ(text(a.kx1Data()), bytes);

    // Each stream's load is logged as its own, shared or not.
    EXPECT_TRUE(log.waitForLine('I', recordIdentity(a) + " loadFromFilebackup file " +
                                         folder / "backup.mp3" + " loaded. 2500 bytes."));
    EXPECT_TRUE(log.waitForLine('I', recordIdentity(b) + " loadFromFilebackup file " +
                                         folder / c.secondFile + " loaded. 2500 bytes."));

    // Whatever is shared, each stream's messages are cut for its own payload size.
    unsigned long const payload = c.secondQuilPayload == 0 ? 16377 : c.secondQuilPayload;
    std::vector<frame_t> const frames = splitFrames(*b.kx2Data());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].payload.size(), std::min<unsigned long>(payload, 2500));
}

INSTANTIATE_TEST_SUITE_P(
    table, backupSharing,
    ::testing::Values(
        sharingCase{"sameName", "backup.mp3", "backup.mp3", "128", 0, true},
        sharingCase{"otherNameOfTheSameFile", "link.mp3", "link.mp3", "128", 0, true},
        sharingCase{"percentDNamesAnotherFile", "backup%d.mp3", "backup64.mp3", "64", 0, false},
        sharingCase{"otherPayloadSize", "backup.mp3", "backup.mp3", "128", 1000, false}),
    [](::testing::TestParamInfo<sharingCase> const& info) { return info.param.name; });

TEST_F(specialFileSharing, fileRewrittenInPlaceReachesOnlyLaterStreams) {
    std::string const path = write("intro.mp3", "old intro");
    set("introfile", path);
    heldStream before(createV1(41, mpegHeaders()));

    // The same size and, quite possibly, the same modification time: only the bytes differ.
    write("intro.mp3", "new intro");
    heldStream after(createV1(42, mpegHeaders()));
    heldStream later(createV1(43, mpegHeaders()));

    EXPECT_EQ(text(before->getIntroFile().kx1Data()), "old intro");
    EXPECT_EQ(text(after->getIntroFile().kx1Data()), "new intro");
    EXPECT_EQ(after->getIntroFile().kx1Data().get(), later->getIntroFile().kx1Data().get());
    std::vector<frame_t> const frames = splitFrames(*before->getIntroFile().kx2Data());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "old intro");
}

TEST_F(specialFileSharing, uploadReplacesOnlyItsOwnStreamsFile) {
    set("backupfile", write("backup.mp3", "from disk"));
    heldStream uploading(createV1(41, mpegHeaders()));
    heldStream other(createV1(42, mpegHeaders()));

    uploading->getBackupFile().replaceData({'u', 'p'}, 16377, 0x7000);
    heldStream later(createV1(43, mpegHeaders()));

    EXPECT_EQ(text(uploading->getBackupFile().kx1Data()), "up");
    EXPECT_EQ(splitFrames(*uploading->getBackupFile().kx2Data()).size(), 1u);
    EXPECT_EQ(text(other->getBackupFile().kx1Data()), "from disk");
    EXPECT_EQ(later->getBackupFile().kx1Data().get(), other->getBackupFile().kx1Data().get());
}

TEST_F(specialFileSharing, contentLivesUntilItsLastStreamAndListenerLetGo) {
    set("backupfile", write("backup.mp3", "backup bytes"));
    heldStream first(createV1(41, mpegHeaders()));
    heldStream second(createV1(42, mpegHeaders()));
    std::weak_ptr<std::vector<unsigned char> const> const raw = first->getBackupFile().kx1Data();
    shared_bytes listenerCopy = second->getBackupFile().kx2Data(); // a Quillon listener's form

    first.reset();
    EXPECT_FALSE(raw.expired());
    second.reset();
    EXPECT_FALSE(raw.expired()) << "a listener still sends the file";

    // A stream built meanwhile shares what the listener holds.
    heldStream third(createV1(43, mpegHeaders()));
    EXPECT_EQ(third->getBackupFile().kx1Data(), raw.lock());
    third.reset();
    listenerCopy.reset();
    EXPECT_TRUE(raw.expired());
}

} // namespace
