// The fixture of the Quillon 2 source's tests: the object over a loopback socket pair, stepped
// on the test thread; the test plays the encoder with raw frames and reads the replies.
#pragma once

#include "protocols/quillon/protocol_quil2Source.h"

#include "config/config.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <vector>

namespace kxtest {

class quil2SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        configure({});
    }
    void TearDown() override {
        source.reset();
        for (streamData* s : held) {
            streamData::streamClientLost(s);
        }
        streamData::killAllStreams();
        globalConfig.clearAll();
    }

    static void configure(std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"password=sourcepass", "adminpassword=adminpass", "yp2=0"});
        loadConfigLines(lines);
    }

    // The source as the sniffer starts it, with the first message and the accept's moment.
    protocol_quil2Source& open(const std::string& firstMessage, bool quillon20,
                               serviceSteadyTime acceptedAt = serviceSteadyNow()) {
        makeNonBlocking(pair.server);
        // The encoder's small messages go out at once (no wait for the peer's delayed ack).
        const int on = 1;
        setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        port = boundPortOf(pair.client);
        source = std::make_unique<protocol_quil2Source>(
            pair.server, "localhost", "127.0.0.1", port,
            reinterpret_cast<const unsigned char*>(firstMessage.data()), firstMessage.size(),
            quillon20, acceptedAt);
        pair.server = -1;
        return *source;
    }

    std::string prefix(const std::string& sid = "") const {
        return "[SRC 127.0.0.1:" + std::to_string(port) + (sid.empty() ? "" : " sid=" + sid) + "]";
    }

    void encoderSends(const std::string& bytes) { ASSERT_TRUE(sendAll(pair.client, bytes)); }

    // Steps the source until it sent a reply (or ended); the replies received so far.
    std::vector<quilMessage_t> replies(int passes = 40) {
        std::vector<quilMessage_t> got;
        for (int i = 0; i < passes; ++i) {
            last = stepOnce(*source);
            received += readAvailable(pair.client, 2);
            for (const quilMessage_t& m : takeQuilFrames(received)) {
                got.push_back(m);
            }
            if (last.done || last.threw || !got.empty()) {
                break;
            }
        }
        return got;
    }

    // The one reply to what the encoder just sent.
    quilMessage_t reply() {
        const std::vector<quilMessage_t> got = replies();
        EXPECT_EQ(got.size(), 1u) << (last.threw ? last.error : std::string("no exception"));
        return got.empty() ? quilMessage_t() : got.front();
    }

    // Sends a request and returns the reply's text (the reply must carry the request's type).
    std::string ask(uint16_t type, const std::string& text) {
        encoderSends(quilTextFrame(type, text));
        const quilMessage_t answer = reply();
        EXPECT_EQ(answer.type, type) << text;
        return answer.text();
    }

    // Steps without expecting a reply: a few passes, so that the source takes what was sent.
    stepOutcome_t settle(int passes = 10) {
        stepOutcome_t outcome;
        for (int i = 0; i < passes; ++i) {
            outcome = stepOnce(*source);
            received += readAvailable(pair.client, 1);
            if (outcome.done || outcome.threw) {
                break;
            }
        }
        return outcome;
    }

    // On the settable clock: the source is still open stillOpenMs from now and ends 1 ms later
    // with the read time-out (its prefix naming the stream sid, when given).
    void expectTimeoutAfter(fakeClock& clock, long long stillOpenMs, const std::string& sid = "") {
        clock.advanceMilliseconds(stillOpenMs);
        const stepOutcome_t open = settle(1);
        ASSERT_FALSE(open.threw) << open.error;
        clock.advanceMilliseconds(1);
        const stepOutcome_t outcome = settle(1);
        ASSERT_TRUE(outcome.threw);
        EXPECT_EQ(outcome.error, prefix(sid) + " Timeout waiting for data");
    }

    // A logged-in 2.0 source for the stream.
    void loggedIn20(unsigned sid = 1) {
        open(quilTextFrame(0x1001, "2:" + std::to_string(sid) + ":dj:sourcepass"), true);
        const quilMessage_t answer = reply();
        ASSERT_EQ(answer.text(), "ACK:2:Allow");
    }

    // A logged-in 2.1 source.
    void loggedIn21(unsigned sid = 1) {
        open(quilTextFrame(0x1009, "2.1"), false);
        const quilMessage_t key = reply();
        ASSERT_EQ(key.text(), "ACK:quodle");
        ASSERT_EQ(ask(0x1001, "2.1:" + std::to_string(sid) +
                                  ":dj:" + encipherPassword("sourcepass", "quodle")),
                  "ACK:2.1:Allow");
    }

    // Logged in, standby accepted: the stream exists and is fed by this source.
    streamData* streaming(bool quillon21 = true, unsigned sid = 1) {
        if (quillon21) {
            loggedIn21(sid);
        } else {
            loggedIn20(sid);
        }
        EXPECT_EQ(ask(0x1004, ""), "ACK:Data transfer mode");
        streamData* s = streamData::accessStream(sid);
        EXPECT_NE(s, nullptr);
        if (s) {
            held.push_back(s);
        }
        return s;
    }

    connectedPair pair;
    std::unique_ptr<protocol_quil2Source> source;
    std::vector<streamData*> held;
    std::string received;
    stepOutcome_t last;
    int port = 0;
};

} // namespace kxtest
