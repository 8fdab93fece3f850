// End to end on 127.0.0.1: a v1 player that asked for titles, on the real binary, fed by a v1
// source that writes 4096 bytes at a time (half the default interval of 8192). Each metadata
// block falls due where every second write ends; the player gets it with that write's audio,
// before the source writes again, and a title set between two writes is in the next block due.
#include "support/icyStreamParser.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t interval = 8192;
constexpr size_t writeBytes = 4096;

TEST(icyBlockDueEndToEnd, eachBlockReachesThePlayerWithTheWriteItIsDueAtNotTheNext) {
    ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    kxtest::serverProcess server;
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int base = server.portBase();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(base + 1)));

    kxtest::testEncoder encoder(base + 1);
    ASSERT_TRUE(encoder.startMP3Stream("Blocks"));
    ASSERT_TRUE(server.waitForLogLine("] Larkspan source connection"));
    const auto setTitle = [&](const std::string& title) {
        kxtest::rawListener update(base, "GET /admin.cgi?pass=sourcepass&mode=updinfo&song=" +
                                             title + " HTTP/1.0\r\n\r\n");
        update.untilClosed(2s);
    };
    setTitle("Song%20A");

    // The player comes before any audio: it starts at the stream's first byte.
    kxtest::rawListener player(base, "GET / HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n");
    const std::string head = player.head();
    ASSERT_NE(head.find("icy-metaint:8192\r\n"), std::string::npos) << head;
    std::string received = player.takeRest();

    const std::string audio = kxtest::randomBytes(writeBytes * 8, 7);
    for (size_t written = writeBytes; written <= audio.size(); written += writeBytes) {
        SCOPED_TRACE("after " + std::to_string(written) + " bytes");
        ASSERT_TRUE(
            kxtest::sendAll(encoder.socket(), audio.substr(written - writeBytes, writeBytes)));
        // Until the write's audio arrived, then a moment for what goes out after it.
        kxtest::icyStreamParser parsed(interval);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            parsed = kxtest::icyStreamParser(interval);
            parsed.feed(received);
            if (parsed.audio.size() >= written || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            kxtest::readFor(player.socket(), 20ms, received);
        }
        kxtest::readFor(player.socket(), 100ms, received);
        parsed = kxtest::icyStreamParser(interval);
        parsed.feed(received);
        ASSERT_EQ(parsed.error, "");
        ASSERT_EQ(parsed.audio, audio.substr(0, written));
        ASSERT_EQ(parsed.blocks.size(), written / interval)
            << "the block due where this write ends waits for the next write";
        if (written == 2 * interval) {
            EXPECT_EQ(parsed.blocks[0], "StreamTitle='Song A';");
            EXPECT_EQ(parsed.blocks[1], "");
            setTitle("Song%20B"); // in force from here: the next block due carries it
        }
        if (written == 3 * interval) {
            EXPECT_EQ(parsed.blocks[2], "StreamTitle='Song B';");
        }
    }
}

} // namespace
