// The listener line limiter: which connections of an address keep their lines, and the
// summaries it writes to the log and the W3C log once a second is over.
#include "service/lists/listenerLogLimiter.h"

#include "service/lists/w3cLog.h"
#include "tests/support/logCapture.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using line_t = listenerLogLimiter::line_t;
using quiet_t = listenerLogLimiter::quiet_t;
// Drives the limiter with seconds the cases choose themselves, so no case waits for a clock.
// countConnection says whether a connection keeps its lines or is quiet for its address or for the
// overall budget, and leaveOut counts a line that was therefore not written. flush, or a
// connection in a later second, turns those counts into summaries. The cases call leaveOut by
// hand, so the lines and the connections in a summary are independent numbers. Log summaries are
// read through a logCapture, W3C summaries from the file that the fixture keeps open.
constexpr quiet_t byAddress = quiet_t::address;

class listenerLogLimiterTest : public ::testing::Test {
protected:
    void SetUp() override { w3cLogOpen(uniString::utf8(folder / "w3c.log")); }
    void TearDown() override { w3cLogClose(); }

    // Closes the log before reading, so the file is complete, and opens it again so that the test
    // can go on. Opening appends, so a later call returns the earlier lines too.
    std::string w3cText() {
        w3cLogClose();
        const std::string text = tempFolder::read(folder / "w3c.log");
        w3cLogOpen(uniString::utf8(folder / "w3c.log"));
        return text;
    }

    // Counts n connections of the address at now; how many keep their lines.
    unsigned connect(const std::string& address, unsigned n, time_t now) {
        return connectTo(limiter, address, n, now);
    }
    // Takes the limiter as a parameter, for tests that build their own with another overall
    // budget. On a fresh second, 7 connections of one address return 5.
    static unsigned connectTo(listenerLogLimiter& to, const std::string& address, unsigned n,
                              time_t now) {
        unsigned inFull = 0;
        for (unsigned i = 0; i < n; ++i) {
            // Both quiet answers, address and overall, count as not in full.
            inFull += to.countConnection(address, now) == quiet_t::no ? 1 : 0;
        }
        return inFull;
    }

    tempFolder folder;
    listenerLogLimiter limiter;
};

TEST_F(listenerLogLimiterTest, theFirstFiveConnectionsOfAnAddressInASecondKeepTheirLines) {
    const struct {
        const char* name;
        const char* address;
        time_t second;
        unsigned connections;
        unsigned inFull;
    } rows[] = {
        {"five of one address", "10.0.0.1", 100, 5, 5},
        {"the sixth of the same second", "10.0.0.1", 100, 1, 0},
        {"many more", "10.0.0.1", 100, 1000, 0},
        {"another address in that second", "10.0.0.2", 100, 6, 5},
        {"the next second", "10.0.0.1", 101, 7, 5},
        {"a second much later", "10.0.0.1", 5000, 3, 3},
    };
    // The rows share one limiter and depend on their order: the sixth connection gets 0 only
    // because the row before used up the five of second 100.
    for (const auto& row : rows) {
        EXPECT_EQ(connect(row.address, row.connections, row.second), row.inFull) << row.name;
    }
}

TEST_F(listenerLogLimiterTest, leftOutLinesAreSummarisedPerAddressOnceTheSecondIsOver) {
    kxtest::logCapture log;
    // The summary counts all 40 connections, also the five that kept their lines. The other 35
    // account for the numbers below: two log lines each make 70, one W3C line each makes 35.
    connect("10.0.0.1", 40, 100);
    connect("10.0.0.2", 8, 100);
    for (int i = 0; i < 70; ++i) {
        limiter.leaveOut("10.0.0.1", byAddress, line_t::log, 100);
    }
    for (int i = 0; i < 35; ++i) {
        limiter.leaveOut("10.0.0.1", byAddress, line_t::w3c, 100);
    }
    // One line against 8 connections shows that the two counts are kept apart, and that a single
    // line is written in the singular. No W3C line is left out for this address, so the W3C log
    // gets one remark only.
    limiter.leaveOut("10.0.0.2", byAddress, line_t::log, 100);
    limiter.flush(100);
    EXPECT_FALSE(log.waitForLine(0,
                                 "[LOG] Left out 70 lines of listeners from 10.0.0.1 in 1 "
                                 "second (40 connections)",
                                 std::chrono::milliseconds(100)))
        << "the second is not over";
    limiter.flush(101);
    EXPECT_TRUE(log.waitForLine(
        'I', "[LOG] Left out 70 lines of listeners from 10.0.0.1 in 1 second (40 connections)"));
    EXPECT_TRUE(log.waitForLine(
        'I', "[LOG] Left out 1 line of listeners from 10.0.0.2 in 1 second (8 connections)"));
    EXPECT_EQ(
        w3cText(),
        "#Remark: Left out 35 lines of listeners from 10.0.0.1 in 1 second (40 connections)\n");
    // The summaries are already written, so this flush must add nothing; the count of two below
    // would show a repeat.
    limiter.flush(102);
    log.stop();
    EXPECT_EQ(log.lines().size(), 2u) << "each summary once";
}

TEST_F(listenerLogLimiterTest, theNextSecondsFirstConnectionWritesTheSummaryOfTheLastOne) {
    kxtest::logCapture log;
    connect("10.0.0.1", 6, 100);
    limiter.leaveOut("10.0.0.1", byAddress, line_t::w3c, 100);
    // No flush here: counting a connection in second 101 is what closes second 100 and writes its
    // remark.
    connect("10.0.0.1", 1, 101);
    EXPECT_EQ(w3cText(),
              "#Remark: Left out 1 line of listeners from 10.0.0.1 in 1 second (6 connections)\n");
    log.stop();
    EXPECT_TRUE(log.lines().empty()) << "no log line was left out";
}

TEST_F(listenerLogLimiterTest, aLineLeftOutInALaterSecondIsCountedThere) {
    kxtest::logCapture log;
    connect("10.0.0.1", 6, 100);
    // No connection is counted in second 102, so leaveOut alone has to move the address on to that
    // second; flush(103) then finds it over.
    limiter.leaveOut("10.0.0.1", byAddress, line_t::log, 102); // the sixth's closing line
    limiter.flush(103);
    EXPECT_TRUE(
        log.waitForLine('I', "[LOG] Left out 1 line of listeners from 10.0.0.1 in 1 second"));
}

TEST_F(listenerLogLimiterTest, addressesBeyondTheTableShareOneEntry) {
    kxtest::logCapture log;
    // An overall budget that the table's addresses do not reach.
    listenerLogLimiter limiter(1000);
    // One connection for each place fills the table, so the addresses that follow in second 100
    // find none free. This limiter hides the fixture's member of the same name.
    for (size_t a = 0; a < listenerLogLimiter::maxAddresses; ++a) {
        connectTo(limiter, "10.0.1." + std::to_string(a), 1, 100);
    }
    // Every further address counts against one shared allowance.
    EXPECT_EQ(connectTo(limiter, "10.0.2.1", 3, 100) + connectTo(limiter, "10.0.2.2", 3, 100), 5u);
    // Counted in the shared entry, so the summary names no address and adds up both: 3 + 3 = 6
    // connections, of which five kept their lines.
    limiter.leaveOut("10.0.2.2", byAddress, line_t::log, 100);
    limiter.flush(101);
    EXPECT_TRUE(log.waitForLine(
        'I',
        "[LOG] Left out 1 line of listeners from further addresses in 1 second (6 connections)"));
    // A second later the table's entries are free again.
    EXPECT_EQ(connectTo(limiter, "10.0.3.1", 6, 102), 5u);
    EXPECT_EQ(connectTo(limiter, "10.0.3.2", 6, 102), 5u);
}

TEST_F(listenerLogLimiterTest, theFinalFlushWritesWhatTheCurrentSecondLeftOut) {
    kxtest::logCapture log;
    connect("10.0.0.1", 9, 100);
    limiter.leaveOut("10.0.0.1", byAddress, line_t::log, 100);
    // The largest time_t lies after second 100, so the second still running counts as over. This
    // is how a last flush loses nothing.
    limiter.flush(std::numeric_limits<time_t>::max());
    EXPECT_TRUE(log.waitForLine(
        'I', "[LOG] Left out 1 line of listeners from 10.0.0.1 in 1 second (9 connections)"));
}

// However many addresses went over their allowance in a second, its summaries name only a few
// of them one by one and count the others in one line for the further addresses.
TEST_F(listenerLogLimiterTest, aSecondsSummariesNameAFewAddresses) {
    kxtest::logCapture log;
    listenerLogLimiter wide(1000);
    const size_t addresses = listenerLogLimiter::maxAddresses;
    for (size_t a = 0; a < addresses; ++a) {
        const std::string address = "10.0.1." + std::to_string(a);
        // One connection more than the allowance puts each address over it, and one line left out
        // in each log gives each a summary to write.
        connectTo(wide, address, listenerLogLimiter::connectionsPerSecond + 1, 100);
        wide.leaveOut(address, byAddress, line_t::log, 100);
        wide.leaveOut(address, byAddress, line_t::w3c, 100);
    }
    wide.flush(std::numeric_limits<time_t>::max());
    log.stop();
    const unsigned named = listenerLogLimiter::maxAddressSummariesPerSecond;
    size_t perAddress = 0;
    for (const auto& line : log.lines()) {
        // A match at position 0 means the line starts with this text, so the line for the further
        // addresses is not counted.
        perAddress += line.text.rfind("[LOG] Left out 1 line of listeners from 10.0.1.", 0) == 0;
    }
    EXPECT_EQ(perAddress, named);
    // Each address left out one line, so the lines equal the addresses not named, and each of
    // those made allowance + 1 connections. With 10 of them and an allowance of 5 that is 10 lines
    // and 60 connections. The plural needs at least two such addresses.
    const std::string further =
        std::to_string(addresses - named) +
        " lines of listeners from further addresses in 1 second (" +
        std::to_string((addresses - named) * (listenerLogLimiter::connectionsPerSecond + 1)) +
        " connections)";
    EXPECT_EQ(log.count('I', "[LOG] Left out " + further), 1u);
    const std::string w3c = w3cText();
    EXPECT_NE(w3c.find("#Remark: Left out " + further), std::string::npos) << w3c;
    EXPECT_EQ(log.lines().size(), named + 1);
}

// Many addresses, each within its own allowance, write the lines of no more than the overall
// budget of connections a second; the rest are summarised once for all addresses, and the
// next second has the whole budget again.
TEST_F(listenerLogLimiterTest, allAddressesTogetherKeepToTheOverallBudget) {
    kxtest::logCapture log;
    const unsigned budget = listenerLogLimiter::overallConnectionsPerSecond;
    static_assert(listenerLogLimiter::overallConnectionsPerSecond > 8, "the rows need room");
    const struct {
        const char* name;
        time_t second;
        unsigned addresses;
        unsigned each;
        unsigned inFull;
    } rows[] = {
        {"1000 addresses once each", 100, 1000, 1, budget},
        {"64 addresses five times each", 101, 64, 5, budget},
        {"a few addresses within the budget", 102, 2, 4, 8},
        {"the budget spent across rows", 102, 10, 1, budget - 8},
    };
    // The last two rows share second 102: 2 x 4 = 8 connections are spent, which leaves budget - 8
    // for the ten that follow. The numbers therefore fit budgets from 9 to 18 only.
    for (const auto& row : rows) {
        unsigned inFull = 0;
        for (unsigned i = 0; i < row.each; ++i) {
            for (unsigned a = 0; a < row.addresses; ++a) {
                inFull +=
                    connect("10." + std::to_string(a / 250) + ".0." + std::to_string(a % 250 + 1),
                            1, row.second);
            }
        }
        EXPECT_EQ(inFull, row.inFull) << row.name;
    }
    // An address beyond its own allowance is counted as its own, not against the budget.
    EXPECT_EQ(limiter.countConnection("10.9.9.9", 103), quiet_t::no);
    // With the one above these make six, so the allowance of five is gone. The seventh is quiet
    // for its address, as seven connections cannot use up a budget of more than eight.
    for (int i = 0; i < 5; ++i) {
        limiter.countConnection("10.9.9.9", 103);
    }
    EXPECT_EQ(limiter.countConnection("10.9.9.9", 103), quiet_t::address);
    for (int i = 0; i < 3; ++i) {
        limiter.leaveOut("10.0.0.7", quiet_t::overall, line_t::log, 100);
    }
    limiter.leaveOut("10.0.0.8", quiet_t::overall, line_t::w3c, 100);
    limiter.flush(std::numeric_limits<time_t>::max());
    EXPECT_TRUE(
        log.waitForLine('I', "[LOG] Left out 3 lines of listeners from all addresses in 1 second"));
    EXPECT_NE(
        w3cText().find("#Remark: Left out 1 line of listeners from all addresses in 1 second"),
        std::string::npos);
    log.stop();
    // Lines left out for the overall budget are summed without their address, so it must not turn
    // up in the log.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("10.0.0.7"), std::string::npos) << line.text;
    }
}

} // namespace
