// End to end on 127.0.0.1: a v1 player of the real kx_rado2 binary on streams whose ring is small
// for their rate. The listener's gather never lets the writes lap it: from where it starts it
// receives every byte the source sent, in order, to the last one (nothing skipped, so nothing
// restarted), whatever the ring's size and the stream's rate.
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(listenerGather, aCaughtUpListenerGetsEveryByteOfAFastStreamOnASmallRing) {
    ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    const struct {
        const char* name;
        unsigned ringSize;
        size_t bytesPerSecond;
    } rows[] = {
        {"64 KiB at 128 kbit/s", 65536, 16000},
        {"64 KiB at 300 kB/s", 65536, 300000},
        {"128 KiB at 600 kB/s", 131072, 600000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kxtest::serverProcess server({"fixedbuffersize=" + std::to_string(row.ringSize)});
        ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
        const int base = server.portBase();
        ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(base + 1)));
        kxtest::testEncoder encoder(base + 1);
        ASSERT_TRUE(encoder.startMP3Stream("Fast"));
        // Four seconds of the stream, bytes that occur once each.
        const std::string audio = kxtest::randomBytes(4 * row.bytesPerSecond, row.ringSize);
        encoder.startAudio(audio, row.bytesPerSecond, row.bytesPerSecond / 50);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (encoder.audioSent() < row.bytesPerSecond / 2 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }

        kxtest::rawListener player(base, "GET / HTTP/1.0\r\n\r\n");
        ASSERT_EQ(player.head().rfind("ICY 200 OK\r\n", 0), 0u);
        std::string received = player.body(64);
        ASSERT_EQ(received.size(), 64u);
        const size_t from = audio.find(received);
        ASSERT_NE(from, std::string::npos) << "it starts inside the stream's bytes";
        // Every byte from there to the source's last, however long it takes to come.
        while (from + received.size() < audio.size()) {
            const std::string more = player.body(audio.size() - from - received.size(), 20s);
            if (more.empty()) {
                break;
            }
            received += more;
        }
        ASSERT_EQ(from + received.size(), audio.size()) << "the player got to the source's end";
        const std::string expected = audio.substr(from);
        size_t same = 0;
        while (same < received.size() && received[same] == expected[same]) {
            ++same;
        }
        EXPECT_EQ(same, received.size())
            << "bytes skipped " << same << " bytes in: the listener was lapped";
        encoder.stop();
    }
}

} // namespace
