// The reserved-IP list: exact-text lookups by stream, additions and removals, and the file
// (load with its log lines and skipped lines, byte-identical save, deletion when empty, the
// texts of failed reads and saves).
#include "service/lists/ripList.h"

#include "tests/support/logCapture.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Exercises a list that is static and shared by the whole process, which is why it is reset before
// and after each test. Entries belong to a stream number, and lookups, removals and files deal
// with one stream at a time. A stream's load also decides whether save may write: without a clean
// load, save refuses and leaves the disk alone.
class ripListTest : public ::testing::Test {
protected:
    void SetUp() override { ripList::resetForTesting(); }
    void TearDown() override { ripList::resetForTesting(); }

    static std::vector<ripList::rip_t> entries(unsigned long sid) {
        std::vector<ripList::rip_t> out;
        ripList::get(out, sid);
        return out;
    }
    bool loadText(const std::string& text, unsigned long sid) {
        tempFolder::write(folder / "a.rip", text);
        return ripList::load(folder / "a.rip", sid);
    }

    tempFolder folder;
};

TEST_F(ripListTest, loadTrimsSkipsBlankAndDuplicateLinesAndLogsCount) {
    kxtest::logCapture log;
    ASSERT_TRUE(loadText("  10.0.0.5 \n\n10.0.0.5\n10.0.0.05\n", 1));
    ASSERT_EQ(entries(1).size(), 1u);
    EXPECT_TRUE(ripList::find("10.0.0.5", 1));
    EXPECT_FALSE(ripList::find("10.0.0.05", 1)) << "addresses match by text";
    EXPECT_TRUE(log.waitForLine('I', "[RIP] Reserved 1 IP (1)"));
    EXPECT_EQ(log.count('W', "[RIP] Line 2 of rip list has been ignored(bad IP)"), 1u);
    EXPECT_EQ(log.count('W', "[RIP] Line 4 of rip list has been ignored(bad IP)"), 1u);

    // The number in brackets in the log line is the stream, here 0, not a count.
    tempFolder::write(folder / "b.rip", "10.0.0.6\n10.0.0.7\n");
    ASSERT_TRUE(ripList::load(folder / "b.rip", 0));
    EXPECT_TRUE(log.waitForLine('I', "[RIP] Reserved 2 IP's (0)"));
    EXPECT_FALSE(ripList::load("", 0));
    EXPECT_TRUE(log.waitForLine('E', "[RIP] No rip file."));
}

TEST_F(ripListTest, streamsAreSeparate) {
    ripList::add("10.0.0.5", 1);
    EXPECT_TRUE(ripList::find("10.0.0.5", 1));
    EXPECT_FALSE(ripList::find("10.0.0.5", 2));
    // Stream 0 is a list of its own here and does not see the entries of other streams.
    EXPECT_FALSE(ripList::find("10.0.0.5", 0));
}

TEST_F(ripListTest, addRefusesInvalidAddresses) {
    // The last address is valid but for its line break, which would split an entry in a file that
    // holds one address per line.
    for (const char* ip : {"0.0.0.0", "255.255.255.255", "1.2.3.256", "x", "", "1.2.3.4\n"}) {
        try {
            ripList::add(ip, 1);
            // Reached only when add did not throw; each refusal has to arrive as a runtime_error.
            ADD_FAILURE() << ip << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid IP");
        }
    }
    EXPECT_TRUE(entries(1).empty());
}

TEST_F(ripListTest, removeTakesFirstMatchOrFirstOfStream) {
    ripList::add("10.0.0.1", 1);
    ripList::add("10.0.0.2", 1);
    ripList::add("10.0.0.3", 1);
    ripList::add("10.0.0.1", 2);
    EXPECT_FALSE(ripList::remove("10.0.0.9", 1, false));
    EXPECT_TRUE(ripList::remove("10.0.0.2", 1, false));
    EXPECT_TRUE(ripList::remove("", 1, true));
    ASSERT_EQ(entries(1).size(), 1u);
    EXPECT_EQ(entries(1)[0].IP, uniString::utf8("10.0.0.3"));
    EXPECT_EQ(ripList::removeAll(1), 1u);
    EXPECT_EQ(entries(2).size(), 1u);
}

TEST_F(ripListTest, saveIsByteIdenticalAndDeletesWhenEmpty) {
    const std::string text = "10.0.0.5\n192.168.1.20\n";
    ASSERT_TRUE(loadText(text, 3));
    // An entry of another stream, which must not end up in the file saved for stream 3.
    ripList::add("10.0.0.9", 4);
    ASSERT_TRUE(ripList::save(folder / "a.rip", 3));
    EXPECT_EQ(tempFolder::read(folder / "a.rip"), text);
    ripList::removeAll(3);
    ASSERT_TRUE(ripList::save(folder / "a.rip", 3));
    EXPECT_FALSE(tempFolder::exists(folder / "a.rip"));
    EXPECT_FALSE(ripList::save(folder / "b.rip", 4)) << "stream 4 never loaded a file";
    EXPECT_FALSE(tempFolder::exists(folder / "b.rip"));
}

TEST_F(ripListTest, failedReadsAndSavesAreLogged) {
    kxtest::logCapture log;
    // A FIFO nobody writes to is refused at once, without waiting for a writer.
    const std::string unreadable = folder / "fifo.rip";
    ASSERT_EQ(::mkfifo(unreadable.c_str(), 0600), 0);
    EXPECT_FALSE(ripList::load(unreadable, 1));
    EXPECT_TRUE(
        log.waitForLine('E', "[RIP] Refusing rip file " + unreadable + ": not a regular file"));
    // The failed load above blocks this save, so a list that was never read cannot replace a file
    // with less than it held.
    EXPECT_FALSE(ripList::save(folder / "a.rip", 1));
    EXPECT_TRUE(log.waitForLine('W', "[RIP] Rip file " + (folder / "a.rip") +
                                         " not saved because list (1) did not load cleanly"));
    EXPECT_FALSE(tempFolder::exists(folder / "a.rip"));

    // A missing file counts as a clean, empty load. Saving is therefore allowed for stream 2, and
    // the failure below comes from opening the target.
    ASSERT_TRUE(ripList::load(folder / "missing.rip", 2));
    ripList::add("10.0.0.1", 2);
    const std::string target = folder / "no-such-folder/x.rip";
    EXPECT_FALSE(ripList::save(target, 2));
    EXPECT_TRUE(log.waitForLine('E', "[RIP] Could not open rip file " + target + " for writing"));
    EXPECT_FALSE(ripList::save("", 2));
    EXPECT_TRUE(log.waitForLine('E', "[RIP] No rip file."));
}

} // namespace
