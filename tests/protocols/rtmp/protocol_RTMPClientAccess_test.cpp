// The RTMP listener's access rules and limits: a banned or not-reserved peer and a peer the
// statistics do not admit are closed before the handshake without a byte and leave the shared
// media file alone; an admitted listener is counted on stream 1 until it goes, can be kicked,
// and ends at the listener time limit.
#include "rtmpListenerFixture.h"

#include "support/fakeClock.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace rtmptest;

class rtmpAccess : public rtmpListenerTest {
protected:
    static ::testing::AssertionResult refusedWithoutAByte(player_t& p);
};

// Steps a new listener once and reports whether it was refused: done at once, nothing sent,
// the peer closed once the listener is gone.
::testing::AssertionResult rtmpAccess::refusedWithoutAByte(player_t& p) {
    p.send(c0c1().substr(1));
    step(p);
    if (!p.last.done || p.last.threw) {
        return ::testing::AssertionFailure() << "not ended at once: " << p.last.error;
    }
    p.listener.reset();
    drain(p);
    if (!p.received.empty()) {
        return ::testing::AssertionFailure() << p.received.size() << " bytes were sent";
    }
    if (!kxtest::peerClosed(p.pair.client)) {
        return ::testing::AssertionFailure() << "the connection stays open";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(rtmpAccess, aBannedAddressGetsNoHandshake) {
    kxtest::logCapture log;
    banList::add("127.0.0.1", 255, "test", 0);
    player_t& p = connect();
    EXPECT_TRUE(refusedWithoutAByte(p));
    EXPECT_TRUE(log.waitForLine('I', "[127.0.0.1] IP in ban list. Disconnecting"));
    EXPECT_EQ(stats::totalClients(), 0u);
    EXPECT_FALSE(rtmpMediaFile::isOpen()) << "a refused peer does not touch the media file";
}

TEST_F(rtmpAccess, streamOnesOwnBanListAppliesToo) {
    kxtest::logCapture log;
    banList::add("127.0.0.0", 0, "range", 1);
    EXPECT_TRUE(refusedWithoutAByte(connect()));
    EXPECT_TRUE(log.waitForLine('I', "[127.0.0.1] IP in ban list. Disconnecting"));
}

TEST_F(rtmpAccess, aReservedAddressPassesTheBan) {
    banList::add("127.0.0.1", 255, "", 0);
    ripList::add("127.0.0.1", 0);
    player_t& p = connect();
    handshake(p);
    EXPECT_EQ(exchange(p, connectCommand(), 5).size(), 5u);
}

TEST_F(rtmpAccess, reservedOnlyModeRefusesOtherAddresses) {
    kxtest::logCapture log;
    configure({"riponly=1"});
    EXPECT_TRUE(refusedWithoutAByte(connect()));
    EXPECT_TRUE(log.waitForLine('I', "[127.0.0.1] IP not in rip list. Disconnecting"));

    configure({"riponly=1", "streamriponly_1=0"});
    player_t& p = connect();
    handshake(p);
    EXPECT_FALSE(p.last.threw) << "stream 1's own setting wins";
}

TEST_F(rtmpAccess, isCountedOnStreamOneUntilItGoes) {
    player_t& p = connect();
    handshake(p);
    EXPECT_EQ(stats::totalClients(), 1u);
    std::vector<stats::clientData_t> records;
    stats::getClientData(1, records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].hostName, uniString::utf8("127.0.0.1"));
    EXPECT_EQ(records[0].port, p.port);
    p.listener.reset();
    EXPECT_EQ(stats::totalClients(), 0u);
}

TEST_F(rtmpAccess, aListenerOverTheLimitIsClosedWithoutAByte) {
    kxtest::logCapture log;
    configure({"maxuser=1"});
    player_t& first = connect();
    handshake(first);
    player_t& second = connect();
    EXPECT_TRUE(refusedWithoutAByte(second));
    EXPECT_TRUE(log.waitForLine('E', second.prefix() +
                                         " RTMP client connection rejected. Max users reached."));
    EXPECT_EQ(stats::totalClients(), 1u);
    EXPECT_EQ(exchange(first, connectCommand(), 5).size(), 5u) << "the first one plays on";
}

TEST_F(rtmpAccess, aKickedListenerEnds) {
    kxtest::logCapture log;
    player_t& p = connect();
    handshake(p);
    stats::kickClient(1, p.listener.get());
    step(p);
    EXPECT_TRUE(p.last.done);
    EXPECT_TRUE(log.waitForLine('I', p.prefix() + " kicked"));
}

TEST_F(rtmpAccess, endsOnceMoreThanTheListenerTimeHasPassed) {
    struct row_t {
        std::vector<std::string> lines;
        bool limited;
    };
    const std::vector<row_t> rows = {
        {{"listenertime=1"}, true},
        {{"listenertime=0", "streamlistenertime_1=1"}, true},
        {{"listenertime=1", "streamlistenertime_1=0"}, false},
        {{}, false},
    };
    for (const row_t& row : rows) {
        kxtest::logCapture log;
        kxtest::fakeClock clock(time(nullptr));
        std::vector<std::string> lines = row.lines;
        lines.push_back("autodumpsourcetime=1000"); // the reads' silence limit stays out of it
        configure(lines);
        player_t& p = connect();
        handshake(p);
        clock.advance(60);
        step(p);
        EXPECT_FALSE(p.last.done) << "at 60 seconds it still runs";
        clock.advance(1);
        step(p);
        EXPECT_EQ(p.last.done, row.limited) << row.lines.size();
        if (row.limited) {
            EXPECT_TRUE(log.waitForLine('I', p.prefix() + " listener time exceeded."));
        }
        players.clear();
    }
}

TEST_F(rtmpAccess, aKickAfterTheTimeLimitLogsOnlyTheTimeLimit) {
    kxtest::logCapture log;
    kxtest::fakeClock clock(time(nullptr));
    configure({"listenertime=1", "autodumpsourcetime=1000"});
    player_t& p = connect();
    handshake(p);
    clock.advance(61);
    stats::kickClient(1, p.listener.get());
    step(p);
    EXPECT_TRUE(p.last.done);
    log.stop();
    EXPECT_EQ(log.count('I', p.prefix() + " listener time exceeded."), 1u);
    EXPECT_EQ(log.count('I', p.prefix() + " kicked"), 0u);
}

} // namespace
