// End to end on 127.0.0.1: the real kx_rado2 binary with a silence limit of one second
// (autodumpsourcetime=1), which is also its listeners' send limit, and a v1 encoder writing
// 4096 bytes of MP3 every 256 ms (128 kbit/s). A v1 player, a Quillon 2.1 player (both read
// from raw sockets) and ffmpeg playing the RTMP stream keep getting audio across several second
// boundaries: the limit is one second without a send, not a second boundary between two sends.
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr size_t writeBytes = 4096;
constexpr size_t bytesPerSecond = 16000; // 128 kbit/s: one write every 256 ms

TEST(listenerTimeLimit, playersOfAStreamWrittenEvery256msAreKeptByAOneSecondLimit) {
    ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    tempFolder files;
    const std::string tone = files / "tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(tone, 12), "");

    kxtest::serverProcess server({"autodumpsourcetime=1"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int base = server.portBase();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(base + 1)));
    kxtest::testEncoder encoder(base + 1);
    ASSERT_TRUE(encoder.startMP3Stream("Paced"));
    encoder.startAudio(tempFolder::read(tone), bytesPerSecond, writeBytes, writeBytes);
    std::this_thread::sleep_for(600ms);

    kxtest::rawListener v1(base, "GET / HTTP/1.0\r\nUser-Agent: Raw/1\r\n\r\n");
    ASSERT_EQ(v1.head().rfind("ICY 200 OK\r\n", 0), 0u);
    kxtest::rawListener quillon(base, "GET / HTTP/1.0\r\nUser-Agent: Quillon/2.1\r\n\r\n");
    ASSERT_EQ(quillon.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    kxtest::backgroundProgram ffmpeg({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                      "rtmp://127.0.0.1:" + std::to_string(base) + "/live/1", "-f",
                                      "null", "-"},
                                     files / "ffmpeg.txt");
    ASSERT_TRUE(ffmpeg.started());
    ASSERT_TRUE(server.waitForLogLine(" RTMP client connection accepted.", 10s))
        << server.output() << server.errors() << tempFolder::read(files / "ffmpeg.txt");

    // More than three second boundaries; the raw players read as they go.
    std::string v1Audio = v1.takeRest();
    std::string quillonAudio = quillon.takeRest();
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    bool v1Open = true;
    bool quillonOpen = true;
    while (std::chrono::steady_clock::now() < until && v1Open && quillonOpen) {
        v1Open = kxtest::readFor(v1.socket(), 100ms, v1Audio);
        quillonOpen = kxtest::readFor(quillon.socket(), 100ms, quillonAudio);
    }
    EXPECT_TRUE(v1Open) << "the v1 player was dropped";
    EXPECT_TRUE(quillonOpen) << "the Quillon 2.1 player was dropped";
    EXPECT_GE(v1Audio.size(), 3 * 16000u);
    EXPECT_GE(quillonAudio.size(), 3 * 16000u);
    EXPECT_EQ(server.output().find("RTMP client connection closed"), std::string::npos)
        << "ffmpeg was dropped: " << tempFolder::read(files / "ffmpeg.txt");
    EXPECT_EQ(server.errors().find("Timeout waiting to send data"), std::string::npos)
        << server.errors();
    ffmpeg.finish(0ms);
}

} // namespace
