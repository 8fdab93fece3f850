// The W3C access log: the exact line format, escaping, the rate, and opening and closing.
#include "service/lists/w3cLog.h"

#include "foundation/urlUtils.h"
#include "tests/support/fakeClock.h"
#include "tests/support/logCapture.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class w3cLogTest : public ::testing::Test {
protected:
    void TearDown() override { w3cLogClose(); }
    std::string file() const { return folder / "w3c.log"; }

    tempFolder folder;
};

// 2026-03-04 05:06:07 local time.
time_t aMorningIn2026() {
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    return mktime(&local);
}

TEST_F(w3cLogTest, lineHasTheExactFormat) {
    kxtest::fakeClock clock(aMorningIn2026());
    w3cLogOpen(file());
    w3cLog::log("10.0.0.1", "host.example", "Artist - Song & More", "Player/1.0 (x)", 1000000, 10,
                w3cLog::rate(1000000, 10));
    w3cLog::log("10.0.0.2", "10.0.0.2", 7, "", "", 0, 0, w3cLog::rate(0, 0));
    const std::string expected =
        "10.0.0.1 host.example 2026-03-04 05:06:07 /stream?title=" +
        urlUtils::escapeURI("Artist - Song & More") + " 200 " +
        urlUtils::escapeURI("Player/1.0 (x)") +
        " 1000000 10 800000\n"
        "10.0.0.2 10.0.0.2 2026-03-04 05:06:07 /stream?title=Unknown 200  0 0 0\n";
    EXPECT_EQ(tempFolder::read(file()), expected);
    EXPECT_EQ(urlUtils::escapeURI("Artist - Song & More").find(' '), std::string::npos);
}

// Whatever title an upstream sends, a line shows its first maxTitleBytes bytes, cut before a
// character boundary.
TEST_F(w3cLogTest, longTitlesAreCutBeforeACharacterBoundary) {
    const size_t most = w3cLog::maxTitleBytes;
    const struct {
        const char* name;
        std::string title;
        std::string shown;
    } rows[] = {
        {"fits", std::string(most, 'a'), std::string(most, 'a')},
        {"one byte over", std::string(most + 1, 'a'), std::string(most, 'a')},
        {"8 MB of percent signs", std::string(8000000, '%'), std::string(most, '%')},
        {"a two-byte character across the cut", std::string(most - 1, 'a') + "\xC3\xA9z",
         std::string(most - 1, 'a')},
    };
    w3cLogOpen(file());
    for (const auto& row : rows) {
        w3cLog::log("10.0.0.1", "h", row.title, "p", 1, 1, 8);
    }
    w3cLogClose();
    const std::string text = tempFolder::read(file());
    size_t from = 0;
    for (const auto& row : rows) {
        const size_t end = text.find('\n', from);
        ASSERT_NE(end, std::string::npos) << row.name;
        const std::string line = text.substr(from, end - from);
        EXPECT_NE(line.find("/stream?title=" + urlUtils::escapeURI(row.shown) + " 200 "),
                  std::string::npos)
            << row.name;
        EXPECT_LT(line.size(), 1000u) << row.name;
        from = end + 1;
    }
}

TEST_F(w3cLogTest, rateIsZeroUnderOneSecond) {
    EXPECT_EQ(w3cLog::rate(5000, 0), 0);
    EXPECT_EQ(w3cLog::rate(1000000, 10), 800000);
    EXPECT_EQ(w3cLog::rate(1, 3), 2);
}

// A link planted in the log's place is not followed, so its target is not emptied; a new log
// is for the owner and the group only.
TEST_F(w3cLogTest, openLeavesAPlantedLinkAloneAndCreatesTheLogForTheGroupOnly) {
    kxtest::logCapture log;
    tempFolder::write(folder / "victim", "keep me");
    ASSERT_EQ(::symlink((folder / "victim").c_str(), file().c_str()), 0);
    w3cLogOpen(file());
    EXPECT_TRUE(log.waitForLine('E', "[W3C] Could not open file " + file()));
    w3cLog::log("10.0.0.1", "h", "t", "a", 1, 1, 8);
    EXPECT_EQ(tempFolder::read(folder / "victim"), "keep me");

    const std::string fresh = folder / "fresh.log";
    const mode_t oldMask = ::umask(022);
    w3cLogOpen(fresh);
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each start appends to the log of the runs before, as to the main log.
TEST_F(w3cLogTest, openAppendsToTheFileAndCloseStopsLines) {
    tempFolder::write(file(), "old line\n");
    w3cLogOpen(file());
    EXPECT_EQ(tempFolder::read(file()), "old line\n");
    w3cLog::log("10.0.0.1", "h", "t", "a", 1, 1, 8);
    w3cLogOpen(file()); // already open: kept
    w3cLog::log("10.0.0.2", "h", "t", "a", 1, 1, 8);
    const std::string both = tempFolder::read(file());
    EXPECT_EQ(both.rfind("old line\n10.0.0.1 h ", 0), 0u) << both;
    EXPECT_NE(both.find("\n10.0.0.2 h "), std::string::npos) << both;
    w3cLogClose();
    w3cLog::log("10.0.0.3", "h", "t", "a", 1, 1, 8);
    EXPECT_EQ(tempFolder::read(file()), both);
}

// A run without listeners leaves no empty access log behind, and the lines of an earlier run
// stay where this run wrote none.
TEST_F(w3cLogTest, closeRemovesOnlyAnEmptyLog) {
    w3cLogOpen(file());
    w3cLogClose();
    EXPECT_FALSE(tempFolder::exists(file()));
    tempFolder::write(file(), "an earlier run\n");
    w3cLogOpen(file());
    w3cLogClose();
    EXPECT_EQ(tempFolder::read(file()), "an earlier run\n");
}

TEST_F(w3cLogTest, openFailureIsLoggedAndLinesAreDropped) {
    kxtest::logCapture log;
    const std::string bad = folder / "missing/w3c.log";
    w3cLogOpen(bad);
    EXPECT_TRUE(log.waitForLine('E', "[W3C] Could not open file " + bad));
    w3cLog::log("10.0.0.1", "h", "t", "a", 1, 1, 8);
    EXPECT_FALSE(tempFolder::exists(bad));
}

} // namespace
