// Servers of ours feeding each other, end to end on 127.0.0.1 with the real binary: server A fed
// by the test encoder, server B relaying A (B asks as a relay of our kind, A answers with its
// Quillon 2 listener and B reads through the Quillon feeder), and a chain A -> B -> C. Listeners
// of every server get A's audio byte for byte and A's titles, and a player plays the end of the
// chain.
#include "support/icyStreamParser.h"
#include "support/quil2EndToEndSupport.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t metaint = 8192;
constexpr size_t pace = 64000; // bytes a second: four times a 128 kbit/s stream, for quick tests

const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";

class relayChainEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    }

    // A started server; relaying stream 1 from the server upstream when one is given (retrying
    // after a second, or with the default reconnect time).
    kxtest::serverProcess& startServer(const kxtest::serverProcess* upstream = nullptr,
                                       bool defaultRetry = false) {
        std::vector<std::string> lines;
        if (upstream) {
            lines = {"streamid_1=1", "streamrelayurl_1=http://127.0.0.1:" +
                                         std::to_string(upstream->portBase()) + "/"};
            if (!defaultRetry) {
                lines.push_back("relayreconnecttime=1");
            }
        }
        servers.push_back(std::make_unique<kxtest::serverProcess>(lines));
        kxtest::serverProcess& server = *servers.back();
        EXPECT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
        return server;
    }

    // The test encoder on A's stream 1: a burst, then paced.
    void feed(const kxtest::serverProcess& origin, const std::string& audio,
              const std::string& bitrateLine = "icy-br:128\r\n") {
        encoder = std::make_unique<kxtest::testEncoder>(origin.portBase() + 1);
        ASSERT_EQ(encoder->login("sourcepass"), ok2);
        ASSERT_TRUE(encoder->sendHeaders("icy-name:Origin Radio\r\nicy-genre:Chain\r\n"
                                         "content-type:audio/mpeg\r\n" +
                                         bitrateLine + "\r\n"));
        encoder->startAudio(audio, pace, 32000);
    }

    // The encoder on A plays a two-minute MP3 tone; like shout, it names no bitrate (A announces
    // 0, which the relays take as unknown). Returns the tone's bytes.
    std::string feedTone(const kxtest::serverProcess& origin) {
        const std::string mp3 = origin.directory() + "/tone.mp3";
        EXPECT_EQ(kxtest::makeToneMP3(mp3, 120), "");
        std::string audio = kxtest::readFile(mp3);
        feed(origin, audio, "");
        return audio;
    }

    // The title as an encoder sets it; the server answers nothing.
    static std::string setTitle(const kxtest::serverProcess& origin, const std::string& title) {
        std::string query;
        for (char c : title) {
            query += c == ' ' ? std::string("%20") : std::string(1, c);
        }
        kxtest::rawListener admin(origin.portBase(),
                                  "GET /admin.cgi?pass=sourcepass&mode=updinfo&song=" + query +
                                      " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return admin.untilClosed();
    }

    // A v1 listener (with metadata) of stream 1 once the server has its source or relay; the head
    // it got goes to head when asked for.
    static std::unique_ptr<kxtest::rawListener> listenerOf(const kxtest::serverProcess& server,
                                                           std::string* headOut = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto listener = std::make_unique<kxtest::rawListener>(
                server.portBase(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: RawTest/1\r\n"
                                   "Icy-MetaData: 1\r\n\r\n");
            const std::string head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_EQ(head.rfind("ICY 200 OK", 0), 0u) << head;
                if (headOut) {
                    *headOut = head;
                }
                return listener;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::vector<std::unique_ptr<kxtest::serverProcess>> servers;
    std::unique_ptr<kxtest::testEncoder> encoder;
};

// A v1 listener's stream taken apart as it is read: the audio must be the origin's from some
// point on, and the blocks carry the titles.
class icyReader {
public:
    icyReader(std::unique_ptr<kxtest::rawListener> listener_, const std::string& origin)
        : listener(std::move(listener_)), audio(origin), parsed(metaint) {}
    ~icyReader() { checkAudio(); }

    // Reads until a block holds exactly the text; how long that took, or nothing.
    bool readUntilBlock(const std::string& block,
                        std::chrono::steady_clock::duration* took = nullptr,
                        std::chrono::milliseconds timeout = 10s) {
        const auto start = std::chrono::steady_clock::now();
        const size_t seen = parsed.blocks.size();
        while (std::chrono::steady_clock::now() - start < timeout) {
            parsed.feed(listener->body(metaint + 1, 2s));
            if (std::find(parsed.blocks.begin() + static_cast<long>(seen), parsed.blocks.end(),
                          block) != parsed.blocks.end()) {
                if (took) {
                    *took = std::chrono::steady_clock::now() - start;
                }
                return true;
            }
        }
        return false;
    }

    // Reads on until at least n audio bytes came.
    void readAudio(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (parsed.audio.size() < n && std::chrono::steady_clock::now() < deadline) {
            parsed.feed(listener->body(metaint + 1, 2s));
        }
        EXPECT_GE(parsed.audio.size(), n);
    }

private:
    void checkAudio() const {
        EXPECT_EQ(parsed.error, "");
        const size_t from = audio.find(parsed.audio.substr(0, 64));
        EXPECT_NE(from, std::string::npos) << "the audio is not the origin's";
        if (from != std::string::npos) {
            EXPECT_TRUE(audio.compare(from, parsed.audio.size(), parsed.audio) == 0)
                << "the audio differs from the origin's after position " << from;
        }
    }

    std::unique_ptr<kxtest::rawListener> listener;
    const std::string& audio;
    kxtest::icyStreamParser parsed;
};

TEST_F(relayChainEndToEnd, aRelayOfOurKindCarriesAudioAndTitlesAndItsQuillonListenersGetThem) {
    kxtest::serverProcess& a = startServer();
    const std::string audio = kxtest::randomBytes(6000000);
    feed(a, audio);
    EXPECT_EQ(setTitle(a, "First Title"), "");
    kxtest::serverProcess& b = startServer(&a);

    const std::string upstream = "127.0.0.1:" + std::to_string(a.portBase()) + "/";
    EXPECT_TRUE(b.waitForLogLine("[" + upstream + "] Connecting as relay."));
    EXPECT_TRUE(b.waitForLogLine("[RELAY " + upstream +
                                 " sid=1] Relay connected using Quillon "
                                 "protocol"))
        << b.output() << b.errors();

    icyReader listener(listenerOf(b), audio);
    EXPECT_TRUE(listener.readUntilBlock("StreamTitle='First Title';"));
    EXPECT_EQ(setTitle(a, "Second Title"), "");
    std::chrono::steady_clock::duration took{};
    EXPECT_TRUE(listener.readUntilBlock("StreamTitle='Second Title';", &took));
    EXPECT_LT(took, 5s) << "the title change reaches the relay's listener soon";
    listener.readAudio(200000);

    // A lists the relay among its listeners.
    kxtest::rawListener stats(a.portBase(), "GET /admin.cgi?pass=adminpass&mode=viewxml&sid=1&"
                                            "page=3 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string listeners = stats.untilClosed();
    EXPECT_NE(listeners.find("<USERAGENT>kx_rado2 Quillon/2.1 Larkspan "), std::string::npos)
        << listeners;

    // B's own Quillon 2 players get A's audio in whole messages, with the title's metadata.
    kxtest::quilPlayer player(b.portBase(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: "
                                            "TestPlayer Quillon/2.1\r\n\r\n");
    EXPECT_EQ(player.head().rfind("HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\n", 0),
              0u);
    std::string payloads;
    bool titleSeen = false;
    const auto& messages = player.readUntil([&](const std::vector<kxtest::quilMessage_t>& m) {
        payloads.clear();
        titleSeen = false;
        for (const kxtest::quilMessage_t& message : m) {
            if (message.type == 0x7000) {
                payloads += message.payload;
            }
            titleSeen |=
                message.type == 0x3902 && message.payload.find("Second Title") != std::string::npos;
        }
        return titleSeen && payloads.size() > 50000;
    });
    EXPECT_TRUE(player.wellFormed());
    EXPECT_TRUE(titleSeen) << messages.size() << " messages";
    ASSERT_GT(payloads.size(), 50000u);
    const size_t from = audio.find(payloads.substr(0, 64));
    ASSERT_NE(from, std::string::npos);
    EXPECT_TRUE(audio.compare(from, payloads.size(), payloads) == 0);
}

// The relay learns its upstream's content type (ours names none in its Quillon answer) from the
// audio, so players that insist on it play the relay; and when the relay's connection drops and
// comes back, the same stream goes on, its listeners with it.
TEST_F(relayChainEndToEnd, aRelayOfOurKindServesItsUpstreamsContentTypeAcrossReconnects) {
    ASSERT_FALSE(kxtest::findProgram("mpg123").empty())
        << "mpg123 is not installed; scripts/test installs it";
    kxtest::serverProcess& a = startServer();
    feedTone(a);
    kxtest::serverProcess& b = startServer(&a);
    const std::string connected =
        "[RELAY 127.0.0.1:" + std::to_string(a.portBase()) + "/ sid=1] Relay connected using";
    ASSERT_TRUE(b.waitForLogLine(connected)) << b.output() << b.errors();

    std::string head;
    kxtest::heldListener held(listenerOf(b, &head));
    EXPECT_NE(head.find("\r\ncontent-type:audio/mpeg\r\n"), std::string::npos) << head;
    const std::string url = "http://127.0.0.1:" + std::to_string(b.portBase()) + "/";
    std::string output;
    EXPECT_EQ(kxtest::runProgram({"mpg123", "-t", "-n", "100", url}, output, 30s), 0) << output;
    EXPECT_EQ(output.find("MIME type"), std::string::npos) << output;
    EXPECT_NE(output.find("MPEG 1.0 L III"), std::string::npos) << output;

    // A drops the relay's connection (an administrator kicks that listener): B connects again.
    kxtest::rawListener stats(a.portBase(), "GET /admin.cgi?pass=adminpass&mode=viewxml&sid=1&"
                                            "page=3 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string listeners = stats.untilClosed();
    const size_t uid = listeners.find("<UID>");
    ASSERT_NE(uid, std::string::npos) << listeners;
    const std::string key = listeners.substr(uid + 5, listeners.find("</UID>", uid) - uid - 5);
    kxtest::rawListener kick(a.portBase(), "GET /admin.cgi?pass=adminpass&mode=kickdst&sid=1&"
                                           "kickdst=" +
                                               key + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    kick.untilClosed();
    ASSERT_TRUE(b.waitForLogLine("Larkspan2/Quil Relay disconnected")) << b.output();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    auto relayConnections = [&] {
        const auto messages = b.outputMessages();
        return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(connected) != std::string::npos;
        });
    };
    while (relayConnections() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(relayConnections(), 2) << b.output() << b.errors();

    const size_t before = held.size();
    EXPECT_TRUE(held.waitBeyond(before + 64000, 15s))
        << "the listener from before the reconnect "
        << (held.closedByServer() ? "was closed" : "gets nothing") << "\n"
        << b.errors();
    listenerOf(b, &head);
    EXPECT_NE(head.find("\r\ncontent-type:audio/mpeg\r\n"), std::string::npos) << head;
    EXPECT_EQ(b.errors().find("Content type of stream 1 is empty"), std::string::npos)
        << b.errors();
    EXPECT_EQ(b.output().find("Content type of stream 1 is empty"), std::string::npos);
}

TEST_F(relayChainEndToEnd, aChainOfRelaysPlaysWithTitlesEndToEnd) {
    ASSERT_FALSE(kxtest::findProgram("mpv").empty())
        << "mpv is not installed; scripts/test installs it";
    kxtest::serverProcess& a = startServer();
    const std::string audio = feedTone(a);
    EXPECT_EQ(setTitle(a, "Chain Song"), "");
    kxtest::serverProcess& b = startServer(&a);
    kxtest::serverProcess& c = startServer(&b);
    EXPECT_TRUE(c.waitForLogLine("[RELAY 127.0.0.1:" + std::to_string(b.portBase()) +
                                 "/ sid=1] Relay connected using Quillon protocol"))
        << c.output() << c.errors();

    for (kxtest::serverProcess* server : {&a, &b, &c}) {
        icyReader listener(listenerOf(*server), audio);
        EXPECT_TRUE(listener.readUntilBlock("StreamTitle='Chain Song';"))
            << "server on " << server->portBase();
        listener.readAudio(100000);
    }

    std::string output;
    const std::string url = "http://127.0.0.1:" + std::to_string(c.portBase()) + "/";
    EXPECT_EQ(kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null",
                                  "--ao-null-untimed", "--length=3", url},
                                 output, 30s),
              0)
        << output;
    EXPECT_NE(output.find("(+) Audio --aid=1 (mp3"), std::string::npos) << output;
    EXPECT_NE(output.find("icy-title: Chain Song"), std::string::npos) << output;
    EXPECT_NE(output.find("Exiting... (End of file)"), std::string::npos) << output;
}

// B restarts within seconds: C, which had relayed B for longer than its reconnect time, tries
// again soon (1, 2, 4 ... seconds) instead of waiting the default 30 s, and its listener, whose
// send limit is also 30 s, plays on.
TEST_F(relayChainEndToEnd, aShortRestartInTheMiddleOfAChainKeepsTheListenersBelowIt) {
    kxtest::serverProcess& a = startServer();
    feed(a, kxtest::randomBytes(12000000)); // three minutes at the test's pace
    kxtest::serverProcess& b = startServer(&a, true);
    kxtest::serverProcess& c = startServer(&b, true);
    const std::string connected =
        "[RELAY 127.0.0.1:" + std::to_string(b.portBase()) + "/ sid=1] Relay connected using";
    ASSERT_TRUE(c.waitForLogLine(connected, 20s)) << c.output() << c.errors();
    kxtest::heldListener held(listenerOf(c));
    // A feed counts as working once it has lived the reconnect time (a shorter one fails as
    // an upstream that drops every relay at once does, and waits the reconnect time).
    std::this_thread::sleep_for(31s);
    ASSERT_FALSE(held.closedByServer());

    b.sendSignal(SIGTERM);
    ASSERT_EQ(b.waitForExit(20s), 0);
    ASSERT_TRUE(c.waitForLogLine("Relay disconnected")) << c.output();
    std::this_thread::sleep_for(2s); // B is down for a while
    ASSERT_TRUE(b.startAndWaitUntilListening()) << b.output() << b.errors();

    const auto deadline = std::chrono::steady_clock::now() + 40s;
    auto relayConnections = [&] {
        const auto messages = c.outputMessages();
        return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(connected) != std::string::npos;
        });
    };
    while (relayConnections() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(relayConnections(), 2) << c.output() << c.errors();
    const size_t before = held.size();
    EXPECT_TRUE(held.waitBeyond(before + 64000, 20s))
        << "C's listener from before the restart "
        << (held.closedByServer() ? "was closed" : "gets nothing") << "\n"
        << c.output();
}

} // namespace
