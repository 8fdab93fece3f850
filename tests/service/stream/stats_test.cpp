// Listener admission and statistics with fake listeners: the per-stream and server-wide
// limits, reserved listeners pushing ordinary ones out, exact counting and the figures.
#include "service/stream/stats.h"

#include "config/config.h"
#include "service/stream/streamData.h"
#include "tests/support/fakeClock.h"
#include "tests/support/logCapture.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// kickFlag comes from clientProtocol. Reading it back shows whom the statistics chose to kick,
// with no connection behind the listener.
struct fakeListener : clientProtocol {
    bool kicked() const { return kickFlag; }
};

struct figures_t {
    uint32_t listeners, average, newLong, newSessions, peak, unique, connections;
};

// With mark set, the sessions and long sessions this read reports are flagged as reported and
// later reads leave them out. The default only looks, so a test can call it repeatedly without
// changing the next figures.
figures_t figuresOf(unsigned long sid, bool mark = false) {
    figures_t f{};
    stats::getStats(sid, f.listeners, f.average, f.newLong, f.newSessions, f.peak, f.unique,
                    f.connections, mark);
    return f;
}

// The statistics and globalConfig are shared by the whole process, so both are reset before and
// after each test. Otherwise one test's listeners would use up the next one's limit.
class statsTest : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig.clearAll();
        stats::resetForTesting();
    }
    void TearDown() override {
        for (streamData* s : streams) {
            // The id is read and the stream killed before the source's reference is given back; s
            // must not be used after that.
            streamData::killStreamByID(s->ID());
            streamData::streamSourceLost(s);
        }
        stats::resetForTesting();
        globalConfig.clearAll();
    }
    static void set(const char* key, const std::string& value) {
        globalConfig.setOption(uniString::utf8(key), value);
    }
    // A live stream whose own listener limit is maxUsers.
    void makeStream(unsigned long id, unsigned long maxUsers) {
        streamData* s = streamData::createNewStream(
            id, "hash", streamData::headerMap_t{{"content-type", "audio/mpeg"}}, "127.0.0.1", 40000,
            urlUtils::urlBuilder(uniString::utf8("127.0.0.1"), "8000", uniString::utf8("/")),
            uniString::utf8(), maxUsers, true);
        // A failed ASSERT here leaves only makeStream, not the calling test, but it does keep a
        // null pointer out of streams.
        ASSERT_NE(s, nullptr);
        streams.push_back(s);
    }
    // A record is found by stream id and listener address. Host, port and user agent are plain
    // data, so by default all listeners count as one unique host.
    static bool admit(unsigned long sid, fakeListener& l, bool reserved = false,
                      const char* host = "10.0.0.1") {
        return stats::addClient(sid, &l, host, 5000, "player", reserved);
    }

    // Streams whose source reference the test still holds; TearDown gives back whatever is left
    // here.
    std::vector<streamData*> streams;
    // Ascending addresses: listeners[0] is the lowest key of the statistics.
    std::array<fakeListener, 8> listeners;
};

TEST_F(statsTest, admissionFollowsStreamAndServerLimits) {
    // The lower limit wins, and a stream limit of 0 leaves only the server's: 5 and 2 admit two, 3
    // and 40 admit three.
    struct row {
        unsigned long serverLimit;
        unsigned long streamLimit; // 0: the stream sets none
        unsigned long admitted;
    } const rows[] = {{3, 0, 3}, {5, 2, 2}, {3, 40, 3}, {3, 3, 3}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.serverLimit << "/" << r.streamLimit);
        // The previous row's listeners were never removed, so without this they would count
        // against this row's server limit.
        stats::resetForTesting();
        set("maxuser", std::to_string(r.serverLimit));
        makeStream(1, r.streamLimit);
        unsigned long admitted = 0;
        for (fakeListener& l : listeners) {
            admitted += admit(1, l) ? 1 : 0;
        }
        EXPECT_EQ(admitted, r.admitted);
        EXPECT_EQ(figuresOf(1).connections, listeners.size()) << "refusals count as attempts";
        EXPECT_EQ(figuresOf(1).listeners, r.admitted);
        // Each row uses id 1 again with another limit, so its stream is given up here. Popping it
        // keeps TearDown from releasing it a second time.
        streamData::killStreamByID(1);
        streamData::streamSourceLost(streams.back());
        streams.pop_back();
    }
}

TEST_F(statsTest, serverLimitCountsEveryStream) {
    set("maxuser", "2");
    EXPECT_TRUE(admit(1, listeners[0]));
    EXPECT_TRUE(admit(2, listeners[1]));
    EXPECT_FALSE(admit(2, listeners[2]));
    // Stream 3 has no listeners yet, but the two on streams 1 and 2 already fill the server.
    EXPECT_FALSE(admit(3, listeners[3]));
    EXPECT_EQ(stats::totalClients(), 2u);
    stats::removeClient(1, &listeners[0]);
    EXPECT_TRUE(admit(3, listeners[3]));
}

TEST_F(statsTest, reservedListenerPushesOutLowestOrdinaryOfItsStream) {
    set("maxuser", "3");
    ASSERT_TRUE(admit(2, listeners[1]));
    ASSERT_TRUE(admit(2, listeners[2], true));
    ASSERT_TRUE(admit(2, listeners[3]));
    // listeners[2] is reserved, so the lowest ordinary one is listeners[1].
    EXPECT_FALSE(admit(2, listeners[4]));
    EXPECT_TRUE(admit(2, listeners[5], true));
    EXPECT_TRUE(listeners[1].kicked());
    EXPECT_FALSE(listeners[2].kicked());
    EXPECT_FALSE(listeners[3].kicked());
    // The kicked listener stays counted until it leaves; the next reserved one kicks another.
    EXPECT_EQ(stats::totalClients(), 4u);
    // listeners[1] is already kicked and listeners[2] is reserved, which leaves listeners[3].
    EXPECT_TRUE(admit(2, listeners[6], true));
    EXPECT_TRUE(listeners[3].kicked());
    // Kicked listeners still count, so the peak passes the limit of 3: three at first plus two
    // reserved.
    EXPECT_EQ(figuresOf(2).peak, 5u);
}

TEST_F(statsTest, reservedListenerKicksOnLowestOtherStreamAndIsAdmittedRegardless) {
    set("maxuser", "3");
    ASSERT_TRUE(admit(5, listeners[0]));
    ASSERT_TRUE(admit(3, listeners[1]));
    ASSERT_TRUE(admit(1, listeners[2], true));
    // Stream 1 holds only a reserved listener: the kick goes to stream 3, the lowest id with
    // an ordinary one.
    EXPECT_TRUE(admit(1, listeners[3], true));
    EXPECT_TRUE(listeners[1].kicked());
    // listeners[0] has the lower address but sits on stream 5: the stream id decides before the
    // address does.
    EXPECT_FALSE(listeners[0].kicked());
    EXPECT_TRUE(admit(1, listeners[4], true));
    EXPECT_TRUE(listeners[0].kicked());
    // Nobody left to kick: still admitted.
    EXPECT_TRUE(admit(1, listeners[5], true));
    // Nobody was removed, so the three first listeners and the three reserved ones all count,
    // twice the limit.
    EXPECT_EQ(stats::totalClients(), 6u);
}

TEST_F(statsTest, totalCountsOnlyRealInsertionsAndErasures) {
    set("maxuser", "2");
    ASSERT_TRUE(admit(1, listeners[0]));
    ASSERT_TRUE(admit(1, listeners[0])); // the same key again replaces its record
    EXPECT_EQ(stats::totalClients(), 1u);
    stats::removeClient(1, &listeners[5]); // never admitted
    stats::removeClient(7, &listeners[0]); // wrong stream
    EXPECT_EQ(stats::totalClients(), 1u);
    stats::removeClient(1, &listeners[0]);
    // The total is unsigned, so counting this repeated removal would wrap it to a huge number and
    // every ordinary listener would then be refused.
    stats::removeClient(1, &listeners[0]);
    EXPECT_EQ(stats::totalClients(), 0u) << "no wrap below zero";
    EXPECT_TRUE(admit(1, listeners[1]));
    EXPECT_TRUE(admit(1, listeners[2]));
    // Exactly two fit again, so the total that the limit is checked against survived the stray
    // removals.
    EXPECT_FALSE(admit(1, listeners[3]));
}

TEST_F(statsTest, figuresCountHostsSessionsAndLongSessionsOnce) {
    kxtest::fakeClock clock;
    EXPECT_EQ(figuresOf(9).connections, 0u) << "an unseen stream gives zeros";
    ASSERT_TRUE(admit(1, listeners[0], false, "a.example"));
    ASSERT_TRUE(admit(1, listeners[1], false, "a.example"));
    clock.advance(100);
    ASSERT_TRUE(admit(1, listeners[2], false, "b.example"));
    clock.advance(200); // listeners 0 and 1 now at exactly 300 seconds

    // This marks all three sessions as reported, but none as long, so the two that pass 300
    // seconds later can still be counted.
    figures_t f = figuresOf(1, true);
    EXPECT_EQ(f.listeners, 3u);
    EXPECT_EQ(f.unique, 2u);
    EXPECT_EQ(f.newSessions, 3u);
    EXPECT_EQ(f.newLong, 0u) << "300 seconds is not a long session";
    // Integer division: 800 / 3 gives 266.
    EXPECT_EQ(f.average, (300u + 300u + 200u) / 3u);
    EXPECT_EQ(f.peak, 3u);

    clock.advance(1);
    f = figuresOf(1, false);
    EXPECT_EQ(f.newSessions, 0u) << "marked by the previous report";
    // Listeners 0 and 1 are now at 301 seconds, listener 2 only at 201.
    EXPECT_EQ(f.newLong, 2u);
    f = figuresOf(1, true);
    EXPECT_EQ(f.newLong, 2u) << "an unmarked read counts again";
    EXPECT_EQ(figuresOf(1, true).newLong, 0u);
}

// No maxuser is set here, so the test relies on the default configuration admitting three
// listeners.
TEST_F(statsTest, resetPeakTakesCurrentListenerCount) {
    ASSERT_TRUE(admit(1, listeners[0]));
    ASSERT_TRUE(admit(1, listeners[1]));
    ASSERT_TRUE(admit(1, listeners[2]));
    stats::removeClient(1, &listeners[1]);
    EXPECT_EQ(figuresOf(1).peak, 3u);
    stats::resetPeak(1);
    EXPECT_EQ(figuresOf(1).peak, 2u);
    // The reset also brings the connection count from three attempts down to the two listeners
    // present.
    EXPECT_EQ(figuresOf(1).connections, 2u);
}

TEST_F(statsTest, kickClientUsesOnlyKnownRecords) {
    ASSERT_TRUE(admit(1, listeners[0], true));
    stats::kickClient(2, &listeners[0]); // wrong stream
    stats::kickClient(1, &listeners[1]); // no record
    EXPECT_FALSE(listeners[0].kicked());
    stats::kickClient(1, &listeners[0]);
    EXPECT_TRUE(listeners[0].kicked()) << "a reserved listener can be kicked this way";
    std::vector<stats::clientData_t> records;
    stats::getClientData(1, records);
    // A kick only flags the record, which stays listed until removeClient.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].kicked);
    EXPECT_TRUE(records[0].reserved);
    EXPECT_EQ(records[0].client, &listeners[0]);
    EXPECT_EQ(records[0].userAgent, uniString::utf8("player"));
    EXPECT_EQ(records[0].port, 5000);
}

TEST_F(statsTest, clientDataAppendsInKeyOrder) {
    ASSERT_TRUE(admit(1, listeners[3]));
    ASSERT_TRUE(admit(1, listeners[0]));
    // The vector starts with one element to show that getClientData appends: 1 + 2 from stream 1 +
    // 0 from the unseen stream 4 makes 3.
    std::vector<stats::clientData_t> records(1);
    stats::getClientData(1, records);
    stats::getClientData(4, records);
    ASSERT_EQ(records.size(), 3u);
    // listeners[3] was admitted first but comes second, because records are ordered by address and
    // not by arrival.
    EXPECT_EQ(records[1].client, &listeners[0]);
    EXPECT_EQ(records[2].client, &listeners[3]);
}

TEST_F(statsTest, debugLineGivesSystemWideTotal) {
    kxtest::logCapture log;
    set("statsdebug", "1");
    ASSERT_TRUE(admit(1, listeners[0]));
    ASSERT_TRUE(admit(2, listeners[1]));
    // Each stream has one listener, so a total of 2 can only be the sum over both.
    EXPECT_TRUE(log.waitForLine('D', "[STATS] System wide client total now 2"));
}

} // namespace
