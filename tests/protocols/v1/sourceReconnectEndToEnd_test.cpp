// End to end on 127.0.0.1: the real kx_rado2 binary with Debian's shout as the v1 source, and
// players that stay connected while the encoder goes away and comes back (raw v1 listeners,
// mpv, ffmpeg). shout names no content type; its return is no change of format, so the stream and
// its listeners carry on and play what the returning encoder sends.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The seconds of the last "HH:MM:SS" after the marker in a player's progress output, -1 when
// there is none.
int lastClockReading(const std::string& output, const std::string& marker) {
    const std::regex reading(marker + "(\\d\\d):(\\d\\d):(\\d\\d)");
    int seconds = -1;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), reading);
         it != std::sregex_iterator(); ++it) {
        seconds = std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]);
    }
    return seconds;
}

class sourceReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
        for (const char* program : {"shout", "mpv", "ffmpeg"}) {
            ASSERT_FALSE(kxtest::findProgram(program).empty())
                << program << " is not installed; scripts/test installs it";
        }
        server =
            std::make_unique<kxtest::serverProcess>(std::vector<std::string>{"streamdatadebug=1"});
        base = server->portBase();
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    std::string file(const std::string& name) const { return server->directory() + "/" + name; }

    // shout as the README runs it: no content type, no bitrate.
    std::unique_ptr<kxtest::backgroundProgram> shout(const std::string& mp3,
                                                     const std::string& name) const {
        auto program = std::make_unique<kxtest::backgroundProgram>(
            std::vector<std::string>{"shout", "--proto", "icy", "--usage", "audio", "--format",
                                     "mp3", "-H", "127.0.0.1", "-P", std::to_string(base), "--pass",
                                     "sourcepass", "--tls-mode", "disabled", "--station-name",
                                     "My Radio"},
            file(name + ".txt"), mp3);
        EXPECT_TRUE(program->started());
        return program;
    }

    // A listener admitted once the source is on (retries while it is refused).
    std::unique_ptr<kxtest::heldListener> listenerOnceFed() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto listener = std::make_unique<kxtest::rawListener>(
                base, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: RawTest/1\r\n\r\n");
            const std::string head = listener->head();
            if (head.rfind("ICY 200 OK\r\n", 0) == 0) {
                EXPECT_NE(head.find("content-type:audio/mpeg\r\n"), std::string::npos) << head;
                return std::make_unique<kxtest::heldListener>(std::move(listener));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "no listener admitted: " << head;
                return nullptr;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    size_t countMessages(const std::string& text) const {
        const std::vector<std::string> messages = server->outputMessages();
        return static_cast<size_t>(
            std::count_if(messages.begin(), messages.end(), [&text](const std::string& m) {
                return m.find(text) != std::string::npos;
            }));
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
};

TEST_F(sourceReconnect, shoutComingBackKeepsEveryPlayerPlaying) {
    const std::string first = file("first.mp3");
    const std::string second = file("second.mp3");
    ASSERT_EQ(kxtest::makeToneMP3(first, 40, 440), "");
    ASSERT_EQ(kxtest::makeToneMP3(second, 40, 660), "");
    const std::string secondBytes = kxtest::readFile(second);

    auto encoder = shout(first, "shout-first");
    std::vector<std::unique_ptr<kxtest::heldListener>> raw;
    for (int i = 0; i < 2; ++i) {
        raw.push_back(listenerOnceFed());
        ASSERT_NE(raw.back(), nullptr)
            << kxtest::readFile(file("shout-first.txt")) << server->errors();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(base) + "/";
    kxtest::backgroundProgram mpv(
        {"mpv", "--no-config", "--no-video", "--ao=null", "--length=12", url}, file("mpv.txt"));
    kxtest::backgroundProgram ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-icy", "1", "-i", url,
                                      "-t", "12", "-f", "null", "-"},
                                     file("ffmpeg.txt"));
    ASSERT_TRUE(server->waitForLogLine("client connection accepted. libmpv"));
    ASSERT_TRUE(server->waitForLogLine("client connection accepted. Lavf/"));
    std::this_thread::sleep_for(2s);

    // The encoder goes away; the players wait through the gap without a source.
    encoder->finish(0ms);
    ASSERT_TRUE(server->waitForLogLine(" Source disconnected: the encoder closed the connection"));
    std::this_thread::sleep_for(2s);
    std::vector<size_t> beforeReturn;
    for (const auto& listener : raw) {
        beforeReturn.push_back(listener->size());
    }

    encoder = shout(second, "shout-second");
    for (size_t i = 0; i < raw.size(); ++i) {
        // Three seconds of the returning encoder's audio on the same connection.
        EXPECT_TRUE(raw[i]->waitBeyond(beforeReturn[i] + 48000, 15s))
            << "listener " << i << (raw[i]->closedByServer() ? " was closed" : " got nothing")
            << "\n"
            << server->errors();
        EXPECT_NE(secondBytes.find(raw[i]->last(4000)), std::string::npos)
            << "listener " << i << " does not play the returning encoder's audio";
    }

    EXPECT_EQ(mpv.finish(30s), 0);
    EXPECT_EQ(ffmpeg.finish(30s), 0);
    const std::string mpvOutput = kxtest::readFile(file("mpv.txt"));
    const std::string ffmpegOutput = kxtest::readFile(file("ffmpeg.txt"));
    EXPECT_GE(lastClockReading(mpvOutput, "A: "), 11) << "mpv stopped early:\n" << mpvOutput;
    EXPECT_GE(lastClockReading(ffmpegOutput, "time="), 11) << "ffmpeg stopped early:\n"
                                                           << ffmpegOutput;
    for (const auto& listener : raw) {
        EXPECT_FALSE(listener->closedByServer());
    }
    EXPECT_EQ(countMessages("_createNewStream Creating new stream for ID 1"), 1u)
        << server->output();
    EXPECT_EQ(countMessages("Source has changed"), 0u) << server->output();
}

} // namespace
