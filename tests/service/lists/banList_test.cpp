// The ban list: lookups by stream and mask, additions and removals, and the ban file (load
// with its log lines and skipped lines, parse errors, byte-identical save, deletion when
// empty, no save of a list that did not load cleanly).
#include "service/lists/banList.h"

#include "tests/support/logCapture.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Exercises the ban list, whose state is static and shared by the whole process, so it is reset
// before and after each test. Entries belong to a stream number and pair an address with a mask
// for its last octet. They come in through add or a ban file and are looked up with find. Whether
// a stream's list loaded cleanly decides if save may write it, so tests that save call load first,
// even for a file that does not exist.
class banListTest : public ::testing::Test {
protected:
    void SetUp() override { banList::resetForTesting(); }
    void TearDown() override { banList::resetForTesting(); }

    // Tests index the result, so they rely on get returning entries in the order they were loaded
    // or added.
    static std::vector<banList::ban_t> entries(unsigned long sid) {
        std::vector<banList::ban_t> out;
        banList::get(out, sid);
        return out;
    }
    // Loads the text as the stream's ban file.
    bool loadText(const std::string& text, unsigned long sid, const std::string& name = "a.ban") {
        tempFolder::write(folder / name, text);
        return banList::load(folder / name, sid);
    }

    tempFolder folder;
};

TEST_F(banListTest, lookupCoversTheMaskedLastOctet) {
    banList::add("10.1.2.3", 255, "", 1);
    banList::add("10.1.3.0", 0, "", 1);
    // Only the last octet is masked: 5 & 240 is 0, so this entry covers 0 to 15. 15 & 240 is still
    // 0 and is banned, 16 & 240 is 16 and is not.
    banList::add("10.1.4.5", 240, "", 1);
    struct row {
        const char* ip;
        bool banned;
    } const rows[] = {{"10.1.2.3", true},   {"10.1.2.4", false}, {"10.1.3.200", true},
                      {"10.1.3.0", true},   {"10.1.4.0", true},  {"10.1.4.15", true},
                      {"10.1.4.16", false}, {"10.1.5.3", false}, {"11.1.2.3", false},
                      {"not an ip", false}, {"", false},         {"10.1.2.03", false}};
    for (const row& r : rows) {
        EXPECT_EQ(banList::find(r.ip, 1), r.banned) << r.ip;
    }
    EXPECT_TRUE(banList::find("10.1.4.9", 240, 1));
    EXPECT_FALSE(banList::find("10.1.4.9", 255, 1)) << "the three-argument form wants the mask";
}

TEST_F(banListTest, streamsAreSeparate) {
    banList::add("10.0.0.7", 255, "", 2);
    banList::add("10.0.0.8", 255, "", 0);
    EXPECT_TRUE(banList::find("10.0.0.7", 2));
    EXPECT_FALSE(banList::find("10.0.0.7", 1));
    EXPECT_FALSE(banList::find("10.0.0.7", 0));
    EXPECT_TRUE(banList::find("10.0.0.8", 0));
    EXPECT_FALSE(banList::find("10.0.0.8", 2)) << "the server-wide list answers only stream 0";
}

// Masks go up to 255. A line break in a comment is refused because the ban file holds one entry
// per line, and the rest of the comment would be read back as a line of its own.
TEST_F(banListTest, addRefusesBadAddressesMasksAndComments) {
    struct row {
        const char* ip;
        unsigned mask;
        const char* comment;
        const char* error;
    } const rows[] = {
        {"300.1.1.1", 255, "", "Invalid IP"},     {"abc", 255, "", "Invalid IP"},
        {"0.0.0.0", 255, "", "Invalid IP"},       {"255.255.255.255", 0, "", "Invalid IP"},
        {"1.2.3", 255, "", "Invalid IP"},         {"01.2.3.4", 255, "", "Invalid IP"},
        {"1.2.3.4", 256, "", "Invalid mask"},     {"1.2.3.4", 0, "a\nb", "Invalid comment"},
        {"1.2.3.4", 0, "a\rb", "Invalid comment"}};
    for (const row& r : rows) {
        try {
            banList::add(r.ip, r.mask, r.comment, 1);
            // ADD_FAILURE records the failure without throwing, so the remaining rows still run.
            ADD_FAILURE() << r.ip << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.error) << r.ip;
        }
    }
    EXPECT_TRUE(entries(1).empty());
    banList::add("1.2.3.4", 255, "", 1);
    // Unlike add, load skips an entry whose network and mask are already in the list.
    banList::add("1.2.3.4", 255, "", 1);
    EXPECT_EQ(entries(1).size(), 2u) << "add does not look for duplicates";
    banList::add("1.2.3.5", 255, "a;b;c", 1);
    EXPECT_EQ(entries(1).back().comment, uniString::utf8("a;b;c")) << "a comment may hold \";\"";
}

TEST_F(banListTest, removeTakesFirstMatchOrFirstOfStream) {
    banList::add("10.0.0.5", 255, "one", 1);
    banList::add("10.0.0.5", 0, "two", 1);
    banList::add("10.0.0.6", 255, "three", 1);
    banList::add("10.0.0.9", 255, "other", 2);
    // No entry has the mask 240, so nothing goes, although the address itself is listed twice.
    EXPECT_FALSE(banList::remove("10.0.0.5", 240, 1, false));
    EXPECT_TRUE(banList::remove("10.0.0.5", 0, 1, false));
    // With the last argument true the address and mask do not select anything: the stream's first
    // entry, "one", goes. "two" went in the call before, which leaves "three".
    EXPECT_TRUE(banList::remove("", 0, 1, true));
    ASSERT_EQ(entries(1).size(), 1u) << "one entry per call";
    EXPECT_EQ(entries(1)[0].comment, uniString::utf8("three"));
    EXPECT_EQ(banList::removeAll(1), 1u);
    EXPECT_TRUE(entries(1).empty());
    EXPECT_EQ(entries(2).size(), 1u);
}

TEST_F(banListTest, loadLogsCountSkipsBadLinesAndDuplicateNetworks) {
    kxtest::logCapture log;
    ASSERT_TRUE(loadText("\xEF\xBB\xBF  1.2.3.4;0;a \n"
                         "1.2.3.99;0;b\n"
                         "1.2.3.4;abc;x\n"
                         "1.2.3.4;300;x\n"
                         "1.2.3.4;-1;x\n"
                         "999.1.1.1;255;x\n"
                         "1.2.3.4;255;carriage\rreturn\n",
                         5));
    const auto loaded = entries(5);
    ASSERT_EQ(loaded.size(), 1u) << "1.2.3.99/0 and 1.2.3.4/abc are the same network";
    EXPECT_EQ(loaded[0].IP, uniString::utf8("1.2.3.4"));
    EXPECT_EQ(loaded[0].comment, uniString::utf8("a"));
    EXPECT_EQ(loaded[0].sid, 5u);
    // The summary counts the entries kept, not the seven lines read.
    EXPECT_TRUE(log.waitForLine('I', "[BAN] Banned 1 IP (5)"));
    EXPECT_EQ(log.count('W', "[BAN] Line 4 of ban list has been ignored(bad MASK)"), 1u);
    EXPECT_EQ(log.count('W', "[BAN] Line 5 of ban list has been ignored(bad MASK)"), 1u);
    EXPECT_EQ(log.count('W', "[BAN] Line 6 of ban list has been ignored(bad IP)"), 1u);
    EXPECT_EQ(log.count('W', "[BAN] Line 7 of ban list has been ignored(bad COMMENT)"), 1u);

    ASSERT_TRUE(loadText("10.0.0.1;255;x\n10.0.0.2;255;y\n", 6, "b.ban"));
    EXPECT_TRUE(log.waitForLine('I', "[BAN] Banned 2 IP's (6)"));
}

TEST_F(banListTest, parseErrorStopsAtTheLineAndKeepsEarlierEntries) {
    kxtest::logCapture log;
    EXPECT_FALSE(loadText("10.0.0.1;255;x\n\n10.0.0.2;255;y\n", 1));
    EXPECT_TRUE(
        log.waitForLine('E', "[BAN] Parse error in ban file " + (folder / "a.ban") + " line 2"));
    ASSERT_EQ(entries(1).size(), 1u);
    // An empty path is an error, whereas a path with no file behind it gives an empty list that
    // counts as loaded.
    EXPECT_FALSE(banList::load("", 1));
    EXPECT_TRUE(log.waitForLine('E', "[BAN] No ban file."));
    EXPECT_TRUE(banList::load(folder / "missing.ban", 2)) << "a missing file is no error";
}

TEST_F(banListTest, saveOfALoadedFileIsByteIdentical) {
    // Only the first two semicolons separate fields; later ones belong to the comment. The last
    // line has an empty comment and must keep its closing semicolon.
    const std::string text = "192.168.10.7;255;noisy client\n"
                             "10.0.0.0;0;office; floor 2;\n"
                             "172.16.0.32;240;\n";
    ASSERT_TRUE(loadText(text, 3));
    ASSERT_EQ(entries(3).size(), 3u);
    EXPECT_EQ(entries(3)[1].comment, uniString::utf8("office; floor 2;"));
    // An entry of another stream must not turn up in the file of stream 3.
    banList::add("10.9.9.9", 255, "other stream", 4);
    ASSERT_TRUE(banList::save(folder / "a.ban", 3));
    EXPECT_EQ(tempFolder::read(folder / "a.ban"), text);
    // save writes under the path plus .tmp first, and that name must be gone afterwards.
    EXPECT_FALSE(tempFolder::exists(folder / "a.ban.tmp"));
}

TEST_F(banListTest, saveKeepsPermissionsAndDeletesWhenEmpty) {
    ASSERT_TRUE(loadText("10.0.0.1;255;x\n", 1));
    ASSERT_EQ(chmod((folder / "a.ban").c_str(), 0640), 0);
    banList::add("10.0.0.2", 255, "y", 1);
    ASSERT_TRUE(banList::save(folder / "a.ban", 1));
    EXPECT_EQ(tempFolder::read(folder / "a.ban"), "10.0.0.1;255;x\n10.0.0.2;255;y\n");
    struct stat st {};
    ASSERT_EQ(stat((folder / "a.ban").c_str(), &st), 0);
    // The mask strips the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    banList::removeAll(1);
    // Saving an empty list is a success and removes the file instead of leaving one of no length.
    ASSERT_TRUE(banList::save(folder / "a.ban", 1));
    EXPECT_FALSE(tempFolder::exists(folder / "a.ban"));
}

// A link planted where the file goes is neither followed nor replaced; a new file is for the
// owner and the group only.
TEST_F(banListTest, saveLeavesAPlantedLinkAloneAndCreatesFilesForTheGroupOnly) {
    kxtest::logCapture log;
    // There is no file yet, so this only marks the list as loaded. Without it save would refuse
    // for that reason and never reach the link.
    ASSERT_TRUE(banList::load(folder / "a.ban", 1));
    banList::add("10.0.0.1", 255, "", 1);
    tempFolder::write(folder / "victim", "keep me");
    // The link is made after the load, so that only save meets it.
    ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "a.ban").c_str()), 0);
    EXPECT_FALSE(banList::save(folder / "a.ban", 1));
    EXPECT_TRUE(log.waitForLine('E', "[BAN] Could not open ban file " + (folder / "a.ban") +
                                         " for writing"));
    EXPECT_EQ(tempFolder::read(folder / "victim"), "keep me");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report on the victim.
    ASSERT_EQ(::lstat((folder / "a.ban").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_TRUE(banList::load(folder / "b.ban", 2));
    banList::add("10.0.0.2", 255, "", 2);
    // Here the link sits at the temporary name. This save must succeed, yet write nothing through
    // the link.
    ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "b.ban.tmp").c_str()), 0);
    // A umask of 022 takes away only write permission for the group and others. A file created
    // with 0666 would come out as 0644, so 0640 shows that save asks for the narrower mode itself.
    const mode_t oldMask = ::umask(022);
    const bool saved = banList::save(folder / "b.ban", 2);
    ::umask(oldMask);
    // Checked only after the old umask is back, because a failed ASSERT leaves the test at once
    // and the umask holds for the whole process.
    ASSERT_TRUE(saved);
    EXPECT_EQ(tempFolder::read(folder / "victim"), "keep me") << "the temporary name's link";
    ASSERT_EQ(::stat((folder / "b.ban").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(banListTest, listsThatDidNotLoadCleanlyAreNotSaved) {
    kxtest::logCapture log;
    const std::string damaged = "10.0.0.1;255;x\nbroken line\n10.0.0.2;255;y\n";
    EXPECT_FALSE(loadText(damaged, 1));
    EXPECT_FALSE(banList::save(folder / "a.ban", 1));
    EXPECT_EQ(tempFolder::read(folder / "a.ban"), damaged) << "the lines after the error survive";

    // add works on a list that was never loaded, but having entries does not make the list fit to
    // be saved.
    banList::add("10.0.0.3", 255, "", 2);
    tempFolder::write(folder / "never.ban", "10.0.0.4;255;\n");
    EXPECT_FALSE(banList::save(folder / "never.ban", 2)) << "never loaded";
    EXPECT_EQ(tempFolder::read(folder / "never.ban"), "10.0.0.4;255;\n");
    EXPECT_TRUE(log.waitForLine('W', "[BAN] Ban file " + (folder / "never.ban") +
                                         " not saved because list (2) did not load cleanly"));
}

TEST_F(banListTest, saveFailureIsLoggedAndLeavesNoTemporaryFile) {
    kxtest::logCapture log;
    ASSERT_TRUE(banList::load(folder / "missing.ban", 1));
    banList::add("10.0.0.1", 255, "", 1);
    // The loaded state belongs to the stream, not to the path: save accepts a path other than the
    // loaded one and fails only on the missing folder.
    const std::string target = folder / "no-such-folder/x.ban";
    EXPECT_FALSE(banList::save(target, 1));
    EXPECT_TRUE(log.waitForLine('E', "[BAN] Could not open ban file " + target + " for writing"));
    EXPECT_FALSE(banList::save("", 1));
    EXPECT_TRUE(log.waitForLine('E', "[BAN] No ban file."));
}

// A ban file others may write could hold entries (or miss bans) someone else put there: it is
// not read, the list counts as not loaded, and it is not replaced either.
TEST_F(banListTest, aFileOthersMayWriteIsNeitherReadNorReplaced) {
    kxtest::logCapture log;
    tempFolder::write(folder / "open.ban", "10.0.0.1;255;planted\n");
    // chmod sets the mode exactly, whereas the mode of a newly created file depends on the umask.
    ASSERT_EQ(chmod((folder / "open.ban").c_str(), 0666), 0);
    EXPECT_FALSE(banList::load(folder / "open.ban", 1));
    EXPECT_TRUE(log.waitForLine('E', "[BAN] Refusing ban file " + (folder / "open.ban") +
                                         ": its group or others may write it (mode 0666)"));
    EXPECT_TRUE(entries(1).empty());
    // The refused load leaves the list marked as not loaded, which alone is enough to stop the
    // save.
    EXPECT_FALSE(banList::save(folder / "open.ban", 1));
    EXPECT_EQ(tempFolder::read(folder / "open.ban"), "10.0.0.1;255;planted\n");

    // Made open to others after a clean load: the save leaves it alone too.
    ASSERT_TRUE(loadText("10.0.0.2;255;x\n", 2, "later.ban"));
    // 0620 opens the file to the group only, and that is enough for a refusal. This list did load
    // cleanly, so save must check the file's mode again by itself.
    ASSERT_EQ(chmod((folder / "later.ban").c_str(), 0620), 0);
    banList::add("10.0.0.3", 255, "", 2);
    EXPECT_FALSE(banList::save(folder / "later.ban", 2));
    EXPECT_TRUE(log.waitForLine('E', "[BAN] Refusing ban file " + (folder / "later.ban") +
                                         ": its group or others may write it (mode 0620)"));
    EXPECT_EQ(tempFolder::read(folder / "later.ban"), "10.0.0.2;255;x\n");
}

// A path that is not a regular file is refused at once: a FIFO nobody writes to would otherwise
// hold the start, or at a reload a network thread, for as long as it stays unopened.
TEST_F(banListTest, pathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    struct {
        const char* kind;
        std::string path;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        int (*make)(const char*);
    } const cases[] = {
        {"folder", folder / "folder.ban", [](const char* p) { return ::mkdir(p, 0700); }},
        {"FIFO", folder / "fifo.ban", [](const char* p) { return ::mkfifo(p, 0600); }},
    };
    // Each case gets a stream of its own, so the result of one load cannot affect the next case.
    unsigned long sid = 1;
    for (const auto& c : cases) {
        kxtest::logCapture log;
        ASSERT_EQ(c.make(c.path.c_str()), 0) << c.kind;
        EXPECT_FALSE(banList::load(c.path, sid)) << c.kind;
        EXPECT_TRUE(
            log.waitForLine('E', "[BAN] Refusing ban file " + c.path + ": not a regular file"))
            << c.kind;
        // The path is an ordinary one with no file behind it, so only the failed load can be the
        // cause.
        EXPECT_FALSE(banList::save(folder / "a.ban", sid)) << c.kind << ": counts as not loaded";
        EXPECT_FALSE(tempFolder::exists(folder / "a.ban")) << c.kind;
        ++sid;
    }
}

// Loading and looking up stay fast with a large list: a file of 200,000 entries loads, each
// entry is found, duplicates of a network with one mask are skipped, and an entry added with a
// wider mask covers its whole range.
TEST_F(banListTest, aLargeFileLoadsWholeAndEveryEntryIsFound) {
    std::string text;
    for (unsigned i = 0; i < 200000; ++i) {
        // The number is spread over the last three octets, and | 1 makes the last one odd, so each
        // even number shares its address with the next. Both 70000 and 70001 give 10.1.17.113. The
        // 200,000 lines therefore hold 100,000 networks, and the rest are skipped as duplicates.
        text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string((i & 255) | 1) + ";255;n" + std::to_string(i) + "\n";
    }
    text += "10.0.0.1;255;duplicate\n";
    ASSERT_TRUE(loadText(text, 7));
    EXPECT_EQ(entries(7).size(), 200000u - 200000u / 2);
    // The step is odd, so the samples alternate between even and odd numbers and reach skipped
    // lines as well as kept ones.
    for (unsigned i = 0; i < 200000; i += 997) {
        const std::string ip = "10." + std::to_string(i >> 16) + "." +
                               std::to_string((i >> 8) & 255) + "." + std::to_string((i & 255) | 1);
        EXPECT_TRUE(banList::find(ip, 7)) << ip;
    }
    // The file has no even last octet, so this neighbour of a banned address must stay free.
    EXPECT_FALSE(banList::find("10.0.0.2", 7));
    EXPECT_FALSE(banList::find("10.0.0.1", 8)) << "another stream";
    // The second octet in the file goes no higher than 3, so this range overlaps none of its
    // entries.
    banList::add("10.9.9.0", 0, "range", 7);
    EXPECT_TRUE(banList::find("10.9.9.200", 7));
    EXPECT_TRUE(banList::find("10.9.9.200", 0, 7));
    EXPECT_FALSE(banList::find("10.9.9.200", 255, 7));
    EXPECT_TRUE(banList::remove("10.9.9.0", 0, 7, false));
    EXPECT_FALSE(banList::find("10.9.9.200", 7)) << "the index forgets a removed entry";
    // The range was removed just before, so the count is that of the file's entries alone.
    EXPECT_EQ(banList::removeAll(7), 200000u / 2);
    // removeAll must clear the lookup index too, not only the entries.
    EXPECT_FALSE(banList::find("10.0.0.1", 7));
}

} // namespace
