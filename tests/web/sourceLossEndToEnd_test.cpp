// End to end on the real binary: what a listener sees when its stream's source goes or its
// stream dies. A caught-up listener gets the backup file within a second of the source leaving,
// paced at the stream's bit rate, looping, with a metadata block every metaint bytes; the
// listeners of a killed stream (kick of the source, forced reload, a source with another format)
// are closed within a second; a stop signal with 20 listeners ends the server within 2 s.
#include "support/icyStreamParser.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

constexpr size_t bytesPerSecond = 16000; // icy-br:128
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";

std::string sourceHeaders(const std::string& contentType) {
    return "icy-name:Loss\r\nicy-pub:0\r\nicy-br:128\r\ncontent-type:" + contentType + "\r\n\r\n";
}

// Reads what arrives within the time (at most until the peer closes); false once it closed.
bool readFor(int fd, steadyClock::duration time, std::string& out) {
    return kxtest::readFor(fd, std::chrono::duration_cast<std::chrono::milliseconds>(time), out);
}

// True when the peer closes within the time (whatever it sends before).
bool closedWithin(int fd, steadyClock::duration time) {
    std::string ignored;
    return !readFor(fd, time, ignored);
}

class sourceLossEndToEnd : public kxtest::serverBinaryTest {
protected:
    // Eight network threads: a listener whose thread has nothing else to do is woken only by
    // its own signal.
    void start(std::vector<std::string> extraLines = {}) {
        extraLines.push_back("cpucount=8");
        server = std::make_unique<kxtest::serverProcess>(extraLines);
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        port = server->portBase();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(port + 1)));
    }

    std::unique_ptr<kxtest::testEncoder> feed(const std::string& contentType = "audio/mpeg") {
        auto encoder = std::make_unique<kxtest::testEncoder>(port + 1);
        EXPECT_EQ(encoder->login("sourcepass"), ok2) << server->output() << server->errors();
        EXPECT_TRUE(encoder->sendHeaders(sourceHeaders(contentType)));
        encoder->startAudio(kxtest::randomBytes(2000000), bytesPerSecond, 32000);
        return encoder;
    }

    // A listener with its head read, once the source is attached.
    std::unique_ptr<kxtest::rawListener> listen(bool metadata) {
        const std::string request = std::string("GET /stream/1 HTTP/1.0\r\n") +
                                    (metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
        const auto deadline = steadyClock::now() + 10s;
        for (;;) {
            auto listener = std::make_unique<kxtest::rawListener>(port, request);
            const std::string head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || steadyClock::now() >= deadline) {
                EXPECT_EQ(head.rfind("ICY 200 OK", 0), 0u) << head;
                return listener;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::string admin(const std::string& query) {
        kxtest::rawListener peer(port, "GET /admin.cgi?pass=adminpass&" + query +
                                           " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return peer.untilClosed();
    }

    std::unique_ptr<kxtest::serverProcess> server;
    int port = 0;
};

TEST_F(sourceLossEndToEnd, aCaughtUpListenerGetsTheBackupFilePacedAtTheStreamsRate) {
    const std::string backup = kxtest::randomBytes(50000, 7);
    const std::string backupPath = kxtest::makeTempFolder() + "/backup.mp3";
    std::ofstream(backupPath, std::ios::binary) << backup;
    start({"backupfile=" + backupPath});
    auto encoder = feed();
    auto listener = listen(true);
    kxtest::icyStreamParser parsed(8192);
    std::string received = listener->takeRest();   // what came with the head
    readFor(listener->socket(), 1500ms, received); // caught up with the source
    parsed.feed(received);

    encoder->close();
    const auto lost = steadyClock::now();
    const std::string backupHead = backup.substr(0, 64);
    size_t backupStart = std::string::npos;
    while (backupStart == std::string::npos && steadyClock::now() - lost < 3s) {
        received.clear();
        ASSERT_TRUE(readFor(listener->socket(), 20ms, received)) << "the listener was closed";
        parsed.feed(received);
        backupStart = parsed.audio.find(backupHead);
    }
    const auto firstBackup = steadyClock::now();
    ASSERT_NE(backupStart, std::string::npos) << "no backup bytes";
    EXPECT_LT(firstBackup - lost, 1s) << "the backup file started late";

    received.clear();
    ASSERT_TRUE(readFor(listener->socket(), 10s - (steadyClock::now() - firstBackup), received));
    parsed.feed(received);
    const size_t backupBytes = parsed.audio.size() - backupStart;
    EXPECT_NEAR(static_cast<double>(backupBytes) / 10.0, bytesPerSecond, bytesPerSecond * 0.1);
    for (size_t at = backupStart; at < parsed.audio.size(); at += backup.size()) {
        const size_t n = std::min(backup.size(), parsed.audio.size() - at);
        ASSERT_EQ(parsed.audio.compare(at, n, backup, 0, n), 0) << "the loop breaks at " << at;
    }
    EXPECT_EQ(parsed.error, "");
    for (size_t i = 0; i < parsed.audioBeforeBlock.size(); ++i) {
        ASSERT_EQ(parsed.audioBeforeBlock[i], (i + 1) * 8192) << "block " << i;
    }
    EXPECT_GE(parsed.audioBeforeBlock.size(), parsed.audio.size() / 8192);
    kxtest::removeFolder(backupPath.substr(0, backupPath.rfind('/')));
}

struct kill_t {
    const char* name;
    void (*kill)(sourceLossEndToEnd& test, std::unique_ptr<kxtest::testEncoder>& encoder);
};

void PrintTo(const kill_t& k, std::ostream* out) {
    *out << k.name;
}

class killedStream : public sourceLossEndToEnd, public ::testing::WithParamInterface<kill_t> {
public:
    std::string adminFor(const std::string& query) { return admin(query); }
    std::unique_ptr<kxtest::testEncoder> feedFor(const std::string& contentType) {
        return feed(contentType);
    }
};

TEST_P(killedStream, closesItsListenersWithinASecond) {
    start({"streamid_1=1"}); // a configured stream, which a forced reload renews
    auto encoder = feed();
    std::vector<std::unique_ptr<kxtest::rawListener>> listeners;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(listen(false));
    }
    for (auto& listener : listeners) {
        std::string caughtUp;
        ASSERT_TRUE(readFor(listener->socket(), 300ms, caughtUp));
    }
    GetParam().kill(*this, encoder);
    const auto killed = steadyClock::now();
    for (auto& listener : listeners) {
        EXPECT_TRUE(closedWithin(listener->socket(), 1s - (steadyClock::now() - killed)))
            << "a listener of the dead stream is still connected";
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, killedStream,
    ::testing::Values(kill_t{"kicksrc",
                             [](sourceLossEndToEnd& t, std::unique_ptr<kxtest::testEncoder>&) {
                                 auto& test = static_cast<killedStream&>(t);
                                 EXPECT_NE(test.adminFor("mode=kicksrc&sid=1").find("302"),
                                           std::string::npos);
                             }},
                      kill_t{"forced reload",
                             [](sourceLossEndToEnd& t, std::unique_ptr<kxtest::testEncoder>&) {
                                 auto& test = static_cast<killedStream&>(t);
                                 test.adminFor("mode=reload&force=1");
                             }},
                      kill_t{
                          "a source with another format",
                          [](sourceLossEndToEnd& t, std::unique_ptr<kxtest::testEncoder>& encoder) {
                              auto& test = static_cast<killedStream&>(t);
                              encoder->close();
                              std::this_thread::sleep_for(200ms); // the old source is gone
                              encoder = test.feedFor("audio/aacp");
                          }}));

TEST_F(sourceLossEndToEnd, aStopSignalWithTwentyListenersEndsTheServerWithinTwoSeconds) {
    start();
    auto encoder = feed();
    std::vector<std::unique_ptr<kxtest::rawListener>> listeners;
    for (int i = 0; i < 20; ++i) {
        listeners.push_back(listen(false));
    }
    std::this_thread::sleep_for(300ms); // all caught up and asleep
    server->sendSignal(SIGTERM);
    EXPECT_EQ(server->waitForExit(2s), 0) << server->output() << server->errors();
}

} // namespace
