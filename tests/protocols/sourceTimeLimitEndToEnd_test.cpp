// End to end on 127.0.0.1: the real kx_rado2 binary with a source time limit of one second
// (autodumpsourcetime=1) and a 128 kbit/s feed writing every 256 ms, as a v1 encoder, a
// Quillon 2 encoder and a relayed upstream. None is dropped: the limit is one second of
// silence, whatever second boundaries lie between two writes. A feed that then stops is
// dropped after that second.
#include "support/quil2Encoder.h"
#include "support/scriptedUpstream.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t bytesPerSecond = 16000; // 128 kbit/s
constexpr size_t writeBytes = 4096;      // one write every 256 ms

// How long the feed goes on: more than three second boundaries.
constexpr auto feedTime = 3500ms;

struct feed_t {
    const char* name;
    std::vector<std::string> config;
    // Starts the feed on the server's port base; the returned object keeps it going.
    std::function<std::shared_ptr<void>(int base, const std::string& audio)> start;
    const char* timeoutText; // the text of the source's time-out
};

void PrintTo(const feed_t& feed, std::ostream* out) {
    *out << feed.name;
}

std::shared_ptr<void> v1Encoder(int base, const std::string& audio) {
    auto encoder = std::make_shared<kxtest::testEncoder>(base + 1);
    EXPECT_EQ(encoder->login("sourcepass"), "OK2\r\nicy-caps:11\r\n\r\n");
    EXPECT_TRUE(encoder->sendHeaders("icy-name:Paced\r\nicy-br:128\r\n\r\n"));
    encoder->startAudio(audio, bytesPerSecond, writeBytes, writeBytes);
    return encoder;
}

std::shared_ptr<void> quillonEncoder(int base, const std::string& audio) {
    auto encoder = std::make_shared<kxtest::quil2Encoder>(base);
    EXPECT_EQ(encoder->login20(1, "dj", "sourcepass"), "ACK:2:Allow");
    EXPECT_EQ(encoder->configure("Paced", "Tests", "audio/mpeg", 128000), "ACK:Data transfer mode");
    encoder->startAudio(audio, writeBytes, bytesPerSecond, writeBytes);
    return encoder;
}

class sourceTimeLimit : public ::testing::TestWithParam<feed_t> {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    }
};

TEST_P(sourceTimeLimit, aFeedWritingEvery256msIsKeptByAOneSecondLimit) {
    const std::string audio = kxtest::randomBytes(bytesPerSecond * 5);
    // Serves the relayed stream: the same pace, then it stops sending and holds the line.
    kxtest::scriptedUpstream upstream([&](kxtest::scriptedUpstream::connection_t& c) {
        c.send("ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n");
        c.sendPaced(audio.substr(0, bytesPerSecond * 4), bytesPerSecond, writeBytes);
        c.holdOpen();
    });
    std::vector<std::string> lines = {"autodumpsourcetime=1"};
    for (const std::string& line : GetParam().config) {
        lines.push_back(line == "relay" ? "streamrelayurl_1=" + upstream.url("/live") : line);
    }
    kxtest::serverProcess server(lines);
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(server.portBase() + 1)));

    std::shared_ptr<void> feed;
    if (GetParam().start) {
        feed = GetParam().start(server.portBase(), audio.substr(0, bytesPerSecond * 4));
    }
    std::this_thread::sleep_for(feedTime);
    EXPECT_EQ(server.errors().find(GetParam().timeoutText), std::string::npos) << server.errors();
    // The feed stops after four seconds: the source is dropped about a second later.
    EXPECT_TRUE(server.waitForLogLine(GetParam().timeoutText, 5s)) << server.errors();
}

INSTANTIATE_TEST_SUITE_P(
    feeds, sourceTimeLimit,
    ::testing::Values(feed_t{"v1Source", {}, &v1Encoder, "] Timeout waiting for stream data"},
                      feed_t{"quillonSource", {}, &quillonEncoder, "] Timeout waiting for data"},
                      feed_t{"relay",
                             {"streamid_1=1", "relay", "relayreconnecttime=30"},
                             nullptr,
                             "] Timeout waiting for stream data"}),
    [](const ::testing::TestParamInfo<feed_t>& info) { return std::string(info.param.name); });

} // namespace
