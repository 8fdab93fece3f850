// The configuration side of the reload, on temporary files: the per-stream log lines and
// masks, streams added and removed by the map sizes, the fallback rule, refused empty
// passwords, list files reloaded or cleared, and an unreadable file that changes nothing.
#include "config/configReload.h"

#include "configTestSupport.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

// Records what the reload told the administration.
struct recordingObserver : configReloadObserver {
    void passwordChanged() override { ++passwordChanges; }
    // The count is taken before the new streams go in: adding stream 3 to two live ones records 2.
    void streamsAdding(size_t liveCount) override { addingTo.push_back(liveCount); }
    // A later report for the same stream replaces the earlier one, so after several reloads the
    // map shows the latest mask of each stream. Entries stay until a test clears them or replaces
    // the observer.
    void streamUpdated(config::streamConfig const& fresh, unsigned long mask) override {
        masks[fresh.ID] = mask;
    }
    void streamRemoving(config::streamConfig const& live) override { removed.push_back(live.ID); }
    void requireStreamConfigsChanged(bool value) override { required.push_back(value); }

    int passwordChanges = 0;
    std::vector<size_t> addingTo;
    std::map<unsigned long, unsigned long> masks;
    std::vector<unsigned long> removed;
    std::vector<bool> required;
};

// Both server-wide passwords are set and differ, so a stream without its own has values to fall
// back to, and a check can tell which of the two it got.
const std::string base = "password=srcpass\n"
                         "adminpassword=adminpass\n";

// For id 1 this gives streamid_1=1, streamauthhash_1=hash1 and streampassword_1=pass1. There is no
// admin password, so the stream takes the server-wide one unless extra sets it. The text in extra
// must bring its own line ends.
std::string stream(unsigned long id, const std::string& extra = std::string()) {
    const std::string n = std::to_string(id);
    return "streamid_" + n + "=" + n + "\nstreamauthhash_" + n + "=hash" + n + "\nstreampassword_" +
           n + "=pass" + n + "\n" + extra;
}

class configReloadTest : public ::testing::Test {
protected:
    // The configuration and both lists belong to the whole process. They are reset before each
    // test as well as after it, so that nothing left by a test outside this fixture counts as
    // live.
    void SetUp() override {
        globalConfig.clearAll();
        banList::resetForTesting();
        ripList::resetForTesting();
    }
    void TearDown() override {
        globalConfig.clearAll();
        banList::resetForTesting();
        ripList::resetForTesting();
    }
    // The live configuration as the server started with it.
    void start(const std::string& text) {
        tempFolder::write(path, text);
        // The load also stores the path, and the reload reads its file from there, since it is
        // handed only the configuration. A failure here ends this helper, not the test that called
        // it.
        ASSERT_TRUE(globalConfig.load(path));
    }
    // Rewrites the file and reloads it; the log lines of the reload.
    std::vector<std::string> reload(const std::string& text, bool expected = true) {
        tempFolder::write(path, text);
        // The capture starts after the file is written and covers the reload alone.
        logCapture log;
        // This helper returns a value, so it cannot use a fatal assertion; after a failure the
        // lines are still returned for the caller's checks.
        EXPECT_EQ(reloadStreamConfigs(globalConfig, &observer), expected);
        return log.lines();
    }
    // The ids come in ascending order from the map, so the tests can compare them with sorted
    // lists.
    static std::vector<unsigned long> liveIds() {
        std::vector<unsigned long> ids;
        for (const auto& entry : globalConfig.getStreamConfigs()) {
            ids.push_back(entry.first);
        }
        return ids;
    }
    // The whole line must match, including its level letter, so an error logged as information
    // would not be found.
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    tempFolder folder;
    // The path is built from the folder, which therefore has to be declared first: members are
    // initialized in the order of their declaration.
    const std::string path = folder / "kx.conf";
    recordingObserver observer;
};

TEST_F(configReloadTest, unchangedFileNeedsNoUpdates) {
    const std::string text = base + stream(1) + stream(2, "streampath_2=/two\n");
    start(text);
    // A stream without changes is still reported to the observer, with a mask of 0.
    const auto lines = reload(text);
    EXPECT_TRUE(has(lines, "I [CONFIG] No updates required for stream config# 1"));
    EXPECT_TRUE(has(lines, "I [CONFIG] No updates required for stream config# 2"));
    // Every stream of both files is reported, so a forced reload can act on each of them.
    EXPECT_EQ(observer.masks, (std::map<unsigned long, unsigned long>{{1, 0}, {2, 0}}));
    EXPECT_EQ(observer.passwordChanges, 0);
    EXPECT_TRUE(observer.removed.empty());
}

// Values compared after the fallback on both sides: a stream that takes the server-wide
// password (and every other server-wide value) compares equal, at every reload.
TEST_F(configReloadTest, streamWithoutOwnValuesNeedsNoUpdatesAtAnyReload) {
    const std::string text = base + "streamid_1=1\nstreamauthhash_1=hash1\n";
    start(text);
    // Several reloads are needed here: a fallback value copied into the stream by one reload would
    // show up as a difference only in the next.
    for (int i = 0; i < 3; ++i) {
        const auto lines = reload(text);
        // This line proves that the stream was compared. The mask check below cannot, because
        // reading a missing key from the map also gives 0.
        EXPECT_TRUE(has(lines, "I [CONFIG] No updates required for stream config# 1")) << i;
        EXPECT_EQ(observer.masks[1], 0u) << i;
    }
    EXPECT_FALSE(globalConfig.read_stream_password(1)) << "nothing was copied into the stream";
    EXPECT_TRUE(observer.addingTo.empty()) << "nothing was added";
}

// An override taken out of the file changes the stream once, to the value that then counts
// for it; the reloads after that find nothing to change.
TEST_F(configReloadTest, removedOverrideChangesTheStreamOnce) {
    // Each row sets one option for stream 1 and names the bit expected when a reload no longer
    // finds it. The bit stands for a change in the value that counts, not in the text of the file,
    // so the last three rows expect 0.
    const struct {
        const char* line;
        unsigned long bit;
    } rows[] = {
        {"streampassword_1=own", 0x10},
        {"streamadminpassword_1=ownadmin", 0x20},
        {"streampublicserver_1=never", 0x40},
        {"streamallowrelay_1=0", 0x80},
        {"streamallowpublicrelay_1=0", 0x100},
        {"streamriponly_1=1", 0x200},
        {"streamautodumpsourcetime_1=9", 0x400},
        {"streamautodumpusers_1=1", 0x800},
        {"streamlistenertime_1=5", 0x1000},
        {"streamsonghistory_1=3", 0x2000},
        {"streamquilcipherkey_1=other", 0x4000},
        {"streamintrofile_1=intro.mp3", 0x8000},
        {"streambackupfile_1=backup.mp3", 0x10000},
        // An override equal to the server-wide value changes nothing when it goes.
        {"streamallowrelay_1=1", 0},
        {"streampublicserver_1=default", 0},
        {"streamquilcipherkey_1=", 0},
    };
    const std::string plain = base + "streamid_1=1\nstreamauthhash_1=hash1\n";
    for (const auto& row : rows) {
        // Options loaded for the previous row would otherwise stay, since a load does not clear.
        globalConfig.clearAll();
        start(plain + row.line + "\n");
        const config::streamConfig before = globalConfig.getStreamConfigs().at(1);
        for (int i = 0; i < 3; ++i) {
            // Clearing the masks keeps the value of the previous reload from standing in for this
            // one.
            observer.masks.clear();
            reload(plain);
            // Only the first reload sees the difference: streamautodumpsourcetime_1=9 gives 0x400
            // once, as the value goes from 9 to 30, and the two reloads after it give 0.
            EXPECT_EQ(observer.masks[1], i == 0 ? row.bit : 0u) << row.line << " reload " << i;
        }
        // All values are checked for every row, not only the one that was taken out, so a change
        // that touched a neighbouring option would be seen. The authhash has a line in both texts
        // and must stay as it was.
        const config::streamConfig after = globalConfig.getStreamConfigs().at(1);
        EXPECT_EQ(after.password, uniString::utf8("srcpass")) << row.line;
        EXPECT_EQ(after.adminPassword, uniString::utf8("adminpass")) << row.line;
        EXPECT_EQ(after.publicServer, globalConfig.publicServer()) << row.line;
        EXPECT_TRUE(after.allowRelay) << row.line;
        EXPECT_TRUE(after.allowPublicRelay) << row.line;
        EXPECT_EQ(globalConfig.effective_stream_ripOnly(1), globalConfig.ripOnly()) << row.line;
        EXPECT_EQ(globalConfig.getAutoDumpSourceTime(1), 30) << row.line;
        EXPECT_EQ(globalConfig.effective_stream_autoDumpUsers(1), false) << row.line;
        EXPECT_EQ(globalConfig.effective_stream_listenerTime(1), 0u) << row.line;
        EXPECT_EQ(globalConfig.effective_stream_songHistory(1), 10) << row.line;
        EXPECT_EQ(globalConfig.effective_stream_quilCipherKey(1), globalConfig.quilCipherKey())
            << row.line;
        EXPECT_EQ(globalConfig.effective_stream_introFile(1), uniString::utf8()) << row.line;
        EXPECT_EQ(globalConfig.effective_stream_backupFile(1), uniString::utf8()) << row.line;
        EXPECT_EQ(after.authHash, before.authHash) << row.line;
    }
}

TEST_F(configReloadTest, changedOptionsGiveTheirBits) {
    start(base + stream(1, "streampublicserver_1=always\nstreammaxuser_1=5\n"));
    // This changes one value, drops the public server and adds three options, so a single mask has
    // to combine five bits.
    const auto lines = reload(base + stream(1, "streammaxuser_1=7\n"
                                               "streamsonghistory_1=3\n"
                                               "streamintrofile_1=intro.mp3\n"
                                               "streamrelayurl_1=http://up.example:8000/live\n"));
    // maxuser 0x8, relay URL 0x4, public server taken out 0x40, song history 0x2000, intro
    // file 0x8000.
    const unsigned long mask = 0x8 | 0x4 | 0x40 | 0x2000 | 0x8000;
    EXPECT_EQ(observer.masks[1], mask);
    // The log gives the mask as a decimal number: 0x8 + 0x4 + 0x40 + 0x2000 + 0x8000 is 41036.
    EXPECT_TRUE(has(lines, "I [CONFIG] Updates applied to stream config# 1 [code: " +
                               std::to_string(mask) + "]"));
    EXPECT_EQ(globalConfig.native_fetch_stream_publicServer(1), globalConfig.publicServer())
        << "a value the file no longer gives falls back to the server-wide one";
    EXPECT_EQ(globalConfig.native_fetch_stream_maxUser(1), 7u);
    EXPECT_EQ(globalConfig.stream_songHistory(1), 3);
    // The server part is compared alone, without the port and the path of the URL.
    EXPECT_EQ(globalConfig.getStreamConfigs().at(1).relayURL.server(),
              uniString::utf8("up.example"));
}

TEST_F(configReloadTest, streamAddedWhenFreshMapIsNotSmaller) {
    start(base + stream(1) + stream(2));
    // Three streams in the file against two live ones: the new one is added, and the other two are
    // compared as usual.
    auto lines = reload(base + stream(1) + stream(2) + stream(3));
    EXPECT_TRUE(has(lines, "I [CONFIG] Added stream config# 3"));
    EXPECT_EQ(liveIds(), (std::vector<unsigned long>{1, 2, 3}));
    EXPECT_EQ(globalConfig.getStreamConfigs().at(3).authHash, uniString::utf8("hash3"));
    EXPECT_EQ(observer.masks.size(), 2u) << "the added stream is not compared";
    // The observer hears of the adding once, with the two streams that were live before it.
    EXPECT_EQ(observer.addingTo, (std::vector<size_t>{2}));

    // Equal sizes: 4 is added and 3, which the file lacks, is removed.
    lines = reload(base + stream(1) + stream(2) + stream(4));
    EXPECT_TRUE(has(lines, "I [CONFIG] Added stream config# 4"));
    EXPECT_TRUE(has(lines, "I [CONFIG] Removed stream config# 3"));
    EXPECT_EQ(liveIds(), (std::vector<unsigned long>{1, 2, 4}));
    // The earlier reload removed nothing, so stream 3 is the only entry.
    EXPECT_EQ(observer.removed, (std::vector<unsigned long>{3}));
}

TEST_F(configReloadTest, streamRemovedWhenFreshMapIsSmaller) {
    start(base + stream(1) + stream(2) + stream(3));
    // Two streams in the file against three live ones: the missing one is removed, and only the
    // two that remain get a mask.
    const auto lines = reload(base + stream(1) + stream(3));
    EXPECT_TRUE(has(lines, "I [CONFIG] Removed stream config# 2"));
    EXPECT_EQ(observer.removed, (std::vector<unsigned long>{2}));
    EXPECT_EQ(liveIds(), (std::vector<unsigned long>{1, 3}));
    EXPECT_EQ(observer.masks, (std::map<unsigned long, unsigned long>{{1, 0}, {3, 0}}));
}

// A stream stays while a streamid line names it, however few of its values the file sets:
// unchanged files of id-only and partly-set streams need no updates at any reload, and no
// stream is removed or added on the way.
TEST_F(configReloadTest, idOnlyAndPartlySetStreamsStayThroughUnchangedReloads) {
    // The ids column lists the streams expected to be live. In the last row they come from the
    // values: streamid_1=4 and streamid_2=7 give streams 4 and 7, not 1 and 2.
    const struct {
        const char* name;
        std::string text;
        std::vector<unsigned long> ids;
    } rows[] = {
        {"one id-only stream", base + "streamid_1=1\n", {1}},
        {"one id-only stream, own passwords",
         base + "streamid_1=1\nstreampassword_1=p1\nstreamadminpassword_1=a1\n",
         {1}},
        {"one stream with only a public server",
         base + "streamid_1=1\nstreampublicserver_1=never\n",
         {1}},
        {"several id-only streams", base + "streamid_1=1\nstreamid_2=2\nstreamid_3=3\n", {1, 2, 3}},
        {"several, each with its own password",
         base + "streamid_1=1\nstreampassword_1=p1\nstreamid_2=2\nstreampassword_2=p2\n"
                "streamadminpassword_2=a2\n",
         {1, 2}},
        {"id-only beside fully set", base + stream(1) + "streamid_2=2\n" + stream(3), {1, 2, 3}},
        {"numbered apart from their positions", base + "streamid_1=4\nstreamid_2=7\n", {4, 7}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        globalConfig.clearAll();
        start(row.text);
        for (int n = 1; n <= 3; ++n) {
            // A new observer for each reload makes the empty lists below speak for this reload
            // alone.
            observer = recordingObserver();
            const auto lines = reload(row.text);
            for (unsigned long id : row.ids) {
                EXPECT_TRUE(has(lines, "I [CONFIG] No updates required for stream config# " +
                                           std::to_string(id)))
                    << "reload " << n << ", stream " << id;
                EXPECT_EQ(observer.masks[id], 0u) << "reload " << n << ", stream " << id;
            }
            // The search covers any stream number, so a stream removed and added back within one
            // reload would show here although the final ids look right.
            for (const std::string& line : lines) {
                EXPECT_EQ(line.find("Removed stream config"), std::string::npos) << line;
                EXPECT_EQ(line.find("Added stream config"), std::string::npos) << line;
            }
            EXPECT_TRUE(observer.removed.empty()) << "reload " << n;
            EXPECT_TRUE(observer.addingTo.empty()) << "reload " << n;
            EXPECT_EQ(liveIds(), row.ids) << "reload " << n;
        }
    }
}

// Values taken out of a stream's record change it; the stream itself stays.
TEST_F(configReloadTest, streamLosingAllItsValuesButItsIdIsUpdatedNotRemoved) {
    start(base + stream(1) + stream(2));
    // The password line is kept as it was and only the authhash line is missing, so the mask holds
    // just that one bit.
    const auto lines = reload(base + stream(1) + "streamid_2=2\nstreampassword_2=pass2\n");
    EXPECT_EQ(observer.masks[2], 0x1u) << "only the authhash changed";
    EXPECT_FALSE(has(lines, "I [CONFIG] Removed stream config# 2"));
    EXPECT_EQ(liveIds(), (std::vector<unsigned long>{1, 2}));
    // The authhash has no server-wide value to fall back to and becomes empty.
    EXPECT_EQ(globalConfig.getStreamConfigs().at(2).authHash, uniString::utf8(""));
}

TEST_F(configReloadTest, recordWithIdZeroChangesNothing) {
    start(base + stream(1));
    config fresh;
    // The record keeps the id it was constructed with, and only its authhash is set. The update
    // has to return 0 and leave the live stream 1 alone.
    config::streamConfig record;
    record.authHash = "other";
    EXPECT_EQ(globalConfig.applyStreamUpdates(fresh, record), 0u);
    EXPECT_EQ(globalConfig.getStreamConfigs().at(1).authHash, uniString::utf8("hash1"));
}

TEST_F(configReloadTest, unreadableFileChangesNothing) {
    start(base + stream(1) + stream(2));
    // The file is deleted after the start. The reload() helper cannot be used here, because it
    // would write the file again.
    std::remove(path.c_str());
    logCapture log;
    EXPECT_FALSE(reloadStreamConfigs(globalConfig, &observer));
    const auto lines = log.lines();
    EXPECT_TRUE(has(lines, "E [CONFIG] Could not reload the stream configs: `" + path +
                               "' cannot be read. Nothing was changed."));
    EXPECT_EQ(liveIds(), (std::vector<unsigned long>{1, 2}));
    EXPECT_EQ(globalConfig.password(), uniString::utf8("srcpass"));
    // The reload stops before any stream is compared, so the observer receives no mask.
    EXPECT_TRUE(observer.masks.empty());
}

TEST_F(configReloadTest, emptyPasswordsAreRefused) {
    start(base + stream(1, "streamadminpassword_1=own\n"));
    // Two passwords are emptied at once: the server-wide source password and the admin password of
    // stream 1. Each refusal gets its own line, naming the place it applies to, and the reload as
    // a whole still succeeds.
    auto lines =
        reload("password=\nadminpassword=adminpass\n" + stream(1, "streamadminpassword_1=\n"));
    EXPECT_TRUE(has(lines, "E [CONFIG] 'password' cannot be set to empty. Not applying this "
                           "change to the server-wide config"));
    EXPECT_EQ(globalConfig.password(), uniString::utf8("srcpass"));
    EXPECT_TRUE(has(lines, "E [CONFIG] 'adminpassword' cannot be set to empty. Not applying "
                           "this change to stream config# 1"));
    EXPECT_EQ(globalConfig.native_fetch_stream_adminPassword(1), uniString::utf8("own"));
    // A refused change does not count as one: the observer hears of no new password, and the mask
    // stays 0.
    EXPECT_EQ(observer.passwordChanges, 0);
    EXPECT_EQ(observer.masks[1], 0u);

    // A stream that drops its own password falls back to the running server-wide one.
    reload("password=\nadminpassword=adminpass\nstreamid_1=1\nstreamauthhash_1=hash1\n"
           "streamadminpassword_1=own\n");
    // The file still has an empty server-wide password, but the stream falls back to the running
    // "srcpass" and not to the empty text. Going from "pass1" to "srcpass" is a real change and
    // sets the bit.
    EXPECT_EQ(observer.masks[1], 0x10u);
    EXPECT_EQ(globalConfig.native_fetch_stream_password(1), uniString::utf8("srcpass"));
}

TEST_F(configReloadTest, streamPasswordIsNotEmptiedWithoutAServerWideOne) {
    // There is no server-wide source password at all, so stream 1 has nothing to fall back to once
    // its own line is gone.
    const std::string start1 = "adminpassword=adminpass\n" + stream(1);
    start(start1);
    const auto lines = reload("adminpassword=adminpass\nstreamid_1=1\nstreamauthhash_1=hash1\n");
    EXPECT_TRUE(has(lines, "E [CONFIG] 'password' cannot be set to empty. Not applying this "
                           "change to stream config# 1"));
    // The stream keeps "pass1", and with the refused change left out nothing differs any more.
    EXPECT_TRUE(has(lines, "I [CONFIG] No updates required for stream config# 1"));
    EXPECT_EQ(globalConfig.native_fetch_stream_password(1), uniString::utf8("pass1"));
}

TEST_F(configReloadTest, adminPasswordNoLongerGivenFallsBack) {
    start(base + stream(1, "streamadminpassword_1=own\n"));
    reload(base + stream(1));
    // The value goes from "own" to the server-wide "adminpass", which sets the admin password bit
    // and no other.
    EXPECT_EQ(observer.masks[1], 0x20u);
    EXPECT_EQ(globalConfig.getStreamConfigs().at(1).adminPassword, uniString::utf8("adminpass"));
}

TEST_F(configReloadTest, serverWidePasswordAndRequiredStreamConfigsAreTakenOver) {
    start(base + stream(1));
    reload("password=newpass\nadminpassword=other\nrequirestreamconfigs=1\n" + stream(1));
    EXPECT_EQ(globalConfig.password(), uniString::utf8("newpass"));
    EXPECT_EQ(globalConfig.adminPassword(), uniString::utf8("other"));
    EXPECT_TRUE(globalConfig.requireStreamConfigs());
    // Both passwords change in this reload, but the observer is told only once.
    EXPECT_EQ(observer.passwordChanges, 1);
    EXPECT_EQ(observer.required, (std::vector<bool>{true}));
}

// A changed server-wide option read at each use is taken; one read at start keeps its running
// value and is named as waiting for the next start. Neither line quotes the value.
TEST_F(configReloadTest, serverWideOptionsAreTakenOrNamedAsWaitingForTheNextStart) {
    // The taken column tells the two kinds apart: true for an option that changes in the running
    // server, false for one that keeps its value until the next start.
    const struct {
        const char* key;
        const char* running;
        const char* changed;
        bool taken;
    } rows[] = {
        {"maxuser", "32", "5", true},
        {"adminpassword", "adminpass", "newadmin", true},
        {"listenertime", "0", "10", true},
        {"titleformat", "", "Radio %s", true},
        {"metainterval", "8192", "16000", true},
        {"relaydebug", "0", "1", true},
        {"portbase", "8000", "9000", false},
        {"srcip", "", "127.0.0.1", false},
        {"cpucount", "0", "2", false},
        {"logfile", "/tmp/kx_serv.log", "/tmp/other.log", false},
        {"w3clog", "kx_w3c.log", "other_w3c.log", false},
        {"buffertype", "0", "1", false},
        {"ypaddr", "yp.invalid", "127.0.0.1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // The running value is written out in the file, so the reload changes exactly one option.
        // For adminpassword this repeats a line of base, and the later line counts.
        const std::string before = base + std::string(row.key) + "=" + row.running + "\n";
        start(before);
        const auto lines = reload(base + row.key + "=" + row.changed + "\n");
        const std::string next = std::string("W [CONFIG] ") + row.key +
                                 " changed in the file: takes effect at the next start";
        const std::string took =
            std::string("I [CONFIG] ") + row.key + " changed in the file: taken";
        EXPECT_EQ(has(lines, took), row.taken);
        EXPECT_EQ(has(lines, next), !row.taken);
        // The live configuration has to agree with the log: the new value after "taken", the old
        // one after "takes effect at the next start".
        EXPECT_EQ(fetchOption(globalConfig, row.key), row.taken ? row.changed : row.running);
        // A changed password such as "newadmin" must not reach the log, so no line may hold the
        // sign and the value as they stand in the file.
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(std::string("=") + row.changed), std::string::npos) << line;
        }
        // The same file again: nothing more to say.
        const auto again = reload(base + row.key + "=" + row.changed + "\n");
        // A value that was taken now equals the one in the file and is not mentioned again. One
        // that waits still differs from the running value, so every reload names it until the
        // start.
        EXPECT_EQ(has(again, took), false);
        EXPECT_EQ(has(again, next), !row.taken) << "still waiting for the start";
        // The next row has to start without the options of this one.
        globalConfig.clearAll();
    }
}

TEST_F(configReloadTest, emptyAdminPasswordIsRefusedAtReload) {
    start(base + stream(1));
    // The refused password does not fail the reload: the helper expects true here by default.
    const auto lines = reload("password=srcpass\nadminpassword=\n" + stream(1));
    EXPECT_TRUE(has(lines, "E [CONFIG] 'adminpassword' cannot be set to empty. Not applying this "
                           "change to the server-wide config"));
    EXPECT_EQ(globalConfig.adminPassword(), uniString::utf8("adminpass"));
}

// A file with a value its option does not take is refused whole: nothing changes, not even the
// lines before the bad one.
TEST_F(configReloadTest, invalidValueRefusesTheReloadAndChangesNothing) {
    start(base + "maxuser=32\n" + stream(1));
    const auto lines = reload("password=newpass\nadminpassword=adminpass\nmaxuser=5\n"
                              "portbase=99999\n" +
                                  stream(1) + stream(2),
                              false);
    EXPECT_TRUE(has(lines, "E [CONFIG] Invalid value for portbase on line 4: `99999' must be a "
                           "port number from 1 to 65534"));
    // A second line gives the number of bad values in the whole file, here 1.
    EXPECT_TRUE(has(lines, "E [CONFIG] Could not reload the stream configs: `" + path +
                               "' holds 1 value that its option does not take. Nothing was "
                               "changed."));
    EXPECT_EQ(globalConfig.password(), uniString::utf8("srcpass"));
    EXPECT_EQ(globalConfig.maxUser(), 32u);
    EXPECT_EQ(liveIds(), (std::vector<unsigned long>{1}));
    EXPECT_EQ(observer.passwordChanges, 0);
}

TEST_F(configReloadTest, listFilesAreLoadedOrClearedWithOneBit) {
    tempFolder::write(folder / "one.ban", "10.0.0.1;255;a\n");
    tempFolder::write(folder / "two.ban", "10.0.0.2;255;b\n");
    tempFolder::write(folder / "one.rip", "10.0.0.9\n");
    start(base + stream(1, "streambanfile_1=" + (folder / "one.ban") + "\n"));
    // start() reads only the configuration, so the list that the running server would already hold
    // is loaded by hand.
    ASSERT_TRUE(banList::load(folder / "one.ban", 1));
    // This entry comes from no file, so the clearing at the end is also tested on a ban added
    // while running.
    banList::add("10.0.0.3", 255, "admin", 1);

    auto lines = reload(base + stream(1, "streambanfile_1=" + (folder / "two.ban") + "\n"));
    // The file name changed from one.ban to two.ban, which sets the list file bit and loads the
    // new file.
    EXPECT_EQ(observer.masks[1], 0x20000u);
    EXPECT_TRUE(banList::find("10.0.0.2", 1));
    EXPECT_TRUE(banList::find("10.0.0.1", 1)) << "a load adds to the stream's list";
    EXPECT_EQ(globalConfig.stream_banFile(1), uniString::utf8(folder / "two.ban"));

    reload(base + stream(1, "streambanfile_1=" + (folder / "two.ban") +
                                "\nstreamripfile_1=" + (folder / "one.rip") + "\n"));
    // The ban file is the same as before, so the bit comes from the new rip file: both kinds of
    // list share it.
    EXPECT_EQ(observer.masks[1], 0x20000u);
    EXPECT_TRUE(ripList::find("10.0.0.9", 1));

    // Index 0 is the server-wide list, which must survive the clearing of stream 1.
    banList::add("10.0.0.4", 255, "", 0);
    // Neither list file is named any more, so both lists of the stream are emptied.
    reload(base + stream(1));
    std::vector<banList::ban_t> left;
    // Before this reload the stream had bans from both files and the one added by hand; an empty
    // result shows that all of them went.
    banList::get(left, 1);
    EXPECT_TRUE(left.empty()) << "every entry of the stream goes, not only the first";
    EXPECT_TRUE(banList::find("10.0.0.4", 0)) << "the server-wide list is untouched";
    EXPECT_FALSE(ripList::find("10.0.0.9", 1));
}

} // namespace
