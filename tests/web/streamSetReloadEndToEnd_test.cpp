// End to end on the real binary: reloads that change which streams are configured. A stream
// taken out of the file (left out, or replaced by another one) loses its own source password at
// the reload and takes the server-wide one, as a stream never configured does; a stream added
// to a single-stream server leaves the first stream's source and listener running.
#include "foundation/base64.h"
#include "liveServer.h"
#include "support/quil2Encoder.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

size_t occurrences(std::string const& text, std::string const& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class streamSetReloadEndToEnd : public kxtest::serverBinaryTest {
protected:
    // The server with the base options and the stream lines.
    void start(std::string const& streams) {
        server = std::make_unique<kxtest::serverProcess>();
        port = server->portBase();
        base = kxtest::readFile(server->configPath());
        rewrite(streams);
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
    }

    void rewrite(std::string const& streams) {
        std::ofstream(server->configPath(), std::ios::trunc) << base << streams;
    }

    // Runs mode=reload and waits until its n-th completion line is logged.
    void reload(size_t n) {
        std::string const authorization =
            "Authorization: Basic " + base64::encode<std::string>(std::string("admin:adminpass")) +
            "\r\n";
        std::string const answer = livetest::httpGet(port, "/admin.cgi?mode=reload", authorization);
        ASSERT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << answer;
        std::string const done = "[CONFIG] Completed stream config reload from `";
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (occurrences(server->output(), done) < n &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(occurrences(server->output(), done), n) << server->output();
    }

    // The answer to a Quillon 2.1 login into the stream.
    std::string quillonLogin(unsigned id, std::string const& password) {
        kxtest::quil2Encoder encoder(port);
        return encoder.login21(id, "dj", password);
    }

    std::unique_ptr<kxtest::serverProcess> server;
    std::string base;
    int port = 0;
};

// One way of taking stream 3 out of the file: the lines after the reload.
struct removal_t {
    const char* name;
    const char* after;
};

class removedStreamPassword : public streamSetReloadEndToEnd,
                              public ::testing::WithParamInterface<removal_t> {};

TEST_P(removedStreamPassword, isRevokedAndTheServerWidePasswordTakesOver) {
    start("streamid_1=1\nstreamid_3=3\nstreampassword_3=stream3-source\n");
    ASSERT_EQ(quillonLogin(3, "stream3-source"), "ACK:2.1:Allow") << server->output();
    EXPECT_NE(quillonLogin(3, "sourcepass"), "ACK:2.1:Allow");

    rewrite(GetParam().after);
    reload(1);
    ASSERT_TRUE(server->waitForLogLine("Removed stream config# 3")) << server->output();
    EXPECT_NE(quillonLogin(3, "stream3-source"), "ACK:2.1:Allow")
        << "the removed stream's password still logs a source in";
    EXPECT_EQ(quillonLogin(3, "sourcepass"), "ACK:2.1:Allow")
        << "the stream no longer configured takes the server-wide password";

    // Configured again without a password of its own, it keeps the server-wide one.
    rewrite(std::string(GetParam().after) + "streamid_3=3\n");
    reload(2);
    EXPECT_NE(quillonLogin(3, "stream3-source"), "ACK:2.1:Allow");
    EXPECT_EQ(quillonLogin(3, "sourcepass"), "ACK:2.1:Allow") << server->output();
}

INSTANTIATE_TEST_SUITE_P(
    streamSetReloadEndToEnd, removedStreamPassword,
    ::testing::Values(removal_t{"leftOut", "streamid_1=1\n"},
                      removal_t{"replacedByAnotherStream", "streamid_1=1\nstreamid_4=4\n"}),
    [](const ::testing::TestParamInfo<removal_t>& info) { return info.param.name; });

// A single-stream server that gets a second stream keeps the first one's source and listener.
TEST_F(streamSetReloadEndToEnd, addingAStreamKeepsTheFirstStreamsSourceAndListener) {
    start("streamid_1=1\n");
    ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(port + 1)));
    kxtest::testEncoder source(port + 1);
    ASSERT_TRUE(source.startMP3Stream("First"));
    source.startAudio(kxtest::randomBytes(1500000), 16000, 32000);
    std::unique_ptr<kxtest::rawListener> listener;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        listener = std::make_unique<kxtest::rawListener>(port, "GET /stream/1 HTTP/1.0\r\n\r\n");
    } while (listener->head().rfind("ICY 200 OK", 0) != 0 &&
             std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(50ms), true));
    ASSERT_EQ(listener->body(16000).size(), 16000u);

    rewrite("streamid_1=1\nstreamid_2=2\nstreampath_2=/second\n");
    reload(1);
    std::string const output = server->output();
    EXPECT_NE(output.find("[CONFIG] Added stream config# 2"), std::string::npos) << output;
    EXPECT_EQ(output.find("Forcing stream source disconnect"), std::string::npos) << output;
    // More than the sockets hold: a listener the reload closed would have ended by then.
    EXPECT_EQ(listener->body(48000, 10s).size(), 48000u) << "the listener was cut";
    EXPECT_FALSE(source.closedByServer(200ms)) << "the source was dropped";
    EXPECT_EQ(server->output().find("Larkspan 1 client connection closed"), std::string::npos);
}

} // namespace
