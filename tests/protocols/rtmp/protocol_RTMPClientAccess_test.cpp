// The RTMP listener's access rules and limits: a peer the server-wide ban list or reserved-only
// mode refuses is closed before the handshake without a byte and leaves the shared media file
// alone; the stream's own rules and the limits apply at play, which is where the listener is
// admitted and counted (on the stream it named) until it goes; it ends at the listener time limit
// (also before its play, by the stream's or the server-wide option), and the handshake and
// commands must come within the read limit counted from the accept. The kick and the listening
// time of a playing listener are tested with the other listener kinds (listenerSession_test).
#include "rtmpListenerFixture.h"

#include "support/fakeClock.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace rtmptest;

// Lines whose text holds the part.
size_t linesHolding(const kxtest::logCapture& log, const std::string& part) {
    size_t n = 0;
    for (const kxtest::logLine_t& line : log.lines()) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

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

TEST_F(rtmpAccess, theStreamsOwnBanListAppliesAtPlay) {
    kxtest::logCapture log;
    banList::add("127.0.0.0", 0, "range", 2);
    player_t& p = connect();
    const std::vector<message_t> replies = startPlaying(p, "2", 1);
    EXPECT_TRUE(replies.empty()) << "play gets no answer";
    EXPECT_TRUE(p.last.done) << p.last.error;
    EXPECT_TRUE(log.waitForLine('I', "[127.0.0.1] IP in ban list. Disconnecting"));
    EXPECT_EQ(stats::totalClients(), 0u);

    player_t& other = connect();
    EXPECT_GE(startPlaying(other, "1").size(), 2u) << "stream 1 plays";
}

TEST_F(rtmpAccess, aReservedAddressPassesTheBan) {
    banList::add("127.0.0.1", 255, "", 0);
    banList::add("127.0.0.1", 255, "", 1);
    ripList::add("127.0.0.1", 0);
    player_t& p = connect();
    EXPECT_GE(startPlaying(p).size(), 2u);
}

TEST_F(rtmpAccess, reservedOnlyModeRefusesOtherAddresses) {
    kxtest::logCapture log;
    configure({"riponly=1"});
    EXPECT_TRUE(refusedWithoutAByte(connect()));
    EXPECT_TRUE(log.waitForLine('I', "[127.0.0.1] IP not in rip list. Disconnecting"));

    configure({"streamriponly_2=1"});
    player_t& p = connect();
    EXPECT_TRUE(startPlaying(p, "2", 1).empty()) << "stream 2's own mode, at its play";
    EXPECT_TRUE(p.last.done);
    player_t& q = connect();
    EXPECT_GE(startPlaying(q, "1").size(), 2u);
}

TEST_F(rtmpAccess, isCountedOnItsStreamFromPlayUntilItGoes) {
    kxtest::logCapture log;
    player_t& p = connect();
    handshake(p);
    ASSERT_EQ(exchange(p,
                       command(amfString("connect") + amfNumber(1) +
                               amfObject({{"flashVer", amfString("LNX 9,0,124,2")},
                                          {"tcUrl", amfString("rtmp://h/live")}})),
                       5)
                  .size(),
              5u);
    EXPECT_EQ(stats::totalClients(), 0u) << "not before play";
    ASSERT_GE(exchange(p, playCommand(4, 8, "3"), 2).size(), 2u);
    EXPECT_EQ(stats::totalClients(), 1u);
    std::vector<stats::clientData_t> records;
    stats::getClientData(3, records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].hostName, uniString::utf8("127.0.0.1"));
    EXPECT_EQ(records[0].port, p.port);
    EXPECT_EQ(records[0].userAgent, uniString::utf8("LNX 9,0,124,2"));
    EXPECT_TRUE(
        log.waitForLine('I', p.prefix(3) + " RTMP client connection accepted. LNX 9,0,124,2"));
    p.listener.reset();
    EXPECT_EQ(stats::totalClients(), 0u);
    log.stop();
    EXPECT_EQ(linesHolding(log, p.prefix(3) + " RTMP client connection closed ("), 1u);
}

TEST_F(rtmpAccess, aConnectionThatNeverPlaysWritesNoClosingLine) {
    kxtest::logCapture log;
    player_t& p = connect();
    handshake(p);
    p.listener.reset();
    log.stop();
    EXPECT_EQ(linesHolding(log, "client connection closed"), 0u);
}

TEST_F(rtmpAccess, aListenerOverTheLimitIsRefusedAtPlay) {
    kxtest::logCapture log;
    configure({"maxuser=1"});
    player_t& first = connect();
    ASSERT_GE(startPlaying(first).size(), 2u);
    player_t& second = connect();
    handshake(second);
    EXPECT_EQ(stats::totalClients(), 1u) << "the handshake takes no slot";
    ASSERT_EQ(exchange(second, connectCommand(), 5).size(), 5u);
    const std::vector<message_t> refused = exchange(second, playCommand(), 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].payload,
              amfString("onStatus") + amfNumber(0) + amfNull() +
                  amfObject({{"code", amfString("NetStream.Play.Failed")},
                             {"description", amfString("This server has reached its user limit.")},
                             {"level", amfString("error")}}));
    pumpToEnd(second);
    EXPECT_TRUE(second.last.done) << second.last.error;
    EXPECT_TRUE(log.waitForLine('E', second.prefix(1) +
                                         " RTMP client connection rejected. Max users reached. "));
    EXPECT_EQ(stats::totalClients(), 1u);
}

// A peer that trickles its handshake, each byte well within the limit of silence, is still
// dropped once the limit has passed since it connected.
TEST_F(rtmpAccess, theHandshakeMustComeWithinTheReadLimitOfTheAccept) {
    kxtest::fakeClock clock(time(nullptr));
    configure({"autodumpsourcetime=30"});
    player_t& p = connect();
    const std::string c1 = c0c1().substr(1);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(p.send(c1.substr(i, 1)));
        step(p);
        ASSERT_FALSE(p.last.threw) << i << ": " << p.last.error;
        clock.advance(5);
    }
    clock.advance(1);
    step(p);
    EXPECT_TRUE(p.last.threw);
    EXPECT_EQ(p.last.error, p.prefix() + " Timeout waiting for data");
}

// A read limit of 1 is one second from the accept, measured below the second: a player whose
// handshake and commands take 600 ms across a second boundary plays; one whose handshake is
// not complete a second after its accept is dropped then, not a moment earlier.
TEST_F(rtmpAccess, aReadLimitOfOneIsOneSecondFromTheAccept) {
    kxtest::fakeClock clock(time(nullptr));
    clock.advanceMilliseconds(900); // a second boundary lies 100 ms ahead
    configure({"autodumpsourcetime=1"});
    player_t& prompt = connect();
    clock.advanceMilliseconds(600);
    ASSERT_GE(startPlaying(prompt).size(), 2u) << prompt.last.error;
    EXPECT_FALSE(prompt.last.threw) << prompt.last.error;

    player_t& slow = connect();
    ASSERT_TRUE(slow.send(c0c1().substr(1, 100)));
    clock.advanceMilliseconds(999);
    step(slow);
    ASSERT_FALSE(slow.last.threw) << slow.last.error;
    EXPECT_EQ(slow.last.last.timeout.tv_sec, 0);
    EXPECT_EQ(slow.last.last.timeout.tv_usec, 1000) << "the wait ends with the limit";
    clock.advanceMilliseconds(1);
    step(slow);
    EXPECT_TRUE(slow.last.threw);
    EXPECT_EQ(slow.last.error, slow.prefix() + " Timeout waiting for data");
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

} // namespace
