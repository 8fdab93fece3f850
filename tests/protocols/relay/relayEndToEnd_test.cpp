// Relays end to end on 127.0.0.1: the real kx_rado2 binary relaying from scripted upstream
// servers (a small socket server in the test). A raw listener of the relayed stream must get the
// upstream's audio byte for byte and its titles; the faults (refused, error answers, redirects,
// an upstream that dies or sends nonsense) must end in their log lines and a later attempt, never
// in a crash or a disturbed listener of another stream.
#include "support/directoryDouble.h"
#include "support/icyStreamParser.h"
#include "support/scriptedUpstream.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using connection_t = kxtest::scriptedUpstream::connection_t;

constexpr size_t metaint = 8192;
constexpr size_t fastPace = 256000; // bytes a second: quick tests, far above any listener's need

class relayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    }

    // A server relaying stream 1 (with further configuration lines); files may be placed in
    // its folder before start().
    void prepareRelaying(const std::string& url, std::vector<std::string> lines = {}) {
        lines.insert(lines.begin(),
                     {"streamid_1=1", "streamrelayurl_1=" + url, "relayreconnecttime=2"});
        server = std::make_unique<kxtest::serverProcess>(lines);
        base = server->portBase();
    }
    void start() {
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
    }
    void startRelaying(const std::string& url, const std::vector<std::string>& lines = {}) {
        prepareRelaying(url, lines);
        start();
    }

    bool logged(const std::string& text) const { return server->waitForLogLine(text); }

    // How many times the text stands in the server's outputs so far.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& all : {server->output(), server->errors()}) {
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
                ++n;
            }
        }
        return n;
    }

    // Waits until the text stands at least n times in the outputs (the log writer may lag).
    bool loggedTimes(const std::string& text, size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // A listener of the stream at path once it is fed (retried while the answer is a 401).
    std::unique_ptr<kxtest::rawListener> listenerOnceFed(const std::string& path = "/",
                                                         bool metadata = true) {
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        for (;;) {
            auto listener = std::make_unique<kxtest::rawListener>(
                base, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: RawTest/1\r\n" +
                          (metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n");
            lastHead = listener->head();
            if (lastHead.rfind("ICY 200 OK", 0) == 0 ||
                std::chrono::steady_clock::now() >= deadline) {
                return listener;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    static std::string prefixOf(const kxtest::scriptedUpstream& upstream, const std::string& path) {
        return "[127.0.0.1:" + std::to_string(upstream.port()) + path + "]";
    }
    static std::string relayPrefixOf(const kxtest::scriptedUpstream& upstream,
                                     const std::string& path, int sid = 1) {
        return "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + path +
               " sid=" + std::to_string(sid) + "]";
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
    std::string lastHead;
};

// Checks that what a listener got after its head is the upstream's audio from some point on,
// with kx's own metadata blocks every metaint bytes; returns the block texts.
std::vector<std::string> checkAudioAndBlocks(const std::string& body, const std::string& audio) {
    kxtest::icyStreamParser parsed(metaint);
    parsed.feed(body);
    EXPECT_EQ(parsed.error, "");
    const size_t from = audio.find(parsed.audio.substr(0, 64));
    EXPECT_NE(from, std::string::npos) << "the audio is not the upstream's";
    if (from != std::string::npos) {
        EXPECT_TRUE(audio.compare(from, parsed.audio.size(), parsed.audio) == 0)
            << "the audio differs from the upstream's after position " << from;
    }
    return parsed.blocks;
}

struct headRow_t {
    const char* name;
    const char* statusLine;
};

void PrintTo(const headRow_t& row, std::ostream* out) {
    *out << row.statusLine;
}

class relayEndToEndHeads : public relayEndToEnd, public ::testing::WithParamInterface<headRow_t> {};

TEST_P(relayEndToEndHeads, aListenerGetsTheUpstreamsAudioAndTitles) {
    const std::string audio = kxtest::randomBytes(3000000);
    const std::string body = kxtest::icyInterleaved(audio, metaint, [](size_t block) {
        if (block == 0) {
            return std::string("StreamTitle='First Song';");
        }
        return std::string(block == 40 ? "StreamUrl='http://x/';StreamTitle='Second Song';" : "");
    });
    kxtest::scriptedUpstream upstream([&](connection_t& c) {
        c.send(std::string(GetParam().statusLine) +
               "\r\nicy-name:Scripted Radio\r\nicy-genre:Tests\r\ncontent-type:audio/mpeg\r\n"
               "icy-br:128\r\nicy-metaint:8192\r\n\r\n");
        c.send(body.substr(0, 8192 + 1 + 32));
        c.sendPaced(body.substr(8192 + 1 + 32), fastPace);
    });
    startRelaying(upstream.url("/live"));

    auto listener = listenerOnceFed();
    ASSERT_EQ(lastHead.rfind("ICY 200 OK\r\n", 0), 0u) << lastHead << server->errors();
    EXPECT_NE(lastHead.find("\r\nicy-name:Scripted Radio\r\nicy-genre:Tests\r\n"),
              std::string::npos)
        << lastHead;
    EXPECT_NE(lastHead.find("\r\nicy-metaint:8192\r\n"), std::string::npos) << lastHead;
    const std::vector<std::string> blocks =
        checkAudioAndBlocks(listener->body(60 * (metaint + 1) + 100, 8s), audio);
    auto first = std::find(blocks.begin(), blocks.end(), "StreamTitle='First Song';");
    auto second = std::find(blocks.begin(), blocks.end(), "StreamTitle='Second Song';");
    EXPECT_NE(first, blocks.end()) << ::testing::PrintToString(blocks);
    EXPECT_NE(second, blocks.end()) << ::testing::PrintToString(blocks);
    EXPECT_LT(first, second);

    ASSERT_TRUE(upstream.waitForConnections(1));
    const std::string request = upstream.requests().at(0);
    EXPECT_EQ(request.rfind("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: kx_rado2 "
                            "Quillon/2.1 Larkspan ",
                            0),
              0u)
        << request;
    EXPECT_NE(request.find(" \r\nQuillon transport type: TCP\r\nAccept: */*\r\nicy-metadata: "
                           "1\r\n\r\n"),
              std::string::npos)
        << request;
    EXPECT_TRUE(logged(prefixOf(upstream, "/live") + " Connecting as relay."));
    EXPECT_TRUE(
        logged(relayPrefixOf(upstream, "/live") + " Relay connected using Larkspan protocol"));
}

INSTANTIATE_TEST_SUITE_P(rows, relayEndToEndHeads,
                         ::testing::Values(headRow_t{"icy", "ICY 200 OK"},
                                           headRow_t{"http10", "HTTP/1.0 200 OK"}));

// An upstream interval at, past and far past the relay's receive buffer: a listener gets only
// the upstream's audio (no block of the upstream's in it) across the first metadata point, and
// the title the upstream sent there.
class relayEndToEndIntervals : public relayEndToEnd,
                               public ::testing::WithParamInterface<size_t> {};

TEST_P(relayEndToEndIntervals, theUpstreamsIntervalSeparatesItsAudioAndTitles) {
    const size_t interval = GetParam();
    const std::string audio = kxtest::randomBytes(interval + 600000);
    const std::string body = kxtest::icyInterleaved(audio, interval, [](size_t block) {
        return "StreamTitle='Song " + std::to_string(block) + "';";
    });
    kxtest::scriptedUpstream upstream([&](connection_t& c) {
        c.send("ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:" +
               std::to_string(interval) + "\r\n\r\n");
        c.sendPaced(body, 4 * fastPace);
    });
    startRelaying(upstream.url("/live"));

    auto listener = listenerOnceFed();
    ASSERT_EQ(lastHead.rfind("ICY 200 OK\r\n", 0), 0u) << lastHead << server->errors();
    // The listener starts near the stream's start; what it reads reaches past the first point.
    const size_t audioWanted = interval + 100000;
    const std::string got = listener->body(audioWanted + audioWanted / metaint + 8000, 20s);
    kxtest::icyStreamParser parsed(metaint);
    parsed.feed(got);
    EXPECT_EQ(parsed.error, "");
    const size_t from = audio.find(parsed.audio.substr(0, 64));
    ASSERT_NE(from, std::string::npos) << "the audio is not the upstream's";
    ASSERT_GT(from + parsed.audio.size(), interval + 1000)
        << "the first metadata point was not passed";
    EXPECT_TRUE(audio.compare(from, parsed.audio.size(), parsed.audio) == 0)
        << "the audio differs from the upstream's after position " << from;
    EXPECT_NE(std::find(parsed.blocks.begin(), parsed.blocks.end(), "StreamTitle='Song 0';"),
              parsed.blocks.end())
        << ::testing::PrintToString(parsed.blocks);
}

INSTANTIATE_TEST_SUITE_P(rows, relayEndToEndIntervals,
                         ::testing::Values(8192, 32768, 32769, 65536, 1000000));

// An upstream that serves an ICY stream of the audio (a burst, then paced) on every connection
// for which answerOf gives the empty text, and answers with answerOf's text (then closes) on the
// others.
kxtest::scriptedUpstream::script_t serving(const std::string& audio,
                                           std::function<std::string(size_t)> answerOf) {
    return [audio, answerOf](connection_t& c) {
        const std::string answer = answerOf(c.index);
        if (!answer.empty()) {
            c.send(answer);
            return;
        }
        c.send("ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n");
        c.send(audio.substr(0, 65536));
        c.sendPaced(audio.substr(65536), fastPace);
    };
}

// An upstream whose metadata interval is 16 bytes, with a new title at every one: each title was
// kept in three forms until a whole ring behind the write position, so memory grew by some 28 MB
// for these 20,000 (under the sanitizer); each ring now keeps a bounded number. Every title is
// still taken (the current song is the last one) and a listener goes on playing.
TEST_F(relayEndToEnd, anUpstreamWithATitleEverySixteenBytesKeepsMemoryBounded) {
    kxtest::keepSanitizerQuarantineSmall();
    constexpr size_t interval = 16;
    constexpr size_t titles = 20000;
    const std::string audio = kxtest::randomBytes(interval * titles);
    const std::string body = kxtest::icyInterleaved(audio, interval, [](size_t block) {
        return "StreamTitle='Title " + std::to_string(block) + " " + std::string(200, 't') + "';";
    });
    // Audio with no new title, before the flood and after it.
    std::string quiet;
    for (size_t i = 0; i < 1000; ++i) {
        quiet += audio.substr(i * interval, interval) + '\0';
    }
    std::atomic<bool> go{false};
    std::atomic<bool> sent{false};
    kxtest::scriptedUpstream upstream([&](connection_t& c) {
        c.send("ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:16\r\n\r\n");
        c.send(quiet);
        while (!go && !c.stopped()) {
            std::this_thread::sleep_for(10ms);
        }
        c.send(body + quiet);
        sent = true;
        while (!c.stopped() && c.sendPaced(quiet, 16000)) {
        }
    });
    startRelaying(upstream.url("/live"));
    auto listener = listenerOnceFed();
    ASSERT_EQ(lastHead.rfind("ICY 200 OK\r\n", 0), 0u) << lastHead << server->errors();
    const long memoryBefore = server->residentKB();
    ASSERT_GT(memoryBefore, 0);
    go = true;
    EXPECT_TRUE(logged("Titles arrive faster than the stream plays them"));
    const std::string last = "Title " + std::to_string(titles - 1) + " ";
    // The relay reads the flood at its own pace (slowly on a busy machine): wait for the state.
    std::string current;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (current.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        listener->body(4096, 100ms);
        kxtest::rawListener song(base, "GET /currentsong?sid=1 HTTP/1.0\r\n\r\n");
        current = song.untilClosed();
    }
    EXPECT_TRUE(sent);
    EXPECT_NE(current.find(last), std::string::npos) << current;
    const long memoryAfter = server->residentKB();
    EXPECT_LT(memoryAfter - memoryBefore, 16 * 1024)
        << "resident memory grew from " << memoryBefore << " kB to " << memoryAfter << " kB";
    EXPECT_EQ(listener->body(16000, 5s).size(), 16000u) << "the listener goes on playing";
}

// A relay URL's upstream password goes to the upstream only: the directory service is told
// the URL with it masked, and so are the administrator's XML statistics.
TEST_F(relayEndToEnd, theRelayURLsPasswordReachesNeitherTheDirectoryNorTheStatistics) {
    kxtest::directoryDouble directory;
    directory.setDefault(kxtest::directoryDouble::answer(kxtest::httpAnswer(
        200, "OK",
        "<?xml version=\"1.0\"?><yp><resp><id>srv-1</id><updatefreq>300</updatefreq><station>"
        "<name>Scripted Radio</name><genre>Tests</genre><url>http://l.test</url></station>"
        "</resp></yp>")));
    const std::string audio = kxtest::randomBytes(2000000);
    kxtest::scriptedUpstream upstream(serving(audio, [](size_t) { return std::string(); }));
    startRelaying(upstream.url("/live?pass=upsecret&type=.mp3"),
                  {"publicserver=always", "ypport=" + std::to_string(directory.port())});
    auto listener = listenerOnceFed();
    ASSERT_EQ(lastHead.rfind("ICY 200 OK\r\n", 0), 0u) << lastHead << server->errors();
    ASSERT_TRUE(upstream.waitForConnections(1));
    EXPECT_EQ(kxtest::requestLine(upstream.requests().at(0)),
              "GET /live?pass=upsecret&type=.mp3 HTTP/1.1")
        << "the upstream is still asked with its password";

    ASSERT_TRUE(directory.waitForRequests(1, 10s)) << server->output();
    const std::string add = kxtest::requestBody(directory.requests().at(0));
    EXPECT_NE(add.find("<relayurl>" + upstream.url("/live?pass=*&amp;type=.mp3") + "</relayurl>"),
              std::string::npos)
        << add;
    kxtest::rawListener stats(base, "GET /admin.cgi?pass=adminpass&mode=viewxml&sid=1&page=6 "
                                    "HTTP/1.0\r\n\r\n");
    const std::string document = stats.untilClosed();
    EXPECT_NE(document.find("<STREAMRELAYURL>" + upstream.url("/live?pass=*&amp;type=.mp3") +
                            "</STREAMRELAYURL>"),
              std::string::npos)
        << document;
    for (const std::string& request : directory.requests()) {
        EXPECT_EQ(request.find("upsecret"), std::string::npos) << request;
    }
    EXPECT_EQ(document.find("upsecret"), std::string::npos);
    EXPECT_EQ(server->output().find("upsecret"), std::string::npos) << "nor the log";
}

TEST_F(relayEndToEnd, aRefusedUpstreamIsTriedAgainAfterTheReconnectTime) {
    const int closedPort = kxtest::freePortBase(); // free a moment ago: nothing listens there
    startRelaying("http://127.0.0.1:" + std::to_string(closedPort) + "/live");
    const std::string failure =
        "[127.0.0.1:" + std::to_string(closedPort) + "/live]Connect failure";
    EXPECT_TRUE(logged(failure)) << server->errors();
    EXPECT_TRUE(loggedTimes(failure, 2)) << "a second attempt follows";
}

TEST_F(relayEndToEnd, anErrorAnswerIsLoggedAndTriedAgainAfterTheReconnectTime) {
    const std::string audio = kxtest::randomBytes(2000000);
    kxtest::scriptedUpstream upstream(serving(audio, [](size_t index) {
        return std::string(index == 0 ? "HTTP/1.1 404 Not Found\r\n\r\n" : "");
    }));
    startRelaying(upstream.url("/live"));
    EXPECT_TRUE(logged(prefixOf(upstream, "/live") +
                       " Source responded with error [HTTP/1.1 404 Not Found]"));
    ASSERT_TRUE(upstream.waitForConnections(2));
    const auto arrivals = upstream.arrivals();
    EXPECT_GE(arrivals[1] - arrivals[0], 900ms) << "relayreconnecttime=2 (whole seconds)";
    auto listener = listenerOnceFed("/", false);
    ASSERT_EQ(lastHead.rfind("ICY 200 OK", 0), 0u) << lastHead;
    const std::string got = listener->body(40000);
    ASSERT_EQ(got.size(), 40000u);
    EXPECT_NE(audio.find(got), std::string::npos);
}

TEST_F(relayEndToEnd, aRedirectToAnotherPortIsFollowed) {
    const std::string audio = kxtest::randomBytes(2000000);
    kxtest::scriptedUpstream target(serving(audio, [](size_t) { return std::string(); }));
    const std::string location = target.url("/moved");
    kxtest::scriptedUpstream first([&](connection_t& c) {
        c.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n\r\n");
    });
    startRelaying(first.url("/live"));
    EXPECT_TRUE(logged(prefixOf(first, "/live") + " Received redirect to " + location));
    EXPECT_TRUE(
        logged(relayPrefixOf(target, "/moved") + " Relay connected using Larkspan protocol"));
    auto listener = listenerOnceFed("/", false);
    const std::string got = listener->body(40000);
    ASSERT_EQ(got.size(), 40000u);
    EXPECT_NE(audio.find(got), std::string::npos);
    ASSERT_TRUE(target.waitForConnections(1));
    EXPECT_EQ(target.requests()[0].rfind("GET /moved HTTP/1.1\r\n", 0), 0u);
}

TEST_F(relayEndToEnd, sixRedirectsFailAndTheNextAttemptRecovers) {
    const std::string audio = kxtest::randomBytes(2000000);
    std::string self;
    kxtest::scriptedUpstream upstream(serving(audio, [&](size_t index) {
        // Six redirects in a row, then the stream.
        return index < 6 ? "HTTP/1.1 302 Found\r\nLocation: " + self + "\r\n\r\n" : std::string();
    }));
    self = upstream.url("/again");
    startRelaying(upstream.url("/live"));
    EXPECT_TRUE(logged(prefixOf(upstream, "/again") + " Max redirects exceeded"));
    EXPECT_TRUE(
        logged(relayPrefixOf(upstream, "/live") + " Relay connected using Larkspan protocol"));
    const auto requests = upstream.requests();
    ASSERT_GE(requests.size(), 7u);
    EXPECT_EQ(requests[6].rfind("GET /live HTTP/1.1\r\n", 0), 0u)
        << "the next attempt starts from the configured URL";
}

TEST_F(relayEndToEnd, aRedirectToANonHttpLocationIsRefused) {
    kxtest::scriptedUpstream upstream([](connection_t& c) {
        c.send("HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1:1/secure\r\n\r\n");
    });
    startRelaying(upstream.url("/live"));
    EXPECT_TRUE(logged(prefixOf(upstream, "/live") +
                       " Redirect to [https://127.0.0.1:1/secure] refused: only http:// "
                       "locations are followed"));
    ASSERT_TRUE(upstream.waitForConnections(2)) << "tried again later";
}

TEST_F(relayEndToEnd, anUpstreamThatDiesMidStreamLeavesTheBackupFileAndIsReconnected) {
    const std::string firstAudio = kxtest::randomBytes(400000, 1);
    const std::string secondAudio = kxtest::randomBytes(3000000, 2);
    kxtest::scriptedUpstream upstream([&](connection_t& c) {
        const std::string head = "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n";
        if (c.index == 0) {
            c.send(head);
            c.sendPaced(firstAudio, 400000); // about a second, then the upstream is gone
            return;
        }
        // Slow to answer again, so that the stream stays without its source a while.
        std::this_thread::sleep_for(1500ms);
        c.send(head);
        c.send(secondAudio.substr(0, 65536));
        c.sendPaced(secondAudio.substr(65536), fastPace);
    });
    prepareRelaying(upstream.url("/live"), {"streambackupfile_1=backup.mp3"});
    {
        std::ofstream file(server->directory() + "/backup.mp3", std::ios::binary);
        file << std::string(20000, 'B');
    }
    start();
    auto listener = listenerOnceFed("/", false);
    ASSERT_EQ(lastHead.rfind("ICY 200 OK", 0), 0u) << lastHead;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(secondAudio.substr(100000, 64)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        got += listener->body(16384, 1s);
    }
    EXPECT_TRUE(logged(relayPrefixOf(upstream, "/live") +
                       " Remote socket closed while waiting for stream data"));
    EXPECT_TRUE(logged(relayPrefixOf(upstream, "/live") + " Relay disconnected"));
    EXPECT_TRUE(loggedTimes(
        relayPrefixOf(upstream, "/live") + " Relay connected using Larkspan protocol", 2));
    EXPECT_NE(got.find(firstAudio.substr(firstAudio.size() - 5000, 64)), std::string::npos)
        << "the listener had the first connection's audio";
    EXPECT_NE(got.find(std::string(1000, 'B')), std::string::npos)
        << "then the backup file while the relay was away";
    EXPECT_NE(got.find(secondAudio.substr(100000, 64)), std::string::npos)
        << "then the new connection's audio";
    // The feed lived about a second, less than relayreconnecttime (2): the new connector
    // waited before it asked again.
    const auto arrivals = upstream.arrivals();
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_GE(arrivals[1] - arrivals[0], 1800ms);
}

TEST_F(relayEndToEnd, aLocalSourceHoldingTheStreamMakesTheRelayWaitBetweenAttempts) {
    const std::string audio = kxtest::randomBytes(2000000);
    kxtest::scriptedUpstream upstream(serving(audio, [](size_t index) {
        if (index == 0) {
            std::this_thread::sleep_for(1s); // the local encoder logs in meanwhile
        }
        return std::string();
    }));
    startRelaying(upstream.url("/live"));
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(encoder.sendHeaders("icy-name:Local\r\ncontent-type:audio/mpeg\r\n\r\n"));
    encoder.startAudio(kxtest::randomBytes(400000, 5), 64000, 16000);
    EXPECT_TRUE(logged(relayPrefixOf(upstream, "/live") +
                       " Could not create stream, a source is probably already connected."));
    // Without the wait the relay would ask the upstream again and again, as fast as it answers.
    std::this_thread::sleep_for(2500ms);
    EXPECT_LE(upstream.connections(), 3u);
    auto listener = listenerOnceFed("/", false);
    EXPECT_NE(lastHead.find("icy-name:Local\r\n"), std::string::npos) << lastHead;
}

TEST_F(relayEndToEnd, hostileUpstreamsDoNotDisturbAnotherStream) {
    const std::string audio = kxtest::randomBytes(600000);
    kxtest::scriptedUpstream negative([&](connection_t& c) {
        c.send("ICY 200 OK\r\nicy-metaint:-5\r\n\r\n");
        c.sendPaced(audio, fastPace);
    });
    kxtest::scriptedUpstream huge([&](connection_t& c) {
        c.send("ICY 200 OK\r\nicy-metaint:99999999999999999999\r\n\r\n");
        c.sendPaced(audio, fastPace);
    });
    kxtest::scriptedUpstream garbage([&](connection_t& c) {
        c.send(kxtest::randomBytes(5000, static_cast<unsigned>(c.index + 7)));
    });
    kxtest::scriptedUpstream garbageBody([&](connection_t& c) {
        c.send("ICY 200 OK\r\nicy-metaint:16\r\n\r\n");
        c.send(kxtest::randomBytes(200000, 9));
    });
    // Stream 1 has its own encoder; streams 2 to 5 relay the hostile upstreams.
    server = std::make_unique<kxtest::serverProcess>(std::vector<std::string>{
        "streamid_1=1", "streamid_2=2", "streamrelayurl_2=" + negative.url("/n"), "streamid_3=3",
        "streamrelayurl_3=" + huge.url("/h"), "streamid_4=4",
        "streamrelayurl_4=" + garbage.url("/g"), "streamid_5=5",
        "streamrelayurl_5=" + garbageBody.url("/b"), "relayreconnecttime=1"});
    base = server->portBase();
    ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();

    const std::string own = kxtest::randomBytes(2000000, 3);
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(
        encoder.sendHeaders("icy-name:Own\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n"));
    encoder.startAudio(own, 64000, 64000);
    auto ownListener = listenerOnceFed("/stream/1/", false);
    ASSERT_EQ(lastHead.rfind("ICY 200 OK", 0), 0u) << lastHead;

    // The odd intervals are read as pure audio.
    for (const char* path : {"/stream/2/", "/stream/3/"}) {
        auto relayed = listenerOnceFed(path, false);
        ASSERT_EQ(lastHead.rfind("ICY 200 OK", 0), 0u) << path << lastHead;
        const std::string got = relayed->body(30000);
        ASSERT_EQ(got.size(), 30000u) << path;
        EXPECT_NE(audio.find(got), std::string::npos) << path;
    }
    EXPECT_TRUE(logged("[127.0.0.1:" + std::to_string(garbage.port()) + "/g]"));
    EXPECT_TRUE(garbage.waitForConnections(2)) << "the garbage upstream is tried again";
    EXPECT_TRUE(logged("[RELAY 127.0.0.1:" + std::to_string(garbageBody.port()) +
                       "/b sid=5] Bad metadata string ["));

    // Meanwhile the own stream's listener got fresh bytes all along.
    std::string ownGot;
    for (int i = 0; i < 4; ++i) {
        const std::string piece = ownListener->body(16000, 3s);
        ASSERT_EQ(piece.size(), 16000u) << "the own stream stalled";
        ownGot += piece;
    }
    EXPECT_NE(own.find(ownGot), std::string::npos);
    EXPECT_TRUE(server->running());
}

} // namespace
