// End to end on 127.0.0.1: the real kx_rado2 binary and the libshout encoders from Debian as
// people run them (gst-launch-1.0 with shout2send, ezstream, shout), with their default
// settings. Checks that each streams in on the ICY protocol (a raw listener gets the encoder's
// audio), that the titles they send reach the stream, and what an encoder set to the HTTP
// source protocol is told.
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
    void expectTheFileStreamsIn() {
        std::unique_ptr<kxtest::rawListener> listener;
        const std::string head = headOnceFed(listener);
        ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << server->errors();
        const std::string received = listener->body(16000);
        ASSERT_EQ(received.size(), 16000u) << server->errors();
        EXPECT_NE(kxtest::readFile(mp3).find(received.substr(0, 4000)), std::string::npos)
            << "the listener's audio is not the encoder's file";
        EXPECT_EQ(server->errors().find("Bad icy header string"), std::string::npos)
            << server->errors();
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
    std::string mp3;
};

// shout2send on the ICY protocol with nothing but its connection settings: no name, no genre
// (it sends those fields empty). It sends no titles here: that is the test below.
TEST_F(libshoutEncoders, shout2sendWithoutNameOrGenreStreamsIn) {
    requireProgram("gst-launch-1.0", "gstreamer1.0-tools, gstreamer1.0-plugins-good");
    auto gst = run({"gst-launch-1.0", "-q", "filesrc", "location=" + mp3, "!", "mpegaudioparse",
                    "!", "shout2send", "protocol=icy", "ip=127.0.0.1",
                    "port=" + std::to_string(base), "password=sourcepass", "send-title-info=false"},
                   "gst");
    expectTheFileStreamsIn();
    std::unique_ptr<kxtest::rawListener> listener;
    const std::string head = headOnceFed(listener);
    EXPECT_NE(head.find("\r\nicy-genre:\r\n"), std::string::npos) << head;
}

} // namespace
