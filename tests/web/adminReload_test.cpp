// The administration side of the configuration reload on temporary files, with streams on the
// air: which streams are disconnected (and with which lines), which keep running with new
// values, the forced reload, and an unreadable file that changes nothing.
#include "web/adminReload.h"

#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "support/logCapture.h"
#include "support/tempFolder.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using webtest::str;

namespace {

// Opens most of the configurations below with the server-wide passwords; tests that change one of
// the two write both lines themselves.
std::string const base = "password=srcpass\nadminpassword=adminpass\n";

// A stream configuration with its own passwords.
std::string streamConfig(unsigned long id, std::string const& extra = std::string()) {
    // Each value carries the stream's number, such as hash1, /s1 and pass1, so no two streams
    // share a path or a password. Further lines go to the end and must bring their own line break,
    // since another stream's text may follow.
    std::string const n = std::to_string(id);
    return "streamid_" + n + "=" + n + "\nstreamauthhash_" + n + "=hash" + n + "\nstreampath_" + n +
           "=/s" + n + "\nstreampassword_" + n + "=pass" + n + "\nstreamadminpassword_" + n +
           "=admin" + n + "\n" + extra;
}

class adminReloadTest : public webtest::webFixture {
protected:
    void SetUp() override {
        webFixture::SetUp();
        banList::resetForTesting();
        ripList::resetForTesting();
    }
    void TearDown() override {
        webFixture::TearDown();
        banList::resetForTesting();
        ripList::resetForTesting();
    }

    // Loads the first configuration directly and not through the reload, so a later reload has
    // something to compare with.
    void start(std::string const& text) {
        tempFolder::write(path, text);
        ASSERT_TRUE(globalConfig.load(path));
        globalConfig.checkPasswords(globalConfig.getStreamConfigs());
    }

    // Rewrites the file and reloads; the reload's log lines.
    std::vector<std::string> reload(std::string const& text, bool force = false,
                                    bool expected = true) {
        tempFolder::write(path, text);
        // Capturing starts after the file is written and stops before the lines are read. The
        // first and last line returned are thus the reload's own, on which the test of both ends
        // relies.
        kxtest::logCapture log;
        EXPECT_EQ(expected, adminReload::reload(force));
        log.stop();
        std::vector<std::string> lines;
        for (kxtest::logLine_t const& line : log.lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    static bool running(unsigned long id) {
        streamData* stream = streamData::accessStream(id);
        if (stream == nullptr) {
            return false;
        }
        // accessStream took a reference to the stream, which is given back here; otherwise each
        // question would hold on to the stream it asks about.
        streamData::streamClientLost(stream);
        return true;
    }

    // Compares whole lines, so a line with anything before or after the expected text does not
    // count.
    static bool has(std::vector<std::string> const& lines, std::string const& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    tempFolder folder;
    std::string const path = folder / "kx_rado2.conf";
};

} // namespace

TEST_F(adminReloadTest, unchangedFileDisconnectsNothingAndLogsBothEnds) {
    std::string const text = base + streamConfig(1) + streamConfig(2);
    start(text);
    addStream(1, {});
    addStream(2, {});
    std::vector<std::string> const lines = reload(text);
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(running(2));
    // These two lines enclose all others of the reload; only the closing one ends with a full
    // stop.
    EXPECT_EQ("[CONFIG] Starting stream config reload from `" + path + "'", lines.front());
    EXPECT_EQ("[CONFIG] Completed stream config reload from `" + path + "'.", lines.back());
    EXPECT_TRUE(has(lines, "[CONFIG] No updates required for stream config# 1"));
    EXPECT_TRUE(has(lines, "[CONFIG] No updates required for stream config# 2"));
}

TEST_F(adminReloadTest, forcedReloadDisconnectsEveryStreamConfiguredInBothFiles) {
    std::string const text = base + streamConfig(1) + streamConfig(2);
    start(text);
    addStream(1, {});
    addStream(2, {});
    // Stream 5 is on the air but in neither file, so even the forced reload passes it by.
    addStream(5, {});
    reload(text, true);
    EXPECT_FALSE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_TRUE(running(5));
    // Only the sources were cut off; both configurations are still there for them to come back to.
    EXPECT_EQ(2u, globalConfig.getStreamConfigs().size());
}

// Streams that take the server-wide passwords and values compare equal at every reload.
TEST_F(adminReloadTest, streamsWithoutValuesOfTheirOwnKeepRunningOverReloads) {
    std::string const text = base + "streamid_1=1\nstreampath_1=/s1\nstreamid_2=2\n"
                                    "streampath_2=/s2\nstreampublicserver_2=never\n";
    start(text);
    addStream(1, {});
    addStream(2, {});
    std::string const withoutOverride = base + "streamid_1=1\nstreampath_1=/s1\nstreamid_2=2\n"
                                               "streampath_2=/s2\n";
    // The line streampublicserver_2 is the only difference between the two texts, so stream 2
    // alone has a change to apply.
    std::vector<std::string> lines = reload(withoutOverride);
    EXPECT_TRUE(has(lines, "[CONFIG] Updates applied to stream config# 2 [code: 64]"));
    EXPECT_FALSE(running(2)) << "a changed public server restarts the stream";
    // The reload above disconnected stream 2, so it is put on the air again before the quiet
    // reloads.
    addStream(2, {});
    // Going round several times shows that what one reload stores compares equal at the next.
    for (int i = 0; i < 3; ++i) {
        lines = reload(withoutOverride);
        EXPECT_TRUE(has(lines, "[CONFIG] No updates required for stream config# 1")) << i;
        EXPECT_TRUE(has(lines, "[CONFIG] No updates required for stream config# 2")) << i;
        EXPECT_TRUE(running(1)) << i;
        EXPECT_TRUE(running(2)) << i;
    }
}

// Adding a stream configuration to a single-stream server disconnects nothing, as a reload that
// adds none does.
TEST_F(adminReloadTest, addingToASingleStreamConfigurationLeavesEveryStreamRunning) {
    std::string const forcing =
        "[CONFIG] Forcing stream source disconnect due to addition of stream config(s).";
    std::string const text = base + streamConfig(1);
    start(text);
    addStream(1, {});
    // Stream 4 runs without a configuration, so the test also covers a stream that neither reload
    // knows about.
    addStream(4, {});
    std::vector<std::string> lines = reload(text);
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(running(4));
    EXPECT_FALSE(has(lines, forcing));

    // The old text with one more stream at its end: stream 1 is unchanged, and the addition is the
    // only thing to act on.
    lines = reload(text + streamConfig(2));
    EXPECT_TRUE(running(1));
    EXPECT_TRUE(running(4));
    EXPECT_FALSE(has(lines, forcing));
    EXPECT_TRUE(has(lines, "[CONFIG] Added stream config# 2"));
}

TEST_F(adminReloadTest, changedPasswordDisconnectsEveryStreamOnlyWhenStreamOneRuns) {
    start(base + streamConfig(2) + streamConfig(3));
    addStream(2, {});
    // Only the server-wide source password differs. Stream 1 is not on the air, so the new value
    // is taken over and stream 2 goes on running.
    std::vector<std::string> lines =
        reload("password=newpass\nadminpassword=adminpass\n" + streamConfig(2) + streamConfig(3));
    EXPECT_EQ("newpass", str(globalConfig.password()));
    EXPECT_TRUE(running(2));

    // Stream 1 has no configuration in these files. Once it runs, the same kind of change
    // disconnects it and stream 2 too, although stream 2 has a password of its own that did not
    // change.
    addStream(1, {});
    lines = reload("password=third\nadminpassword=adminpass\n" + streamConfig(2) + streamConfig(3));
    EXPECT_EQ("third", str(globalConfig.password()));
    EXPECT_FALSE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_TRUE(has(lines, "[CONFIG] Killing all stream sources due to change of relay options."));
}

TEST_F(adminReloadTest, streamMissingFromTheSmallerFileIsDisconnectedAndRemoved) {
    start(base + streamConfig(1) + streamConfig(2) + streamConfig(3));
    addStream(1, {});
    addStream(2, {});
    addStream(3, {});
    reload(base + streamConfig(1) + streamConfig(3));
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_TRUE(running(3));
    // The configuration has to go along with the source, or stream 2 would still count as a known
    // one.
    EXPECT_EQ(0u, globalConfig.getStreamConfigs().count(2));
}

// Whatever the sizes of the two files, a stream the new one lacks is disconnected and removed,
// and one it adds is added.
TEST_F(adminReloadTest, equalSizesAddTheNewStreamAndRemoveTheOneTheNewFileLacks) {
    start(base + streamConfig(1) + streamConfig(2));
    addStream(1, {});
    addStream(2, {});
    // Both files hold two streams, so their sizes give no hint of a change; only comparing the
    // numbers shows that 2 is gone and 3 is new.
    reload(base + streamConfig(1) + streamConfig(3));
    EXPECT_TRUE(running(1));
    EXPECT_FALSE(running(2));
    EXPECT_EQ(2u, globalConfig.getStreamConfigs().size());
    EXPECT_EQ(1u, globalConfig.getStreamConfigs().count(3));
}

TEST_F(adminReloadTest, newListenerLimitReachesTheRunningStreamWhileANewIntroFileReconnects) {
    start(base + streamConfig(1) + streamConfig(2));
    // Kept to compare with after the reload.
    streamData* one = addStream(1, {});
    addStream(2, {});
    reload(base + streamConfig(1, "streammaxuser_1=7\n") +
           streamConfig(2, "streamintrofile_2=intro.mp3\n"));
    ASSERT_TRUE(running(1));
    EXPECT_FALSE(running(2));
    bool connected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    // Read from the running stream and not from the configuration, so the new limit really arrived
    // there.
    EXPECT_EQ(7u, info.maxUsers);
    // The same object as before, so the stream was not ended and started again under its number.
    // This access takes a reference too, which the next line returns.
    EXPECT_EQ(one, streamData::accessStream(1));
    streamData::streamClientLost(one);
}

TEST_F(adminReloadTest, changedRelayPermissionDisconnectsOnlyARelayedStream) {
    start(base + streamConfig(1) + streamConfig(2));
    // The address makes stream 1 a relay, while stream 2 has none. Both lose the permission below,
    // so only the relay can explain why one is cut off.
    addStream(1, {}, "http://upstream.example:8000/");
    addStream(2, {});
    reload(base + streamConfig(1, "streamallowrelay_1=0\n") +
           streamConfig(2, "streamallowrelay_2=0\n"));
    EXPECT_FALSE(running(1));
    EXPECT_TRUE(running(2));
}

TEST_F(adminReloadTest, requiringStreamConfigsDisconnectsTheStreamsWithoutOne) {
    start(base + streamConfig(1) + streamConfig(4));
    // Streams 2 and 3 have no configuration, which is allowed until the reloaded file asks for
    // one. The stream entries are the same in both files, so that option is the only change.
    addStream(2, {});
    addStream(3, {});
    addStream(4, {});
    std::vector<std::string> const lines =
        reload(base + "requirestreamconfigs=1\n" + streamConfig(1) + streamConfig(4));
    EXPECT_TRUE(globalConfig.requireStreamConfigs());
    EXPECT_FALSE(running(2));
    EXPECT_FALSE(running(3));
    EXPECT_TRUE(running(4));
    EXPECT_TRUE(has(lines, "[CONFIG] Killing source for stream#2 as it is not in the known "
                           "stream config(s)."));
    EXPECT_TRUE(has(lines, "[CONFIG] Killing source for stream#3 as it is not in the known "
                           "stream config(s)."));
}

TEST_F(adminReloadTest, unreadableFileChangesNothing) {
    start(base + streamConfig(1) + streamConfig(2));
    addStream(1, {});
    // The fixture's own reload would write the file again, so this test removes it and calls the
    // reload directly.
    std::remove(path.c_str());
    kxtest::logCapture log;
    EXPECT_FALSE(adminReload::reload(false));
    log.stop();
    EXPECT_TRUE(running(1));
    EXPECT_EQ("srcpass", str(globalConfig.password()));
    EXPECT_EQ(2u, globalConfig.getStreamConfigs().size());
    // Without this line a reader of the log can tell that the reload did not go through.
    EXPECT_EQ(0u, log.count('I', "[CONFIG] Completed stream config reload from `" + path + "'."));
}

TEST_F(adminReloadTest, serverWideAdminPasswordIsTakenOver) {
    std::string const text = base + streamConfig(1);
    start(text);
    // Written out in place of base, because the administrator's password is the value that
    // changes; stream 1 keeps its own.
    reload("password=srcpass\nadminpassword=changed\n" + streamConfig(1));
    EXPECT_EQ("changed", str(globalConfig.adminPassword()));
}
