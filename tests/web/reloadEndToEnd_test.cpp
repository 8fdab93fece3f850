// The configuration reload on the real binary, run on the shipped example configuration (with
// the test's ports and files appended): reloads of the unchanged file keep Debian's shout
// encoder and a raw listener connected, and an override taken out of the file changes the
// stream at the first reload after and at none of the later ones.
#include "foundation/base64.h"
#include "liveServer.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The example's passwords.
std::string const sourcePassword = "change-me-source";
std::string const adminHeader = "Authorization: Basic " +
                                base64::encode<std::string>(std::string("admin:change-me-admin")) +
                                "\r\n";

size_t occurrences(std::string const& text, std::string const& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class reloadEndToEnd : public kxtest::serverBinaryTest {
protected:
    // The server's ports are picked here, just before it starts, so that no other test takes
    // them in between.
    void start(std::string const& extra = "") {
        server = std::make_unique<kxtest::serverProcess>();
        port = server->portBase();
        writeConfig(extra);
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
    }

    // The example file as shipped, then the lines that give the test its own port, files and
    // closed directory port, then extra.
    void writeConfig(std::string const& extra) {
        std::string const dir = server->directory();
        std::ofstream conf(server->configPath(), std::ios::trunc);
        conf << kxtest::readFile(std::string(KX_SOURCE_DIR) + "/examples/kx_rado2.conf") << "\n"
             << "portbase=" << port << "\n"
             << "logfile=" << server->logFilePath() << "\n"
             << "w3clog=" << dir << "/kx_w3c.log\n"
             << "banfile=" << dir << "/kx_serv.ban\n"
             << "ripfile=" << dir << "/kx_serv.rip\n"
             << "ypaddr=127.0.0.1\nypport=1\ncpucount=2\n"
             << extra;
    }

    // Runs mode=reload and waits until its n-th completion line is logged.
    void reload(size_t n) {
        std::string const answer = livetest::httpGet(port, "/admin.cgi?mode=reload", adminHeader);
        ASSERT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << answer;
        std::string const done = "[CONFIG] Completed stream config reload from `";
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (occurrences(server->output(), done) < n &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(occurrences(server->output(), done), n) << server->output();
    }

    // A listener of stream 1 once the source is attached (retries while it gets a 401).
    std::unique_ptr<kxtest::rawListener> listenerOnceFed() {
        std::string const request = "GET /stream/1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto listener = std::make_unique<kxtest::rawListener>(port, request);
            std::string const head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_EQ(head.rfind("ICY 200 OK", 0), 0u) << head << server->errors();
                return listener;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int port = 0;
};

TEST_F(reloadEndToEnd, unchangedExampleKeepsShoutAndItsListenerConnected) {
    ASSERT_FALSE(kxtest::findProgram("shout").empty())
        << "shout (libshout-tools) is not installed; scripts/test installs it";
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    tempFolder folder;
    std::string const mp3 = folder / "tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(mp3, 30), "");
    ASSERT_NO_FATAL_FAILURE(start());
    kxtest::backgroundProgram shout({"shout", "--proto", "icy", "--usage", "audio", "--format",
                                     "mp3", "-H", "127.0.0.1", "-P", std::to_string(port), "--pass",
                                     sourcePassword, "--tls-mode", "disabled"},
                                    server->directory() + "/shout.txt", mp3);
    ASSERT_TRUE(shout.started());
    auto listener = listenerOnceFed();
    ASSERT_EQ(listener->body(16000).size(), 16000u);

    for (size_t n = 1; n <= 3; ++n) {
        reload(n);
        EXPECT_EQ(
            occurrences(server->output(), "[CONFIG] No updates required for stream config# 1\n"), n)
            << server->output();
        // A second and a half of the stream, more than the sockets hold: a stream killed by
        // the reload would have closed the listener by then.
        EXPECT_EQ(listener->body(24000, 10s).size(), 24000u) << "reload " << n;
    }
    std::string const output = server->output();
    EXPECT_EQ(output.find("Updates applied"), std::string::npos) << output;
    EXPECT_EQ(output.find("Forcing stream source disconnect"), std::string::npos) << output;
    EXPECT_EQ(shout.finish(0ms), -2) << "shout was still streaming";
}

TEST_F(reloadEndToEnd, removedOverrideChangesTheStreamOnce) {
    // An override whose change restarts the stream's source (it does not change how the stream
    // is served, so a listener shows that the stream runs).
    ASSERT_NO_FATAL_FAILURE(start("streamquilcipherkey_1=other-key\n"));
    std::string const audio = kxtest::randomBytes(400000);
    auto encoder = std::make_unique<kxtest::testEncoder>(port + 1);
    ASSERT_EQ(encoder->login(sourcePassword).rfind("OK2", 0), 0u);
    encoder->sendHeaders("icy-name:Reload\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    encoder->startAudio(audio, 16000, 100000);
    listenerOnceFed();

    writeConfig("");
    reload(1);
    std::string const changed = "[CONFIG] Updates applied to stream config# 1 [code: 16384]";
    EXPECT_EQ(occurrences(server->output(), changed), 1u) << server->output();
    EXPECT_TRUE(encoder->closedByServer()) << "a changed cipher key restarts the source";

    encoder = std::make_unique<kxtest::testEncoder>(port + 1);
    ASSERT_EQ(encoder->login(sourcePassword).rfind("OK2", 0), 0u);
    encoder->sendHeaders("icy-name:Reload\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    encoder->startAudio(audio, 16000, 100000);
    auto listener = listenerOnceFed();
    for (size_t n = 2; n <= 3; ++n) {
        reload(n);
        EXPECT_EQ(occurrences(server->output(), changed), 1u) << server->output();
        EXPECT_EQ(listener->body(16000, 10s).size(), 16000u) << "reload " << n;
    }
    EXPECT_EQ(occurrences(server->output(), "[CONFIG] No updates required for stream config# 1\n"),
              2u)
        << server->output();
}

} // namespace
