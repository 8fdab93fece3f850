// The relay connector stepped on the test thread against upstream sockets the test answers by
// hand, with a settable clock: the request it sends, how it judges each answer, the wait before
// every retry, redirects (followed at once, counted per attempt, http:// only), refused
// connections; and, on a real network thread, the hand-over to the feeder each answer calls for.
#include "protocols/relay/protocol_relay.h"

#include "config/config.h"
#include "service/process/serverIdentity.h"
#include "service/runner/threadedRunner.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"
#include "support/scriptedUpstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const testAgent = "kx_rado2 Quillon/2.1 Larkspan 9.9 1.1";

config::streamConfig relayedStream(const std::string& url, unsigned long id = 1) {
    return config::streamConfig(id, "", "/", url, 0, "", "", "", true, true);
}

std::string upstreamURL(int port, const std::string& path = "/live") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string expectedRequest(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + testAgent +
           " \r\nQuillon transport type: TCP\r\nAccept: */*\r\nicy-metadata: 1\r\n\r\n";
}

bool readableNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// True when the result waits on nothing but time: the connector's retry wait.
bool waitsOnTimeOnly(const runnable::timeSliceResult& r) {
    return r.readSet.empty() && r.writeSet.empty() && !r.done;
}

class relayConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        kxtest::loadConfigLines({"relayreconnecttime=5", "autodumpsourcetime=10"});
        userAgent = testAgent;
    }
    void TearDown() override {
        for (int fd : peers) {
            close(fd);
        }
        streamData::killAllStreams();
        globalConfig.clearAll();
    }

    // Steps until the connector is done or waits on time alone (a failure's retry wait).
    kxtest::stepOutcome_t settle(runnable& relay) {
        kxtest::stepOutcome_t outcome;
        for (int i = 0; i < 500; ++i) {
            outcome = kxtest::stepOnce(relay);
            if (outcome.done || outcome.threw || waitsOnTimeOnly(outcome.last)) {
                return outcome;
            }
            kxtest::waitOn(outcome.last, 20);
        }
        ADD_FAILURE() << "the connector neither finished nor waited";
        return outcome;
    }

    // Steps until the upstream has a connection and takes it; -1 when none came.
    int acceptFrom(runnable& relay, kxtest::loopbackListener& upstream) {
        kxtest::driveUntil(
            relay, [&] { return readableNow(upstream.fd); }, 200, 10);
        if (!readableNow(upstream.fd)) {
            return -1;
        }
        const int fd = accept(upstream.fd, nullptr, nullptr);
        peers.push_back(fd);
        return fd;
    }

    // Steps until the peer holds the whole request head and returns it.
    std::string requestOn(runnable& relay, int fd) {
        std::string head;
        kxtest::driveUntil(
            relay,
            [&] {
                head += kxtest::readAvailable(fd, 0);
                return head.find("\r\n\r\n") != std::string::npos;
            },
            200, 10);
        return head;
    }

    // One attempt: accept, read the request, send the answer, step until settled.
    kxtest::stepOutcome_t answer(runnable& relay, kxtest::loopbackListener& upstream,
                                 const std::string& reply, std::string* request = nullptr,
                                 bool closeAfterReply = false) {
        return exchange(relay, upstream, reply, request, closeAfterReply, true);
    }

    // One redirected attempt: the connector is left on its way to the location, and the
    // upstream's socket is closed by it.
    void redirect(runnable& relay, kxtest::loopbackListener& upstream, const std::string& location,
                  std::string* request = nullptr) {
        exchange(relay, upstream, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n",
                 request, false, false);
        kxtest::driveUntil(
            relay, [&] { return kxtest::peerClosed(peers.back(), 0); }, 100, 10);
    }

    kxtest::stepOutcome_t exchange(runnable& relay, kxtest::loopbackListener& upstream,
                                   const std::string& reply, std::string* request,
                                   bool closeAfterReply, bool settleAfter) {
        const int fd = acceptFrom(relay, upstream);
        EXPECT_GE(fd, 0) << "the connector did not connect";
        const std::string head = requestOn(relay, fd);
        if (request) {
            *request = head;
        }
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (closeAfterReply) {
            shutdown(fd, SHUT_WR);
        }
        return settleAfter ? settle(relay) : kxtest::stepOnce(relay);
    }

    std::string prefixFor(int port, const std::string& path = "/live") const {
        return "[127.0.0.1:" + std::to_string(port) + path + "]";
    }

    kxtest::fakeClock clock{time(nullptr)};
    std::vector<int> peers;
};

TEST_F(relayConnectorTest, sendsExactlyItsRequestAndHandsOverOnAnIcyAnswer) {
    kxtest::logCapture log;
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port, "/live?sid=2")));
    std::string request;
    const auto outcome =
        answer(relay, upstream, "ICY 200 OK\r\nicy-metaint:8192\r\n\r\n", &request);
    EXPECT_EQ(request, expectedRequest("/live?sid=2"));
    EXPECT_TRUE(outcome.done) << "no network thread takes the feeder here; the connector ends";
    EXPECT_TRUE(
        log.waitForLine('I', prefixFor(upstream.port, "/live?sid=2") + " Connecting as relay."));
    EXPECT_TRUE(kxtest::peerClosed(peers.back())) << "the unscheduled feeder closed the socket";
}

struct answerRow_t {
    const char* name;
    std::string reply;
    bool closeAfterReply;
    std::string error; // after the prefix; empty: handed over
};

void PrintTo(const answerRow_t& row, std::ostream* out) {
    *out << row.name;
}

class relayConnectorAnswers : public relayConnectorTest,
                              public ::testing::WithParamInterface<answerRow_t> {};

std::string headerLines(int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
        lines += "x-header-" + std::to_string(i) + ": v\r\n";
    }
    return lines;
}

std::string repeatedLine(int n, const std::string& line) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
        lines += line + "\r\n";
    }
    return lines;
}

TEST_P(relayConnectorAnswers, judgesTheAnswer) {
    kxtest::logCapture log;
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port)));
    const auto outcome =
        answer(relay, upstream, GetParam().reply, nullptr, GetParam().closeAfterReply);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(outcome.done);
        return;
    }
    EXPECT_FALSE(outcome.done);
    EXPECT_TRUE(waitsOnTimeOnly(outcome.last));
    EXPECT_EQ(outcome.last.timeout.tv_sec, 5) << "relayreconnecttime";
    EXPECT_TRUE(log.waitForLine('E', prefixFor(upstream.port) + GetParam().error))
        << ::testing::PrintToString(log.typedTexts());
}

INSTANTIATE_TEST_SUITE_P(
    rows, relayConnectorAnswers,
    ::testing::Values(
        answerRow_t{"icy", "ICY 200 OK\r\n\r\n", false, ""},
        answerRow_t{"http10", "HTTP/1.0 200 OK\r\ncontent-type:audio/mpeg\r\n\r\n", false, ""},
        answerRow_t{"noReason", "HTTP/1.1 200\r\n\r\n", false,
                    " Badly formed response line [HTTP/1.1 200]"},
        answerRow_t{"empty", "\r\n", false, " Empty greeting response"},
        answerRow_t{"notFound", "HTTP/1.1 404 Not Found\r\n\r\n", false,
                    " Source responded with error [HTTP/1.1 404 Not Found]"},
        answerRow_t{"icy401", "ICY 401 Service Unavailable\r\n\r\n", false,
                    " Source responded with error [ICY 401 Service Unavailable]"},
        answerRow_t{"icy503", "ICY 503 Server Full\r\n\r\n", false,
                    " Source responded with error [ICY 503 Server Full]"},
        answerRow_t{"limit", "HTTP/1.1 503 Server limit reached\r\n\r\n", false,
                    " Source responded with error [HTTP/1.1 503 Server limit reached]"},
        answerRow_t{"noContent", "HTTP/1.1 204 No Content\r\n\r\n", false,
                    " Unsupported HTTP response code [HTTP/1.1 204 No Content]"},
        answerRow_t{"noColon", "ICY 200 OK\r\nno colon here\r\n\r\n", false,
                    " connection rejected. Bad HTTP header string [no colon here]"},
        answerRow_t{"noName", "ICY 200 OK\r\n : value\r\n\r\n", false,
                    " connection rejected. Bad HTTP header string [: value]"},
        answerRow_t{"99headers", "ICY 200 OK\r\n" + headerLines(99) + "\r\n", false, ""},
        answerRow_t{"100headers", "ICY 200 OK\r\n" + headerLines(100) + "\r\n", false,
                    " Max HTTP header lines exceeded"},
        answerRow_t{"sameHeaderRepeated", "ICY 200 OK\r\n" + repeatedLine(100, "icy-x: 1") + "\r\n",
                    false, " Max HTTP header lines exceeded"},
        answerRow_t{"closedInHead", "ICY 200 OK\r\nicy-name: x\r\n", true,
                    " Remote socket closed while waiting for data"}));

TEST_F(relayConnectorTest, waitsTheReconnectTimeBeforeTryingAgain) {
    kxtest::logCapture log;
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port)));
    ASSERT_FALSE(answer(relay, upstream, "HTTP/1.1 404 Not Found\r\n\r\n").done);

    clock.advance(2);
    auto outcome = kxtest::stepOnce(relay);
    EXPECT_TRUE(waitsOnTimeOnly(outcome.last));
    EXPECT_EQ(outcome.last.timeout.tv_sec, 3) << "the seconds left of the wait";
    EXPECT_FALSE(readableNow(upstream.fd)) << "no attempt during the wait";

    clock.advance(3);
    std::string request;
    EXPECT_TRUE(answer(relay, upstream, "ICY 200 OK\r\n\r\n", &request).done);
    EXPECT_EQ(request, expectedRequest("/live"));
    log.stop(); // every line posted so far is written
    EXPECT_EQ(log.count('I', prefixFor(upstream.port) + " Connecting as relay."), 2u);
}

TEST_F(relayConnectorTest, aConnectorMadeToWaitFirstWaitsBeforeItsFirstAttempt) {
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port)),
                         protocol_relay::retry_t::waitFirst);
    auto outcome = kxtest::stepOnce(relay);
    EXPECT_TRUE(waitsOnTimeOnly(outcome.last));
    EXPECT_EQ(outcome.last.timeout.tv_sec, 5);
    clock.advance(5);
    EXPECT_TRUE(answer(relay, upstream, "ICY 200 OK\r\n\r\n").done);
}

// After a feed that worked the upstream may be restarting: the first attempt is at once, the
// waits after failures 1, 2, 4 ... seconds, never more than relayreconnecttime (5 here).
TEST_F(relayConnectorTest, afterAWorkingFeedTheRetriesComeSoonerAtFirst) {
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port)),
                         protocol_relay::retry_t::afterWorking);
    std::vector<long> waits;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto failed = answer(relay, upstream, "HTTP/1.1 404 Not Found\r\n\r\n");
        ASSERT_TRUE(waitsOnTimeOnly(failed.last)) << attempt;
        waits.push_back(failed.last.timeout.tv_sec);
        if (attempt == 0) {
            EXPECT_TRUE(waitsOnTimeOnly(kxtest::stepOnce(relay).last)) << "no attempt before";
            EXPECT_FALSE(readableNow(upstream.fd));
        }
        clock.advance(waits.back());
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 5, 5}));
    EXPECT_TRUE(answer(relay, upstream, "ICY 200 OK\r\n\r\n").done);

    // The configured schedule waits relayreconnecttime from the first failure on.
    kxtest::loopbackListener other;
    protocol_relay configured(relayedStream(upstreamURL(other.port)));
    EXPECT_EQ(answer(configured, other, "HTTP/1.1 404 Not Found\r\n\r\n").last.timeout.tv_sec, 5);
}

TEST_F(relayConnectorTest, aRefusedConnectionIsRetriedLater) {
    kxtest::logCapture log;
    kxtest::loopbackListener closedPort(false);
    protocol_relay relay(relayedStream(upstreamURL(closedPort.port)));
    const auto outcome = settle(relay);
    EXPECT_TRUE(waitsOnTimeOnly(outcome.last));
    // The reason follows the prefix without a blank.
    ASSERT_TRUE(log.waitForLine('E', prefixFor(closedPort.port) + "Connect failure"))
        << ::testing::PrintToString(log.typedTexts());
}

TEST_F(relayConnectorTest, aPortOutsideSixteenBitsIsRefusedNotCut) {
    for (const char* port : {"0", "65536", "70000"}) {
        kxtest::logCapture log;
        protocol_relay relay(relayedStream(std::string("http://127.0.0.1:") + port + "/live"));
        const auto outcome = settle(relay);
        EXPECT_TRUE(waitsOnTimeOnly(outcome.last)) << port;
        EXPECT_TRUE(log.waitForLine('E', std::string("[127.0.0.1:") + port +
                                             "/live] Bad port number " + port))
            << ::testing::PrintToString(log.typedTexts());
    }
}

TEST_F(relayConnectorTest, followsARedirectToAnotherPortAtOnce) {
    kxtest::logCapture log;
    kxtest::loopbackListener first;
    kxtest::loopbackListener second;
    protocol_relay relay(relayedStream(upstreamURL(first.port)));
    const std::string target = upstreamURL(second.port, "/moved?x=1");
    redirect(relay, first, target);
    EXPECT_TRUE(log.waitForLine('W', prefixFor(first.port) + " Received redirect to " + target));
    // No clock advance: the redirect is followed without the reconnect wait.
    std::string request;
    EXPECT_TRUE(answer(relay, second, "ICY 200 OK\r\n\r\n", &request).done);
    EXPECT_EQ(request, expectedRequest("/moved?x=1"));
    EXPECT_TRUE(
        log.waitForLine('I', prefixFor(second.port, "/moved?x=1") + " Connecting as relay."));
}

// A location may carry a password: the redirect line and the prefix of every later line mask a
// "pass" parameter, and a location naming a user and password before its host is refused
// without quoting them.
TEST_F(relayConnectorTest, aPasswordInARedirectNeverReachesTheLog) {
    kxtest::logCapture log;
    kxtest::loopbackListener first;
    kxtest::loopbackListener second;
    protocol_relay relay(relayedStream(upstreamURL(first.port)));
    redirect(relay, first, upstreamURL(second.port, "/moved?pass=s3cret&x=1"));
    std::string request;
    EXPECT_TRUE(answer(relay, second, "ICY 200 OK\r\n\r\n", &request).done);
    EXPECT_EQ(request, expectedRequest("/moved?pass=s3cret&x=1"));
    EXPECT_TRUE(log.waitForLine('W', prefixFor(first.port) + " Received redirect to " +
                                         upstreamURL(second.port, "/moved?pass=*&x=1")));
    EXPECT_TRUE(log.waitForLine('I', prefixFor(second.port, "/moved?pass=*&x=1") +
                                         " Connecting as relay."));

    kxtest::loopbackListener third;
    protocol_relay refused(relayedStream(upstreamURL(third.port)));
    const auto outcome = answer(
        refused, third, "HTTP/1.1 302 Found\r\nLocation: http://dj:s3cret@127.0.0.1:1/x\r\n\r\n");
    EXPECT_TRUE(waitsOnTimeOnly(outcome.last));
    EXPECT_TRUE(log.waitForLine('W', prefixFor(third.port) +
                                         " Received redirect to http://*@127.0.0.1:1/x"));
    EXPECT_TRUE(log.waitForLine('E', prefixFor(third.port) +
                                         " Refusing relay url (http://*@127.0.0.1:1/x): it names "
                                         "a user and password before \"@\", which a relay "
                                         "cannot send; give the host alone"));
    for (const std::string& line : log.typedTexts()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST_F(relayConnectorTest, theSixthRedirectFailsAndTheNextAttemptStartsAfresh) {
    kxtest::logCapture log;
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port)));
    const std::string again = upstreamURL(upstream.port, "/again");
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        std::string request;
        redirect(relay, upstream, again, &request);
        paths.push_back(request.substr(0, request.find(" HTTP/1.1")));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /live", "GET /again", "GET /again",
                                               "GET /again", "GET /again"}));
    std::string request;
    auto outcome =
        answer(relay, upstream, "HTTP/1.1 302 Found\r\nLocation: " + again + "\r\n\r\n", &request);
    EXPECT_EQ(request, expectedRequest("/again"));
    EXPECT_TRUE(waitsOnTimeOnly(outcome.last));
    EXPECT_TRUE(
        log.waitForLine('E', prefixFor(upstream.port, "/again") + " Max redirects exceeded"));

    // The next attempt asks the configured URL, and may be redirected again.
    clock.advance(5);
    redirect(relay, upstream, again, &request);
    EXPECT_EQ(request, expectedRequest("/live"));
    EXPECT_TRUE(answer(relay, upstream, "ICY 200 OK\r\n\r\n", &request).done)
        << "the redirect count started again";
    EXPECT_EQ(request, expectedRequest("/again"));
}

// A relative location names a path on the server that answered.
TEST_F(relayConnectorTest, followsARelativeRedirectOnTheSameServer) {
    kxtest::logCapture log;
    kxtest::loopbackListener upstream;
    protocol_relay relay(relayedStream(upstreamURL(upstream.port, "/live/a.mp3?x=1")));
    const struct {
        const char* location;
        const char* path;
    } rows[] = {{"/moved?y=2", "/moved?y=2"}, {"b.mp3", "/b.mp3"}, {"c/d", "/c/d"}};
    std::string request;
    redirect(relay, upstream, rows[0].location, &request);
    EXPECT_EQ(request, expectedRequest("/live/a.mp3?x=1"));
    EXPECT_TRUE(log.waitForLine('W', prefixFor(upstream.port, "/live/a.mp3?x=1") +
                                         " Received redirect to " +
                                         upstreamURL(upstream.port, "/moved?y=2")));
    redirect(relay, upstream, rows[1].location, &request);
    EXPECT_EQ(request, expectedRequest(rows[0].path));
    redirect(relay, upstream, rows[2].location, &request);
    EXPECT_EQ(request, expectedRequest(rows[1].path));
    EXPECT_TRUE(answer(relay, upstream, "ICY 200 OK\r\n\r\n", &request).done);
    EXPECT_EQ(request, expectedRequest(rows[2].path));
}

TEST_F(relayConnectorTest, refusesARedirectToAnythingButPlainHttp) {
    for (const std::string location : {"https://127.0.0.1:1/secure", "ftp://h/x"}) {
        kxtest::logCapture log;
        kxtest::loopbackListener upstream;
        protocol_relay relay(relayedStream(upstreamURL(upstream.port)));
        const auto outcome =
            answer(relay, upstream, "HTTP/1.1 301 Moved\r\nLocation: " + location + "\r\n\r\n");
        EXPECT_TRUE(waitsOnTimeOnly(outcome.last)) << location;
        EXPECT_TRUE(log.waitForLine('E', prefixFor(upstream.port) + " Redirect to [" + location +
                                             "] refused: only http:// locations are followed"))
            << ::testing::PrintToString(log.typedTexts());
    }
}

// On a real network thread the connector hands each answer to its feeder, which creates the
// stream and says which protocol it reads.
struct handOverRow_t {
    const char* name;
    std::string head;
    std::string data;             // sent again and again after the head
    std::string connectedLine;    // after the feeder's prefix
    std::string disconnectedLine; // when the stream is killed
};

void PrintTo(const handOverRow_t& row, std::ostream* out) {
    *out << row.name;
}

class relayConnectorHandOver : public ::testing::TestWithParam<handOverRow_t> {};

TEST_P(relayConnectorHandOver, givesTheSocketToTheFeederTheAnswerCallsFor) {
    streamData::killAllStreams();
    kxtest::loadConfigLines({"relayreconnecttime=30"});
    kxtest::logCapture log;
    kxtest::scriptedUpstream upstream([&](kxtest::scriptedUpstream::connection_t& c) {
        // Data keeps coming, so that the feeder soon notices when its stream is killed.
        c.send(GetParam().head);
        while (c.send(GetParam().data)) {
            std::this_thread::sleep_for(20ms);
        }
    });
    threadedRunner runner;
    runner.start();
    threadedRunner::scheduleRunnable(new protocol_relay(relayedStream(upstream.url("/live"), 3)));
    const std::string prefix =
        "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/live sid=3]";
    EXPECT_TRUE(log.waitForLine('I', prefix + GetParam().connectedLine))
        << ::testing::PrintToString(log.typedTexts());
    streamData* stream = streamData::accessStream(3);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(streamData::isSourceConnected(stream));
    streamData::streamClientLost(stream);
    streamData::killAllStreams();
    EXPECT_TRUE(log.waitForLine('I', prefix + GetParam().disconnectedLine));
    runner.stop(true);
    runner.join();
    globalConfig.clearAll();
}

INSTANTIATE_TEST_SUITE_P(
    rows, relayConnectorHandOver,
    ::testing::Values(
        handOverRow_t{"v1", "ICY 200 OK\r\nicy-metaint:8192\r\n\r\n", std::string(1000, 'a'),
                      " Relay connected using Larkspan protocol", " Relay disconnected"},
        handOverRow_t{"noContentType", "HTTP/1.0 200 OK\r\n\r\n", std::string(1000, 'a'),
                      " Relay connected using Larkspan protocol", " Relay disconnected"},
        handOverRow_t{"quillon20",
                      "HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\nContent-Type: "
                      "misc/quillon\r\nQuillon-Max-Msg: 4096\r\nQuillon-Bitrate: 128000\r\n\r\n",
                      kxtest::quilFrame(0x7000, std::string(1000, 'a')),
                      " Relay connected using Quillon protocol",
                      " Larkspan2/Quil Relay disconnected"},
        handOverRow_t{"quillon21",
                      "HTTP/1.1 200 OK\r\nServer: Quillon/2.1\r\nContent-Type: "
                      "misc/quillon(audio/mpeg)\r\nQuillon-Max-Msg: 4096\r\nQuillon-Bitrate: "
                      "128000\r\n\r\n",
                      kxtest::quilFrame(0x7000, std::string(1000, 'a')),
                      " Relay connected using Larkspan 2 protocol",
                      " Larkspan2/Quil Relay disconnected"}));

} // namespace

// The stream's first bytes, sent in one piece with the head, reach the stream from the feeder
// that the connector handed them to.
class relayConnectorEarlyBytes : public ::testing::TestWithParam<handOverRow_t> {};

TEST_P(relayConnectorEarlyBytes, reachTheStreamFirst) {
    streamData::killAllStreams();
    kxtest::loadConfigLines({"relayreconnecttime=30"});
    kxtest::scriptedUpstream upstream([&](kxtest::scriptedUpstream::connection_t& c) {
        c.send(GetParam().head + GetParam().data);
        c.holdOpen();
    });
    threadedRunner runner;
    runner.start();
    threadedRunner::scheduleRunnable(new protocol_relay(relayedStream(upstream.url("/"), 4)));
    std::string ring;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ring.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        if (streamData* s = streamData::accessStream(4)) {
            const streamData::ringBuffer_t r = s->getKx1RingBuffer();
            ring.assign(r.data, r.data + r.pos);
            streamData::streamClientLost(s);
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ring, "abcdefgh");
    streamData::killAllStreams();
    runner.stop(true);
    runner.join();
    globalConfig.clearAll();
}

INSTANTIATE_TEST_SUITE_P(
    rows, relayConnectorEarlyBytes,
    ::testing::Values(
        handOverRow_t{"v1", "ICY 200 OK\r\nicy-metaint:4\r\n\r\n",
                      "abcd" + kxtest::icyMetadataBlock("StreamTitle='Early';") + "efgh", "", ""},
        handOverRow_t{"quillon",
                      "HTTP/1.1 200 OK\r\nContent-Type: misc/quillon\r\nQuillon-Max-Msg: "
                      "4096\r\nQuillon-Bitrate: 128000\r\n\r\n",
                      kxtest::quilFrame(0x7000, "abcd") + kxtest::quilFrame(0x7000, "efgh"), "",
                      ""}));
