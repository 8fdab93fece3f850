// End to end on the real binary: the log says what happened, at the level it deserves. A bare
// connect (a health check) and an encoder that ends its stream are no errors; libshout's
// protocol probe is logged as the probe it is, not as a wrong password; a source kick names who
// kicked which source; a new source of another content type says that it closes the listeners;
// an intro or backup file that cannot be read is named, with its stream and the system's
// reason, at start and at each reload.
#include "foundation/base64.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class logLines : public kxtest::serverBinaryTest {};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(logLines, sayWhatHappenedAtItsLevel) {
    kxtest::serverProcess server({"backupfile=/nonexistent/backup.mp3", "streamid_1=1",
                                  "streamid_2=2", "streamintrofile_2=/nonexistent/intro2.mp3"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int base = server.portBase();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(base + 1)));
    const std::string backupLine = "[MAIN] Every stream's (backupfile) backup file "
                                   "`/nonexistent/backup.mp3' cannot be read: No such file or "
                                   "directory";
    const std::string introLine = "[MAIN] Stream 2's intro file `/nonexistent/intro2.mp3' cannot "
                                  "be read: No such file or directory";
    EXPECT_TRUE(server.waitForLogLine(backupLine)) << server.output();
    EXPECT_TRUE(server.waitForLogLine(introLine)) << server.output();

    // Bare connects to both ports.
    for (const int port : {base, base + 1}) {
        ::close(kxtest::connectFrom("127.0.0.1", port));
    }
    EXPECT_TRUE(server.waitForLogLine("] Connection closed before it sent anything"));
    // libshout's probe.
    {
        kxtest::testEncoder probe(base + 1);
        EXPECT_EQ(probe.login("!POKE"), "invalid password\r\n");
    }
    EXPECT_TRUE(server.waitForLogLine(
        "] Protocol probe (\"!POKE\", as libshout sends before its login) answered as a wrong "
        "password"));

    // A source that ends its stream, with a listener that stays for the next one.
    const std::string audio = kxtest::randomBytes(400000);
    auto first = std::make_unique<kxtest::testEncoder>(base + 1);
    ASSERT_EQ(first->login("sourcepass").rfind("OK2", 0), 0u);
    ASSERT_TRUE(
        first->sendHeaders("icy-name:Lines\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n"));
    first->startAudio(audio, 16000, 32000);
    std::unique_ptr<kxtest::rawListener> listener;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        listener = std::make_unique<kxtest::rawListener>(base, "GET /stream/1 HTTP/1.0\r\n\r\n");
    } while (listener->head().rfind("ICY 200 OK", 0) != 0 &&
             std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(50ms), true));
    ASSERT_EQ(listener->body(16000).size(), 16000u);
    first->stop();
    first->close();
    EXPECT_TRUE(server.waitForLogLine("] Source disconnected: the encoder closed the connection"));

    // The next source sends AAC: the listener of the MP3 stream is closed, and the log says why.
    auto second = std::make_unique<kxtest::testEncoder>(base + 1);
    ASSERT_EQ(second->login("sourcepass").rfind("OK2", 0), 0u);
    ASSERT_TRUE(
        second->sendHeaders("icy-name:Lines\r\nicy-br:128\r\ncontent-type:audio/aacp\r\n\r\n"));
    second->startAudio(audio, 16000, 32000);
    EXPECT_TRUE(server.waitForLogLine(
        "sid=1] content type changed from audio/mpeg to audio/aacp: closing 1 listeners"))
        << server.output();

    // The administrator kicks it.
    kxtest::rawListener kick(base, "GET /admin.cgi?sid=1&mode=kicksrc HTTP/1.0\r\nAuthorization: "
                                   "Basic " +
                                       base64::encode<std::string>(std::string("admin:adminpass")) +
                                       "\r\n\r\n");
    EXPECT_EQ(kick.head().rfind("HTTP/1.1 302", 0), 0u);
    EXPECT_TRUE(
        server.waitForLogLine("[ADMINCGI] 127.0.0.1 kicked the source of stream 1 (127.0.0.1:"))
        << server.output();
    EXPECT_TRUE(second->closedByServer());

    // A reload names the unreadable files again.
    kxtest::rawListener reload(
        base, "GET /admin.cgi?mode=reload HTTP/1.0\r\nAuthorization: "
              "Basic " +
                  base64::encode<std::string>(std::string("admin:adminpass")) + "\r\n\r\n");
    EXPECT_EQ(reload.head().rfind("HTTP/1.1 302", 0), 0u);
    ASSERT_TRUE(server.waitForLogLine("[CONFIG] Completed stream config reload"));
    const std::string all = server.output() + server.errors();
    EXPECT_EQ(occurrences(all, "[CONFIG] Stream 2's intro file `/nonexistent/intro2.mp3' cannot be "
                               "read: No such file or directory"),
              1u);
    EXPECT_EQ(occurrences(all, "[CONFIG] Every stream's (backupfile) backup file"), 1u);

    // None of these was an error.
    const std::string errors = server.errors();
    EXPECT_EQ(errors.find("Remote socket closed"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Bad password"), std::string::npos) << errors;
}

} // namespace
