// End to end on 127.0.0.1: the real kx_rado2 binary and the libshout encoders from Debian as
// people run them (gst-launch-1.0 with shout2send, ezstream, shout), with their default
// settings. Checks that each streams in on the ICY protocol (a raw listener gets the encoder's
// audio), that the titles they send reach the stream once each (answered, so not retried), and
// what an encoder set to the HTTP source protocol is told.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class libshoutEncoders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
        ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
            << "ffmpeg is not installed; scripts/test installs it";
        server = std::make_unique<kxtest::serverProcess>();
        base = server->portBase();
        mp3 = server->directory() + "/tone.mp3";
        ASSERT_EQ(kxtest::makeToneMP3(mp3, 20), "");
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    static void requireProgram(const std::string& name, const std::string& package) {
        ASSERT_FALSE(kxtest::findProgram(name).empty())
            << name << " (" << package << ") is not installed; scripts/test installs it";
    }

    std::unique_ptr<kxtest::backgroundProgram> run(const std::vector<std::string>& argv,
                                                   const std::string& name) {
        auto program = std::make_unique<kxtest::backgroundProgram>(argv, server->directory() + "/" +
                                                                             name + ".txt");
        EXPECT_TRUE(program->started());
        return program;
    }

    std::string programOutput(const std::string& name) const {
        return kxtest::readFile(server->directory() + "/" + name + ".txt");
    }

    // The head a listener gets once the source is attached (retries while it gets a 401).
    std::string headOnceFed(std::unique_ptr<kxtest::rawListener>& listener,
                            std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            listener = std::make_unique<kxtest::rawListener>(
                base, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: RawTest/1\r\n\r\n");
            const std::string head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || std::chrono::steady_clock::now() >= deadline) {
                return head;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // A listener gets a head and audio bytes that come from the encoder's file.
    void expectTheFileStreamsIn(const std::string& file) {
        std::unique_ptr<kxtest::rawListener> listener;
        const std::string head = headOnceFed(listener);
        ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << server->errors();
        const std::string received = listener->body(16000);
        ASSERT_EQ(received.size(), 16000u) << server->errors();
        EXPECT_NE(kxtest::readFile(file).find(received.substr(0, 4000)), std::string::npos)
            << "the listener's audio is not the encoder's file";
        EXPECT_EQ(server->errors().find("Bad icy header string"), std::string::npos)
            << server->errors();
    }

    // The title listeners are shown (/currentsong); empty while there is none.
    std::string currentSong() const {
        kxtest::rawListener page(base,
                                 "GET /currentsong?sid=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string answer = page.head() + page.untilClosed();
        const size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : answer.substr(body + 4);
    }

    ::testing::AssertionResult titleBecomes(const std::string& title,
                                            std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string shown;
        while (std::chrono::steady_clock::now() < deadline) {
            shown = currentSong();
            if (shown == title) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(100ms);
        }
        return ::testing::AssertionFailure()
               << "the title is [" << shown << "], not [" << title << "]\n"
               << server->errors();
    }

    // The title updates were answered, so the encoder sent each once: it never probed the server
    // with a listener request (libshout's retry after an update it takes for failed) and
    // reported no failure. agent: a word of the user agent its probes would carry.
    void expectTitlesSentOnce(const std::string& name, const std::string& agent) const {
        std::this_thread::sleep_for(1s); // a retry would follow within this
        for (const std::string& message : server->outputMessages()) {
            EXPECT_FALSE(message.find("client connection accepted. " + agent) != std::string::npos)
                << "a listener probe after a title update: " << message;
        }
        EXPECT_EQ(server->errors().find("Max users reached"), std::string::npos)
            << server->errors();
        EXPECT_EQ(programOutput(name).find("shout_set_metadata"), std::string::npos)
            << programOutput(name);
    }

    // The tone with a title tag, as a player's library file has it.
    std::string titledMP3(const std::string& title) const {
        const std::string path = server->directory() + "/titled.mp3";
        std::string output;
        EXPECT_EQ(
            kxtest::runProgram({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                mp3, "-c", "copy", "-metadata", "title=" + title, "-y", path},
                               output, 30s),
            0)
            << output;
        return path;
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
    std::string mp3;
};

// What an encoder probing for TLS (libshout's default before each title update) and an encoder
// set to the HTTP source protocol are answered, on both ports, byte for byte.
TEST_F(libshoutEncoders, otherHttpMethodsAreAnsweredAsHttpNeverAsAPassword) {
    const std::string answer405 = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nConnection: "
                                  "close\r\nContent-Length: 0\r\n\r\n";
    const std::string answer501 =
        "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 59\r\n\r\nHTTP source protocol is not supported; use the ICY protocol";
    const struct {
        const char* request;
        const std::string& answer;
    } rows[] = {
        {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: libshout/2.4.6\r\nConnection: "
         "Upgrade\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n\r\n",
         answer405},
        {"SOURCE /stream HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
         "c291cmNlOnNvdXJjZXBhc3M=\r\nContent-Type: audio/mpeg\r\n\r\n",
         answer501},
        {"PUT /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n\r\n", answer501},
        {"POST /admin.cgi HTTP/1.0\r\nContent-Length: 0\r\n\r\n", answer405},
    };
    for (const auto& row : rows) {
        for (const int port : {base, base + 1}) {
            kxtest::rawListener peer(port, row.request);
            EXPECT_EQ(peer.untilClosed(), row.answer) << row.request << " on " << port;
        }
    }
    EXPECT_TRUE(
        server->waitForLogLine("] HTTP source protocol is not supported; use the ICY protocol"));
    EXPECT_EQ(server->errors().find("Bad password"), std::string::npos) << server->errors();
}

// shout2send with its defaults but the protocol (libshout's TLS mode: it probes each title
// update with OPTIONS and an Upgrade header) streams in and sets the title from its tags.
TEST_F(libshoutEncoders, shout2sendStreamsInAndSetsTitles) {
    requireProgram("gst-launch-1.0", "gstreamer1.0-tools, gstreamer1.0-plugins-good");
    auto gst =
        run({"gst-launch-1.0", "-q", "filesrc", "location=" + mp3, "!", "mpegaudioparse", "!",
             "taginject", "tags=title=Tone,artist=Generator", "!", "shout2send", "protocol=icy",
             "ip=127.0.0.1", "port=" + std::to_string(base), "password=sourcepass"},
            "gst");
    expectTheFileStreamsIn(mp3);
    EXPECT_TRUE(titleBecomes("Generator - Tone")) << programOutput("gst");
    expectTitlesSentOnce("gst", "GStreamer");
}

// ezstream on the ICY protocol with the default TLS setting ("May"): a file with a title tag.
TEST_F(libshoutEncoders, ezstreamStreamsInAndSetsTitles) {
    requireProgram("ezstream", "ezstream");
    const std::string file = titledMP3("Easy Title");
    const std::string config = server->directory() + "/ezstream.xml";
    std::ofstream(config) << "<ezstream><servers><server><protocol>ICY</protocol>"
                             "<hostname>127.0.0.1</hostname><port>"
                          << base
                          << "</port><password>sourcepass</password></server></servers>"
                             "<streams><stream><mountpoint>/stream</mountpoint><format>MP3"
                             "</format></stream></streams><intakes><intake><filename>"
                          << file << "</filename></intake></intakes></ezstream>\n";
    chmod(config.c_str(), 0600); // ezstream refuses a configuration others may read
    auto ezstream = run({"ezstream", "-c", config}, "ezstream");
    expectTheFileStreamsIn(file);
    EXPECT_TRUE(titleBecomes("Easy Title")) << programOutput("ezstream");
    expectTitlesSentOnce("ezstream", "libshout");
}

TEST_F(libshoutEncoders, shoutWithTlsModeAutoStreamsIn) {
    requireProgram("shout", "libshout-tools");
    auto shout = std::make_unique<kxtest::backgroundProgram>(
        std::vector<std::string>{"shout", "--proto", "icy", "--usage", "audio", "--format", "mp3",
                                 "-H", "127.0.0.1", "-P", std::to_string(base), "--pass",
                                 "sourcepass", "--tls-mode", "auto", "--station-name", "Auto TLS"},
        server->directory() + "/shout.txt", mp3);
    ASSERT_TRUE(shout->started());
    expectTheFileStreamsIn(mp3);
}

// Left on the HTTP source protocol (their real default), both are told it is not served and
// give up at once, instead of spinning on an answer they cannot read.
TEST_F(libshoutEncoders, encodersOnTheHttpSourceProtocolAreToldToUseIcy) {
    requireProgram("gst-launch-1.0", "gstreamer1.0-tools, gstreamer1.0-plugins-good");
    requireProgram("ezstream", "ezstream");
    std::string output;
    EXPECT_EQ(
        kxtest::runProgram({"gst-launch-1.0", "filesrc", "location=" + mp3, "!", "mpegaudioparse",
                            "!", "shout2send", "ip=127.0.0.1", "port=" + std::to_string(base),
                            "password=sourcepass", "mount=/stream"},
                           output, 20s),
        1)
        << output;
    EXPECT_NE(output.find("Login failed"), std::string::npos) << output;

    const std::string config = server->directory() + "/ezstream.xml";
    std::ofstream(config) << "<ezstream><servers><server><hostname>127.0.0.1</hostname><port>"
                          << base
                          << "</port><password>sourcepass</password></server></servers>"
                             "<streams><stream><mountpoint>/stream</mountpoint><format>MP3"
                             "</format></stream></streams><intakes><intake><filename>"
                          << mp3 << "</filename></intake></intakes></ezstream>\n";
    chmod(config.c_str(), 0600);
    EXPECT_NE(kxtest::runProgram({"ezstream", "-c", config}, output, 20s), -2) << output;
    EXPECT_NE(output.find("Login failed"), std::string::npos) << output;
    EXPECT_TRUE(
        server->waitForLogLine("] HTTP source protocol is not supported; use the ICY protocol"));
}

// shout2send on the ICY protocol with nothing but its connection settings: no name, no genre
// (it sends those fields empty). It sends no titles here: that is the test below.
TEST_F(libshoutEncoders, shout2sendWithoutNameOrGenreStreamsIn) {
    requireProgram("gst-launch-1.0", "gstreamer1.0-tools, gstreamer1.0-plugins-good");
    auto gst = run({"gst-launch-1.0", "-q", "filesrc", "location=" + mp3, "!", "mpegaudioparse",
                    "!", "shout2send", "protocol=icy", "ip=127.0.0.1",
                    "port=" + std::to_string(base), "password=sourcepass", "send-title-info=false"},
                   "gst");
    expectTheFileStreamsIn(mp3);
    std::unique_ptr<kxtest::rawListener> listener;
    const std::string head = headOnceFed(listener);
    EXPECT_NE(head.find("\r\nicy-genre:\r\n"), std::string::npos) << head;
}

} // namespace
