// The feeder shell over the four kinds that use it (the v1 source, the Quillon 2 source and the
// two relay feeders), each over a loopback socket pair stepped on the test thread: a dead stream
// ends the slice, the stream is given back once whichever way the feeder ends, and the silence
// limit is the one the kind's row names (stream 1's for the sources, the fed stream's for the
// relays).
#include "protocols/quillon/protocol_quil2Source.h"
#include "protocols/relay/protocol_relay_larkspan.h"
#include "protocols/relay/protocol_relay_quil.h"
#include "protocols/v1/protocol_larkspanSource.h"

#include "config/config.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <netinet/tcp.h>
#include <string>

namespace {

using headers_t = std::map<uniString::utf8, uniString::utf8>;

// The stream the kinds that may choose feed: not stream 1, so that a limit read from stream 1
// and one read from the fed stream differ.
constexpr unsigned otherStream = 2;

bool fed(unsigned id) {
    streamData* s = streamData::accessStream(id);
    const bool sourced = s && streamData::isSourceConnected(s);
    if (s) {
        streamData::streamClientLost(s);
    }
    return sourced;
}

const config::streamConfig relayedStream(otherStream, "", "/relayed",
                                         "http://upstream.example:8000/live", 0, "", "", "", true,
                                         true);

// One row a kind: how it is brought on the air over the pair (the feeder takes the server side),
// the stream it feeds, its silence limit under the fixture's configuration, what its time-out
// says and the line it gives its stream back with (empty: none).
struct v1SourceKind {
    static constexpr unsigned streamID = 1;
    static constexpr long silenceLimit = 4; // stream 1's
    static constexpr const char* timeoutText = " Timeout waiting for stream data";
    static constexpr const char* givenBackLine = "";
    static std::unique_ptr<runnable> onAir(kxtest::connectedPair& pair) {
        auto feeder = std::make_unique<protocol_larkspanSource>(
            pair.server, "localhost", "127.0.0.1", kxtest::boundPortOf(pair.client), "sourcepass");
        pair.server = -1;
        kxtest::drive(*feeder, 3, 5);
        EXPECT_EQ(kxtest::readAvailable(pair.client, 20), "OK2\r\nicy-caps:11\r\n\r\n");
        const std::string head = "icy-name:x\r\n\r\n";
        send(pair.client, head.data(), head.size(), MSG_NOSIGNAL);
        kxtest::driveUntil(
            *feeder, [] { return fed(streamID); }, 400, 5);
        return feeder;
    }
};

struct quil2SourceKind {
    static constexpr unsigned streamID = otherStream;
    static constexpr long silenceLimit = 4; // stream 1's, whatever stream it feeds
    static constexpr const char* timeoutText = " Timeout waiting for data";
    static constexpr const char* givenBackLine = "";
    static std::unique_ptr<runnable> onAir(kxtest::connectedPair& pair) {
        const int on = 1;
        setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string login =
            kxtest::quilTextFrame(0x1001, "2:" + std::to_string(streamID) + ":dj:sourcepass");
        auto feeder = std::make_unique<protocol_quil2Source>(
            pair.server, "localhost", "127.0.0.1", kxtest::boundPortOf(pair.client),
            reinterpret_cast<const unsigned char*>(login.data()), login.size(), true);
        pair.server = -1;
        expectReply(*feeder, pair.client, "ACK:2:Allow");
        const std::string standby = kxtest::quilTextFrame(0x1004, "");
        send(pair.client, standby.data(), standby.size(), MSG_NOSIGNAL);
        expectReply(*feeder, pair.client, "ACK:Data transfer mode");
        EXPECT_TRUE(fed(streamID));
        return feeder;
    }
    // Steps until the reply came; the source then waits for the next message.
    static void expectReply(runnable& feeder, int client, const std::string& text) {
        std::string received;
        for (int i = 0; i < 40 && received.empty(); ++i) {
            kxtest::stepOnce(feeder);
            received += kxtest::readAvailable(client, 5);
        }
        const std::vector<kxtest::quilMessage_t> got = kxtest::takeQuilFrames(received);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.front().text(), text);
        kxtest::stepOnce(feeder);
    }
};

// A relay feeder takes over its stream in its first slice: both relay rows share everything but
// their feeder.
struct relayKind {
    static constexpr unsigned streamID = otherStream;
    static constexpr long silenceLimit = 6; // the relayed stream's
    static std::unique_ptr<runnable> onAir(std::unique_ptr<runnable> feeder,
                                           kxtest::connectedPair& pair) {
        pair.server = -1;
        kxtest::driveUntil(
            *feeder, [] { return fed(streamID); }, 40, 2);
        return feeder;
    }
};

struct relayLarkspanKind : relayKind {
    static constexpr const char* timeoutText = " Timeout waiting for stream data";
    static constexpr const char* givenBackLine = " Relay disconnected";
    static std::unique_ptr<runnable> onAir(kxtest::connectedPair& pair) {
        return relayKind::onAir(std::make_unique<protocol_relay_larkspan>(
                                    pair.server, relayedStream, "upstream.example", "127.0.0.1",
                                    8000, "/live", headers_t{{"icy-metaint", "8192"}}),
                                pair);
    }
};

struct relayQuilKind : relayKind {
    static constexpr const char* timeoutText = " Timeout waiting for data";
    static constexpr const char* givenBackLine = " Larkspan2/Quil Relay disconnected";
    static std::unique_ptr<runnable> onAir(kxtest::connectedPair& pair) {
        const headers_t head = {{"content-type", "misc/quillon(audio/mpeg)"},
                                {"quillon-max-msg", "4096"},
                                {"quillon-bitrate", "128000"}};
        return relayKind::onAir(std::make_unique<protocol_relay_quil>(
                                    true, pair.server, relayedStream, "upstream.example",
                                    "127.0.0.1", 8000, "/live", head),
                                pair);
    }
};

template <typename Kind> class feederShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        // No network thread runs here: a relay's connector finds none to take it and goes.
        kxtest::loadConfigLines({"password=sourcepass", "adminpassword=adminpass", "yp2=0",
                                 "relayreconnecttime=5", "autodumpsourcetime=10",
                                 "streamautodumpsourcetime_1=4", "streamautodumpsourcetime_2=6"});
        kxtest::makeNonBlocking(pair.server);
    }
    void TearDown() override {
        feeder.reset();
        streamData::killAllStreams();
        globalConfig.clearAll();
    }

    void bringOnAir() {
        feeder = Kind::onAir(pair);
        ASSERT_TRUE(fed(Kind::streamID));
    }
    // The stream, with a listener's reference of the test's own that outlives the feeder.
    static streamData* holdStream() { return streamData::accessStream(Kind::streamID); }

    kxtest::connectedPair pair;
    std::unique_ptr<runnable> feeder;
};

using kinds = ::testing::Types<v1SourceKind, quil2SourceKind, relayLarkspanKind, relayQuilKind>;
TYPED_TEST_SUITE(feederShellTest, kinds);

TYPED_TEST(feederShellTest, deadStreamEndsTheSlice) {
    kxtest::logCapture log;
    this->bringOnAir();
    streamData::killStreamByID(TypeParam::streamID);
    const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*this->feeder);
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.threw) << outcome.error;
    this->feeder.reset();
    if (*TypeParam::givenBackLine) {
        EXPECT_TRUE(log.waitForLine('I', std::string("[RELAY upstream.example:8000/live sid=2]") +
                                             TypeParam::givenBackLine));
    }
    EXPECT_TRUE(kxtest::peerClosed(this->pair.client));
}

// A feeder whose peer leaves fails (its failure hook runs) and is then deleted: the stream has
// its source taken away exactly once, so the test's own reference still holds a live stream and
// the kind's line is written once.
TYPED_TEST(feederShellTest, theStreamIsGivenBackOnce) {
    kxtest::logCapture log;
    this->bringOnAir();
    streamData* held = this->holdStream();
    ASSERT_NE(held, nullptr);
    kxtest::closeIfOpen(this->pair.client);
    const kxtest::stepOutcome_t outcome = kxtest::drive(*this->feeder, 5, 5);
    // The peer's close ends the feeder: a failure for most kinds, the usual end of a v1 source.
    EXPECT_TRUE(outcome.threw || outcome.done);
    this->feeder.reset();
    EXPECT_FALSE(streamData::isSourceConnected(held));
    EXPECT_FALSE(held->isDead()) << "the listener's reference keeps the stream";
    streamData* again = streamData::accessStream(TypeParam::streamID);
    EXPECT_EQ(again, held);
    if (again) {
        streamData::streamClientLost(again);
    }
    if (*TypeParam::givenBackLine) {
        const std::string line =
            std::string("[RELAY upstream.example:8000/live sid=2]") + TypeParam::givenBackLine;
        EXPECT_TRUE(log.waitForLine('I', line));
        EXPECT_EQ(log.count('I', line), 1u);
    }
    streamData::streamClientLost(held);
}

TYPED_TEST(feederShellTest, theSilenceLimitFollowsTheKindsRow) {
    kxtest::fakeClock clock;
    this->bringOnAir();
    clock.advanceMilliseconds(TypeParam::silenceLimit * 1000 - 1);
    const kxtest::stepOutcome_t open = kxtest::stepOnce(*this->feeder);
    ASSERT_FALSE(open.threw) << open.error;
    clock.advanceMilliseconds(1);
    const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*this->feeder);
    ASSERT_TRUE(outcome.threw);
    const std::string error = outcome.error;
    const std::string text = TypeParam::timeoutText;
    ASSERT_GE(error.size(), text.size());
    EXPECT_EQ(error.substr(error.size() - text.size()), text) << error;
    EXPECT_NE(error.find("sid=" + std::to_string(TypeParam::streamID) + "]"), std::string::npos)
        << error;
}

} // namespace
