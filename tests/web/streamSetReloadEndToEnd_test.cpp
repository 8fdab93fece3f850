// End to end on the real binary: reloads that change which streams are configured. A stream
// taken out of the file loses its own source password at the reload and takes the server-wide
// one, as a stream never configured does.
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

TEST_F(streamSetReloadEndToEnd, aRemovedStreamsOwnPasswordIsRevokedAndTheServerWideOneTakesOver) {
    start("streamid_1=1\nstreamid_3=3\nstreampassword_3=stream3-source\n");
    ASSERT_EQ(quillonLogin(3, "stream3-source"), "ACK:2.1:Allow") << server->output();
    EXPECT_NE(quillonLogin(3, "sourcepass"), "ACK:2.1:Allow");

    rewrite("streamid_1=1\n");
    reload(1);
    ASSERT_TRUE(server->waitForLogLine("Removed stream config# 3")) << server->output();
    EXPECT_NE(quillonLogin(3, "stream3-source"), "ACK:2.1:Allow")
        << "the removed stream's password still logs a source in";
    EXPECT_EQ(quillonLogin(3, "sourcepass"), "ACK:2.1:Allow")
        << "the stream no longer configured takes the server-wide password";

    // Configured again without a password of its own, it keeps the server-wide one.
    rewrite("streamid_1=1\nstreamid_3=3\n");
    reload(2);
    EXPECT_NE(quillonLogin(3, "stream3-source"), "ACK:2.1:Allow");
    EXPECT_EQ(quillonLogin(3, "sourcepass"), "ACK:2.1:Allow") << server->output();
}

} // namespace
