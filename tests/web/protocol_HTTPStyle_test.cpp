// The HTTP front door over loopback sockets, stepped on the test thread: header reading and
// its limits, the refusal texts, the access rules with their log lines and answers, the
// port's protocol mask, and the hand-over of a stream request to the v1 listener.
#include "web/protocol_HTTPStyle.h"

#include "config/config.h"
#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "service/protocolMask.h"
#include "service/runner/threadedRunner.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

namespace {

// The complete answer to a refused client. Tests compare everything the peer received with it, so
// extra bytes would fail them too.
const char forbidden[] = "HTTP/1.1 403 Service Forbidden\r\nConnection: close\r\n\r\n";

// Each test plays the remote peer through pair.client and steps the door on its own thread. open
// builds the door, peerSends writes to it, and request does both and then drives it. A failure
// inside the door comes back in the outcome as threw and error, not as an exception in the test.
class frontDoorTest : public ::testing::Test {
protected:
    // The config, the lists, the stats and the streams are shared by the whole process. A ban left
    // by an earlier test would refuse the loopback address here as well.
    void SetUp() override {
        kxtest::loadConfigLines({});
        banList::resetForTesting();
        ripList::resetForTesting();
        stats::resetForTesting();
        streamData::killAllStreams();
    }
    void TearDown() override {
        // The door goes first, while the lists and the config it works with are still in place.
        door.reset();
        banList::resetForTesting();
        ripList::resetForTesting();
        globalConfig.clearAll();
    }

    // The front door for the request line, on the server end of the pair.
    protocol_HTTPStyle& open(const std::string& requestLine, int mask = PROTO_ALL) {
        // The door and its peer share one thread, so a blocking read would stop the test before
        // the peer could send anything more.
        kxtest::makeNonBlocking(pair.server);
        // Built from the same address and port that the door is given, so the expected messages
        // match its own. It is empty until open has run.
        prefix = "[DST 127.0.0.1:" + std::to_string(kxtest::boundPortOf(pair.client)) + "]";
        door = std::make_unique<protocol_HTTPStyle>(pair.server, "127.0.0.1", "127.0.0.1",
                                                    kxtest::boundPortOf(pair.client), requestLine,
                                                    mask);
        pair.server = -1; // the front door owns it now
        return *door;
    }

    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a signal that would end
    // the test program. A failed ASSERT leaves this helper but not the test that called it.
    void peerSends(const std::string& text) {
        ASSERT_EQ(send(pair.client, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    // Opens the door, sends the header and steps until the door is done or failed.
    kxtest::stepOutcome_t request(const std::string& requestLine, const std::string& header,
                                  int mask = PROTO_ALL) {
        open(requestLine, mask);
        // The request line already went to the constructor, so just the header lines and their
        // closing blank line pass through the socket.
        peerSends(header);
        return kxtest::drive(*door, 400);
    }

    kxtest::connectedPair pair;
    std::unique_ptr<protocol_HTTPStyle> door;
    std::string prefix;
};

// The two spellings of User-Agent fall on one key and the later value stays. A value may be empty,
// and the split is at the first colon, so "h:80" keeps its own.
TEST_F(frontDoorTest, storesHeaderFieldsUnderLowerCaseNames) {
    const auto outcome =
        request("GET /favicon.ico HTTP/1.1",
                "User-Agent: A\r\nuser-agent: B\r\nX-Empty:\r\nHost: h:80\r\n\r\n");
    ASSERT_TRUE(outcome.done) << outcome.error;
    const HTTPRequestInfo::fieldMap_t expected = {
        {"user-agent", "B"}, {"x-empty", ""}, {"host", "h:80"}};
    EXPECT_EQ(door->requestForTesting().headers, expected);
    EXPECT_EQ(door->requestForTesting().path, uniString::utf8("/favicon.ico"));
    // Once the door is gone it can write nothing more, so an empty read afterwards shows that it
    // sent no answer.
    door.reset();
    EXPECT_EQ(kxtest::readAvailable(pair.client), "") << "favicon gets no answer";
}

// 99 lines before the blank one pass, and the tests below show that 100 are refused. The names
// differ, so each line is also a field of its own.
TEST_F(frontDoorTest, acceptsOneHeaderLineFewerThanTheLimit) {
    std::string header;
    for (int i = 0; i < 99; ++i) {
        header += "x-" + std::to_string(i) + ": v\r\n";
    }
    EXPECT_TRUE(request("GET /favicon.ico HTTP/1.1", header + "\r\n").done);
}

// Every line counts, so repeating one name cannot make a header endless.
TEST_F(frontDoorTest, countsARepeatedNameAsOftenAsItComes) {
    std::string header;
    for (int i = 0; i < 100; ++i) {
        header += "X: v\r\n";
    }
    const auto outcome = request("GET / HTTP/1.1", header + "\r\n");
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Max HTTP header lines exceeded");
}

TEST_F(frontDoorTest, refusesTooManyHeaderLinesAtTheBlankLine) {
    std::string header;
    for (int i = 0; i < 100; ++i) {
        header += "x-" + std::to_string(i) + ": v\r\n";
    }
    const auto outcome = request("GET / HTTP/1.1", header + "\r\n");
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Max HTTP header lines exceeded");
}

// One header and the error it must cause. The fields are std::string because one row builds its
// long header at run time.
struct badHeader_t {
    std::string header;
    std::string error; // after the prefix
};

// The row as a test name shows it.
void PrintTo(const badHeader_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.error;
}

class frontDoorBadHeader : public frontDoorTest,
                           public ::testing::WithParamInterface<badHeader_t> {};

// These failures end the connection with an exception from a step. Unlike the access refusals,
// which answer 403, they send the peer nothing.
TEST_P(frontDoorBadHeader, isRefusedWithoutAnAnswer) {
    const auto outcome = request("GET / HTTP/1.1", GetParam().header);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + GetParam().error);
    door.reset();
    EXPECT_EQ(kxtest::readAvailable(pair.client), "");
}

// A line needs a colon, a name before it and no white space between the two. The message hides
// what follows Authorization even when the line is malformed, and shows a tab as "?".
// Authorization, Origin and Sec-Fetch-Site may come once, whatever their letter case, while a
// repeated User-Agent is accepted above. The line of over 2100 characters breaks the size limit
// and has its own message.
INSTANTIATE_TEST_SUITE_P(
    table, frontDoorBadHeader,
    ::testing::Values(
        badHeader_t{"Host: a\r\nno colon\r\n\r\n",
                    " connection rejected. Bad HTTP header string [no colon]"},
        badHeader_t{": value\r\n\r\n", " connection rejected. Bad HTTP header string [: value]"},
        badHeader_t{"Authorization Basic c2VjcmV0\r\n\r\n",
                    " connection rejected. Bad HTTP header string [Authorization *]"},
        badHeader_t{"Authorization : Basic c2VjcmV0\r\n\r\n",
                    " connection rejected. Bad HTTP header string [Authorization *]"},
        badHeader_t{"Origin\t: http://a\r\n\r\n",
                    " connection rejected. Bad HTTP header string [Origin?: http://a]"},
        badHeader_t{"Authorization: Basic eA==\r\nX: 1\r\nauthorization: Basic eQ==\r\n\r\n",
                    " connection rejected. Repeated HTTP header [authorization]"},
        badHeader_t{"Origin: http://a\r\nORIGIN: http://b\r\n\r\n",
                    " connection rejected. Repeated HTTP header [origin]"},
        badHeader_t{"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n\r\n",
                    " connection rejected. Repeated HTTP header [sec-fetch-site]"},
        badHeader_t{"X-Long: " + std::string(2100, 'a') + "\r\n\r\n",
                    " protocol header line is too large"}));

// A sid beyond int names no stream; it is refused, not wrapped into another stream's number
// (4294967298 would read as 2).
TEST_F(frontDoorTest, refusesASidBeyondItsType) {
    // The header is just the blank line, which is enough to end it.
    const auto outcome = request("GET /index.html?sid=4294967298 HTTP/1.1", "\r\n");
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_EQ(kxtest::readAvailable(pair.client).rfind("HTTP/1.1 404", 0), 0u);
}

// The door takes the bad request line in its constructor without complaint. The error must come
// from a step, after the header has been read.
TEST_F(frontDoorTest, refusesABadlyFormedRequestLineAfterTheHeader) {
    const auto outcome = request("GET", "Host: a\r\n\r\n");
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Badly formed HTTP request [GET]");
}

TEST_F(frontDoorTest, dropsAPeerThatStopsInTheMiddleOfTheHeader) {
    // The clock has to be in place before the door opens, so that the door's waiting time is
    // measured on it.
    kxtest::fakeClock clock(time(nullptr));
    open("GET / HTTP/1.1");
    peerSends("Host: a\r\nUser-Ag");
    auto outcome = kxtest::drive(*door, 3, 5);
    ASSERT_FALSE(outcome.threw || outcome.done);
    // The door is still waiting for its one socket to become readable, and asks to be woken after
    // 30 seconds at the latest.
    EXPECT_EQ(outcome.last.readSet.size(), 1u);
    EXPECT_EQ(outcome.last.timeout.tv_sec, 30);
    // The limit is tested from both sides: after 29 seconds the door still waits, and one more
    // second makes 30 and drops the peer.
    clock.advance(29);
    EXPECT_FALSE(kxtest::stepOnce(*door).threw);
    clock.advance(1);
    outcome = kxtest::stepOnce(*door);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Timeout waiting for data");
}

TEST_F(frontDoorTest, reportsAPeerThatClosesMidHeader) {
    open("GET / HTTP/1.1");
    peerSends("Host: a\r\n");
    // The line sent before the close is complete, but the blank line that ends the header is
    // missing, so the door is still reading when it meets the close.
    kxtest::closeIfOpen(pair.client);
    const auto outcome = kxtest::drive(*door);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Remote socket closed while waiting for data");
}

// One request that an access rule turns away. The peer gets the same 403 for every row, so the log
// line is what tells which rule refused it.
struct refusal_t {
    std::vector<std::string> config;
    std::string requestLine;
    std::string userAgent;
    std::string logLine; // "[address]" lines as they are, others after the connection prefix
    bool withPrefix;
};

// The row as a test name shows it.
void PrintTo(const refusal_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.requestLine << " as " << p.userAgent;
}

class frontDoorRefusal : public frontDoorTest, public ::testing::WithParamInterface<refusal_t> {};

TEST_P(frontDoorRefusal, answersForbiddenWithItsLogLine) {
    // The row's settings must be loaded before the door opens, as they decide which rule applies
    // to the request.
    kxtest::loadConfigLines(GetParam().config);
    // The last argument is the stream, so this ban touches stream 7 alone. Rows for other streams
    // get past it and reach the rule they are meant to test.
    banList::add("127.0.0.1", 255, "test ban", 7);
    // The capture must be running before the request, or the line it waits for could be written
    // too early to be seen.
    kxtest::logCapture log;
    const auto outcome =
        request(GetParam().requestLine, "User-Agent: " + GetParam().userAgent + "\r\n\r\n");
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_EQ(kxtest::readAvailable(pair.client), forbidden);
    EXPECT_TRUE(log.waitForLine('I', GetParam().withPrefix ? prefix + GetParam().logLine
                                                           : GetParam().logLine));
}

// The rip-only rule is tried for the whole server and for stream 3 alone. The last two rows carry
// no sid: the stream number comes from the path "/stream/7/" or from the configured path "/seven",
// and the ban of that stream must still be found.
INSTANTIATE_TEST_SUITE_P(
    table, frontDoorRefusal,
    ::testing::Values(
        refusal_t{{},
                  "GET /index.html?sid=7 HTTP/1.1",
                  "Player",
                  "[127.0.0.1] IP in ban list. Disconnecting",
                  false},
        refusal_t{{"riponly=1"},
                  "GET /index.css HTTP/1.1",
                  "Player",
                  "[127.0.0.1] IP not in rip list. Disconnecting",
                  false},
        refusal_t{{"streamid_3=3", "streamriponly_3=1"},
                  "GET /x?sid=3 HTTP/1.1",
                  "Player",
                  "[127.0.0.1] IP not in rip list. Disconnecting",
                  false},
        refusal_t{
            {"allowrelay=0"}, "GET / HTTP/1.1", "Larkspan Relay/2", " Relay not allowed", true},
        refusal_t{{}, "GET / HTTP/1.1", "Tripper/1.0", " Stream savers not allowed", true},
        refusal_t{{}, "GET / HTTP/1.1", "NetCopy", " Stream savers not allowed", true},
        // stream 7's own ban list also guards its stream path without a sid
        refusal_t{{},
                  "GET /stream/7/ HTTP/1.1",
                  "Player",
                  "[127.0.0.1] IP in ban list. Disconnecting",
                  false},
        refusal_t{{"streamid_7=7", "streampath_7=/seven"},
                  "GET /seven HTTP/1.1",
                  "Player",
                  "[127.0.0.1] IP in ban list. Disconnecting",
                  false}));

TEST_F(frontDoorTest, aReservedAddressPassesItsBan) {
    banList::add("127.0.0.1", 255, "", 0);
    ripList::add("127.0.0.1", 0);
    const auto outcome = request("GET /index.css HTTP/1.1", "\r\n");
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_NE(kxtest::readAvailable(pair.client).rfind("HTTP/1.", 0), std::string::npos);
}

// The ban is on stream 1 and the request names stream 2. Any answer other than the 403 will do, as
// the content of the page is not the subject here.
TEST_F(frontDoorTest, aBanOnOneStreamLeavesTheOthers) {
    banList::add("127.0.0.1", 255, "", 1);
    const auto outcome = request("GET /index.html?sid=2 HTTP/1.1", "\r\n");
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_NE(kxtest::readAvailable(pair.client), forbidden);
}

// No config lines are loaded, so allowrelay has its default value. The refusal row above has to
// set it to 0.
TEST_F(frontDoorTest, aRelayIsServedWhereRelayingIsAllowed) {
    const auto outcome = request("GET /index.css HTTP/1.1", "User-Agent: larkspan/1\r\n\r\n");
    ASSERT_TRUE(outcome.done) << outcome.error;
    EXPECT_NE(kxtest::readAvailable(pair.client), forbidden);
}

TEST_F(frontDoorTest, closesAStreamRequestNoListenerOfThePortTakes) {
    const auto outcome =
        request("GET /favicon.ico HTTP/1.1", "\r\n", PROTO_HTTP_PAGES | PROTO_QUIL2_SOURCE);
    ASSERT_TRUE(outcome.done);
    door.reset();
    EXPECT_TRUE(kxtest::peerClosed(pair.client));
}

TEST_F(frontDoorTest, hidesCredentialsInItsDebugLines) {
    // The checked lines are debug output, which this setting turns on. It must be loaded before
    // the door opens.
    kxtest::loadConfigLines({"httpstyledebug=1"});
    kxtest::logCapture log;
    const auto outcome = request("GET /favicon.ico?pass=secret HTTP/1.1",
                                 "Authorization: Basic c2VjcmV0\r\nUser-Agent: P\r\n"
                                 "Proxy-Authorization: Basic c2VjcmV0\r\n\r\n");
    ASSERT_TRUE(outcome.done);
    EXPECT_TRUE(log.waitForLine('D', prefix + " http header [authorization:*]"));
    EXPECT_TRUE(log.waitForLine('D', prefix + " http header [proxy-authorization:*]"));
    // The path is logged without its query, which keeps the pass parameter out of this line.
    EXPECT_TRUE(log.waitForLine('D', prefix + " Url     [/favicon.ico]"));
    // The capture ends before its lines are walked, so the list is complete and no longer grows
    // during the loop.
    log.stop();
    // Every captured line is searched, not just the three expected ones, so a credential that
    // turns up in some other message fails the test too.
    for (const kxtest::logLine_t& line : log.lines()) {
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("c2VjcmV0"), std::string::npos) << line.text;
    }
}

// With a network thread running, a stream request ends with the v1 listener's answer: here
// the 401 of a stream that has no source.
TEST_F(frontDoorTest, handsAStreamRequestToTheV1Listener) {
    // The v1 listener runs on the runner's thread. Without it the connection would be handed over
    // but nobody would step it, and no answer would come.
    threadedRunner runner;
    runner.start();
    const auto outcome =
        request("GET /stream/1/ HTTP/1.0", "Icy-MetaData: 1\r\n\r\n", PROTO_LARKSPAN1_CLIENT);
    ASSERT_TRUE(outcome.done) << outcome.error;
    door.reset(); // the listener holds the connection, not the front door
    std::string answer;
    // The answer comes from another thread and may arrive in pieces. The loop joins them until the
    // blank line that ends the header, and gives up after 100 reads instead of waiting forever.
    for (int i = 0; i < 100 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
        answer += kxtest::readAvailable(pair.client, 20);
    }
    EXPECT_EQ(answer.rfind("ICY 401 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_TRUE(kxtest::peerClosed(pair.client, 2000));
    // The thread has to be finished before TearDown clears the lists and the config, which it may
    // still be using. stop asks it to end and join waits until it has.
    runner.stop(true);
    runner.join();
}

} // namespace
