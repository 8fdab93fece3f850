// End to end on 127.0.0.1: the real kx_rado2 binary on a temporary configuration, a v1 test
// encoder and raw listeners on sockets, and the real encoder and players from Debian (shout,
// ffmpeg, mpv, mpg123). Checks the login answers, the listener's reply head byte for byte, where
// the metadata blocks fall, that the audio is the source's, the refusals and the bad-input lines,
// and that none of these disturbs a listener already playing.
#include "support/icyStreamParser.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t bytesPerSecond = 16000; // 128 kbit/s
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";
// Compared with the whole reply up to the close, so one extra or missing byte fails. A banned
// address and a refused user agent both get exactly this answer.
const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection: close\r\n\r\n";
// The bit rate agrees with bytesPerSecond: 128 kbit/s is 128000 / 8 = 16000 bytes a second. The
// station values come back in the expected listener heads and in the players' output, so a change
// here has to be repeated there.
const std::string e2eHeaders =
    "icy-name:E2E Radio\r\nicy-genre:Tests\r\nicy-url:http://e2e.example/"
    "\r\nicy-pub:0\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";

// Each test runs its own server, in a fixed order: prepare() creates it, start() launches it,
// feed() attaches a source, and headOnceFed() waits until listeners are admitted. Listeners
// connect to the base port and v1 encoders to the port above it.
class v1EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing binary shows up
        // as this one message and not as a string of connection errors.
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    }

    // Builds the server's configuration; files may be placed in its folder before start().
    void prepare(const std::vector<std::string>& extraLines = {}) {
        // Until this runs, server is null and base is 0. The folder exists from here on, which
        // lets a test put a ban list or an audio file there before the server reads its
        // configuration.
        server = std::make_unique<kxtest::serverProcess>(extraLines);
        base = server->portBase();
    }

    void start() {
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        // The first wait alone is not enough: encoders connect to the second port, so a test that
        // logs in straight away needs that listening line too.
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    // The build date the server shows in its replies, from its start-up line.
    std::string serverDate() const {
        const std::string out = server->output();
        const size_t line = out.find("[Larkspan] Vantor/mac v ");
        // Each search starts where the previous one matched, so parentheses earlier in the output
        // are passed over. For a line ending in "(abc)" the length is close - open - 1 = 3.
        // Without the start-up line the result is empty, and substr is not reached.
        const size_t open = out.find('(', line);
        const size_t close = out.find(')', open);
        return line == std::string::npos ? std::string() : out.substr(open + 1, close - open - 1);
    }

    // The complete reply, used both when the stream has no source yet and when the requested
    // stream does not exist. It contains the date from the server's output, so it can only be
    // built after start().
    std::string icy401() const {
        return "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Larkspan Vantor/mac v" +
               serverDate() +
               "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
    }

    // Only the part of the head that does not depend on the source. Tests append the station lines
    // and the closing blank line, plus icy-metaint for a listener that asked for metadata.
    std::string okHeadStart() const {
        return "ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a "
               "href=\"http://www.tunewell.example/\">Tunewell</a><BR>\r\nicy-notice2:Larkspan "
               "Vantor/mac v" +
               serverDate() + "<BR>\r\n";
    }

    // Waits instead of looking once: the server is a separate process, and its log line may appear
    // after the client already has its answer.
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return server->waitForLogLine(text, timeout);
    }

    // A logged-in test encoder sending audio: a burst, then paced in real time.
    std::unique_ptr<kxtest::testEncoder> feed(const std::string& audio, size_t burst,
                                              const std::string& headers = e2eHeaders) {
        // The order is the protocol's: password, answer, headers, then audio. The checks are
        // EXPECT because googletest's ASSERT macros need a function returning void. A burst of
        // 64000 bytes, for example, is four seconds of audio sent ahead of the real-time pacing.
        auto encoder = std::make_unique<kxtest::testEncoder>(base + 1);
        EXPECT_EQ(encoder->login("sourcepass"), ok2) << server->output() << server->errors();
        EXPECT_TRUE(encoder->sendHeaders(headers));
        encoder->startAudio(audio, bytesPerSecond, burst);
        return encoder;
    }

    // A listener's request for the stream, with or without ICY metadata.
    static std::string streamRequest(bool metadata, const std::string& agent = "RawTest/1",
                                     const std::string& path = "/") {
        // The Icy-MetaData line alone decides whether the reply announces icy-metaint and the body
        // carries blocks. The agent is a parameter because the server refuses some agents by name.
        return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n" +
               (metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
    }

    // The head a listener gets once the source is attached (retries while it gets a 401).
    std::string headOnceFed(std::unique_ptr<kxtest::rawListener>& listener, bool metadata,
                            std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A refused connection is finished, so each try needs a new one. After the deadline
            // the last head is returned as it is, and the caller's own check then shows what the
            // server answered.
            listener = std::make_unique<kxtest::rawListener>(base, streamRequest(metadata));
            const std::string head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || std::chrono::steady_clock::now() >= deadline) {
                return head;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
};

TEST_F(v1EndToEnd, anEncoderLogsInWithItsPasswordAndAWrongOneIsRefused) {
    prepare();
    start();
    kxtest::testEncoder wrong(base + 1);
    // The refusal has three parts, each checked: the exact answer, the close by the server, and
    // the log line. The login that follows shows that the port still takes encoders afterwards.
    EXPECT_EQ(wrong.login("not-the-password"), "invalid password\r\n");
    EXPECT_TRUE(wrong.closedByServer());
    EXPECT_TRUE(logged("] connection denied. Bad password."));

    kxtest::testEncoder right(base + 1);
    EXPECT_EQ(right.login("sourcepass"), ok2);
}

TEST_F(v1EndToEnd, aRawListenerGetsTheHeadTheBlocksAndTheSourcesBytes) {
    prepare();
    start();
    // Random bytes make a 64-byte excerpt practically unique, so finding it gives the listener's
    // true position in the source. Repeating audio could match in several places.
    const std::string audio = kxtest::randomBytes(600000);
    auto encoder = feed(audio, 200000);

    std::unique_ptr<kxtest::rawListener> withMetadata;
    const std::string head = headOnceFed(withMetadata, true);
    // The server writes the station lines in its own order: content-type comes before icy-pub
    // here, while the encoder sent it last.
    EXPECT_EQ(head, okHeadStart() + "icy-name:E2E Radio\r\nicy-genre:Tests\r\nicy-url:http://"
                                    "e2e.example/\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n"
                                    "icy-metaint:8192\r\nicy-br:128\r\n\r\n");
    kxtest::icyStreamParser parsed(8192);
    // Five stretches of 8192 audio bytes, each followed by an empty metadata block, which is a
    // single zero length byte: 40960 + 5 = 40965 bytes.
    parsed.feed(withMetadata->body(5 * 8192 + 5));
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.audioBeforeBlock, (std::vector<size_t>{8192, 16384, 24576, 32768, 40960}));
    EXPECT_EQ(parsed.blocks, std::vector<std::string>(5, "")) << "a v1 source sends no titles";
    // A listener need not start at the source's first byte. Its position is looked up first, and
    // everything it received must then follow from there without a gap.
    const size_t from = audio.find(parsed.audio.substr(0, 64));
    ASSERT_NE(from, std::string::npos) << "the audio is not the source's";
    EXPECT_TRUE(audio.compare(from, parsed.audio.size(), parsed.audio) == 0)
        << "the audio differs from the source's bytes after position " << from;

    kxtest::rawListener plain(base, streamRequest(false));
    EXPECT_EQ(plain.head(), okHeadStart() + "icy-name:E2E Radio\r\nicy-genre:Tests\r\nicy-url:"
                                            "http://e2e.example/\r\ncontent-type:audio/mpeg\r\n"
                                            "icy-pub:0\r\nicy-br:128\r\n\r\n");
    // Without metadata the body is pure audio. 50000 bytes pass the 8192 mark six times (6 * 8192
    // = 49152), so a block inserted by mistake would break the comparison below.
    const std::string plainAudio = plain.body(50000);
    ASSERT_EQ(plainAudio.size(), 50000u);
    const size_t plainFrom = audio.find(plainAudio.substr(0, 64));
    ASSERT_NE(plainFrom, std::string::npos);
    EXPECT_TRUE(audio.compare(plainFrom, plainAudio.size(), plainAudio) == 0);
}

TEST_F(v1EndToEnd, theDebianEncoderStreamsIntoIt) {
    ASSERT_FALSE(kxtest::findProgram("shout").empty())
        << "shout (libshout-tools) is not installed; scripts/test installs it";
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    prepare();
    const std::string mp3 = server->directory() + "/tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(mp3, 12), "");
    start();
    // The base port is given, not the encoder port: libshout's icy protocol itself connects to the
    // port one above.
    kxtest::backgroundProgram shout({"shout", "--proto", "icy", "--usage", "audio", "--format",
                                     "mp3", "-H", "127.0.0.1", "-P", std::to_string(base), "--pass",
                                     "sourcepass", "--tls-mode", "disabled", "--station-name",
                                     "Shout Radio", "--station-genre", "Tones"},
                                    server->directory() + "/shout.txt", mp3);
    ASSERT_TRUE(shout.started());

    std::unique_ptr<kxtest::rawListener> listener;
    // Allows more than the default five seconds, since shout has to start and log in as a separate
    // program first.
    const std::string head = headOnceFed(listener, false, 8s);
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << server->errors();
    EXPECT_NE(head.find("\r\nicy-name:Shout Radio\r\nicy-genre:Tones\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\ncontent-type:audio/mpeg\r\n"), std::string::npos) << head;
    const std::string received = listener->body(16000);
    ASSERT_EQ(received.size(), 16000u);
    const std::string file = kxtest::readFile(mp3);
    EXPECT_NE(file.find(received.substr(0, 4000)), std::string::npos)
        << "the listener's audio is not the encoder's file";
    EXPECT_EQ(server->errors().find("Bad icy header string"), std::string::npos)
        << server->errors();
}

TEST_F(v1EndToEnd, debianPlayersDecodeAndPlayTheStream) {
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    ASSERT_FALSE(kxtest::findProgram("mpv").empty())
        << "mpv is not installed; scripts/test installs it";
    ASSERT_FALSE(kxtest::findProgram("mpg123").empty())
        << "mpg123 is not installed; scripts/test installs it";
    prepare();
    const std::string mp3 = server->directory() + "/tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(mp3, 30), "");
    start();
    auto encoder = feed(kxtest::readFile(mp3), 10 * bytesPerSecond);
    std::unique_ptr<kxtest::rawListener> probe;
    // The players below connect once and do not retry, so this probe waits until the stream is
    // really being served.
    ASSERT_EQ(headOnceFed(probe, false).rfind("ICY 200 OK", 0), 0u);
    probe.reset();

    const std::string url = "http://127.0.0.1:" + std::to_string(base) + "/";
    std::string output;
    EXPECT_EQ(kxtest::runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-icy", "1", "-i", url,
                                  "-t", "5", "-f", "null", "-"},
                                 output, 20s),
              0)
        << output;
    EXPECT_NE(output.find("icy-name        : E2E Radio"), std::string::npos) << output;
    EXPECT_NE(output.find("Audio: mp3, 44100 Hz"), std::string::npos) << output;
    // The missing first letter makes the search match both "Error" and "error".
    EXPECT_EQ(output.find("rror"), std::string::npos) << output;
    EXPECT_NE(output.find("time=00:00:05.00"), std::string::npos) << output;

    // The untimed null output does not play in real time, so three seconds of audio need not take
    // three seconds of the 20 allowed.
    EXPECT_EQ(kxtest::runProgram({"mpv", "--no-config", "--no-video", "--ao=null",
                                  "--ao-null-untimed", "--length=3", url},
                                 output, 20s),
              0)
        << output;
    EXPECT_NE(output.find("(+) Audio --aid=1 (mp3"), std::string::npos) << output;
    EXPECT_NE(output.find("Exiting... (End of file)"), std::string::npos) << output;

    // mpg123 decodes 100 frames (2.6 seconds) to its test output.
    EXPECT_EQ(kxtest::runProgram({"mpg123", "-v", "-t", "-n", "100", url}, output, 20s), 0)
        << output;
    EXPECT_NE(output.find("ICY-NAME: E2E Radio"), std::string::npos) << output;
    EXPECT_NE(output.find("MPEG 1.0 L III"), std::string::npos) << output;
    EXPECT_NE(output.find("Decoding of "), std::string::npos) << output;
}

TEST_F(v1EndToEnd, refusesWithTheAnswersOfEachRule) {
    // One listener place makes the order matter: the early request must be refused without using
    // it up, and the admitted listener then holds it for the rest of the test.
    prepare({"maxuser=1"});
    {
        // The inner block closes the file, and so flushes it, before the server starts.
        std::ofstream ban(server->directory() + "/kx_serv.ban");
        ban << "127.0.0.2;255;end-to-end test\n";
    }
    start();
    kxtest::rawListener beforeSource(base, streamRequest(false));
    EXPECT_EQ(beforeSource.untilClosed(), icy401());

    auto encoder = feed(kxtest::randomBytes(400000), 100000);
    std::unique_ptr<kxtest::rawListener> admitted;
    ASSERT_EQ(headOnceFed(admitted, false).rfind("ICY 200 OK", 0), 0u);

    kxtest::rawListener full(base, streamRequest(false));
    EXPECT_EQ(full.untilClosed(), "ICY 503 Server Full\r\nicy-notice1:<BR>Larkspan Vantor/mac v" +
                                      serverDate() +
                                      "<BR>\r\nicy-notice2:This server has reached its user "
                                      "limit<BR>\r\n\r\n");
    // The server is full at this point, yet the answer is the 401 and not the 503: a missing
    // stream is reported ahead of the user limit. The 403 refusals below also come while it is
    // full.
    kxtest::rawListener noSuchStream(base, streamRequest(false, "RawTest/1", "/stream/5/"));
    EXPECT_EQ(noSuchStream.untilClosed(), icy401());

    kxtest::rawListener banned(base, streamRequest(false), "127.0.0.2");
    EXPECT_EQ(banned.untilClosed(), forbidden);
    EXPECT_TRUE(logged("[127.0.0.2] IP in ban list. Disconnecting"));
    for (const char* saver : {"StreamRipper/1.6", "NetCopy 2.0"}) {
        kxtest::rawListener savers(base, streamRequest(false, saver));
        EXPECT_EQ(savers.untilClosed(), forbidden) << saver;
    }
    EXPECT_TRUE(logged("] Stream savers not allowed"));
    EXPECT_EQ(admitted->body(20000).size(), 20000u) << "the admitted listener kept playing";
}

TEST_F(v1EndToEnd, badInputGetsItsLogLineAndDisturbsNoOne) {
    prepare();
    start();
    const std::string audio = kxtest::randomBytes(1200000);
    auto encoder = feed(audio, 64000);
    std::unique_ptr<kxtest::rawListener> playing;
    ASSERT_EQ(headOnceFed(playing, false).rfind("ICY 200 OK", 0), 0u);
    const std::string first = playing->body(64000);
    ASSERT_EQ(first.size(), 64000u);
    const size_t from = audio.find(first.substr(0, 64));
    ASSERT_NE(from, std::string::npos);

    std::string manyHeaders;
    for (int i = 0; i < 100; ++i) {
        manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    }
    // Each request is paired with the log line it must cause: a request line without a path, an
    // overlong header line, 100 header lines, and a header without a colon.
    const std::vector<std::pair<std::string, std::string>> badRequests = {
        {"GET\r\nHost: a\r\n\r\n", "] Badly formed HTTP request [GET]"},
        {"GET / HTTP/1.0\r\nX-Long: " + std::string(3000, 'x') + "\r\n\r\n",
         "] protocol header line is too large"},
        {"GET / HTTP/1.0\r\n" + manyHeaders + "\r\n", "] Max HTTP header lines exceeded"},
        {"GET / HTTP/1.0\r\nno colon in this line\r\n\r\n",
         "] connection rejected. Bad HTTP header string [no colon in this line]"},
    };
    for (const auto& bad : badRequests) {
        kxtest::rawListener peer(base, bad.first);
        // Malformed requests are closed without a single byte of reply, so the log line is the
        // only sign of the reason.
        EXPECT_EQ(peer.untilClosed(), "") << bad.second;
        EXPECT_TRUE(logged(bad.second)) << bad.second;
    }

    // Both encoders log in while the first one is feeding, and neither completes its headers: one
    // sends a line without a colon, the other closes in the middle of a line. The playing stream
    // must survive both.
    kxtest::testEncoder garbage(base + 1);
    EXPECT_EQ(garbage.login("sourcepass"), ok2);
    garbage.sendHeaders("icy-name:x\r\nthis is not a header\r\n");
    EXPECT_TRUE(logged("] connection rejected. Bad icy header string [this is not a header]"));
    kxtest::testEncoder half(base + 1);
    EXPECT_EQ(half.login("sourcepass"), ok2);
    half.sendHeaders("icy-name:half");
    half.close();
    EXPECT_TRUE(logged("] Remote socket closed while waiting for data"));

    // The listener goes on with bytes the encoder sent after all of the above.
    const size_t sentNow = encoder->audioSent();
    // The next unread byte is at from + first.size(). Reading up to sentNow covers what was sent
    // so far, and 8000 more is half a second of later audio. With from 0 and sentNow 100000,
    // wanted is 100000 - 64000 + 8000 = 44000.
    const size_t wanted = sentNow - from - first.size() + 8000;
    const std::string more = playing->body(wanted, 10s);
    ASSERT_EQ(more.size(), wanted);
    // Continues exactly where the first read ended, so a skipped or repeated stretch fails as well
    // as foreign bytes.
    EXPECT_TRUE(audio.compare(from + first.size(), more.size(), more) == 0);
}

} // namespace
