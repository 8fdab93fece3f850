// What the Quillon 2 end-to-end tests share: the real server on a temporary configuration, a
// logged-in and configured Quillon 2 test encoder, log and page look-ups, the listeners (v1 over
// ICY, Quillon 2 over HTTP) read from raw sockets, and the server process's memory.
#pragma once

#include "support/icyStreamParser.h"
#include "support/quil2Encoder.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace kxtest {

using namespace std::chrono_literals;

constexpr size_t quilBytesPerSecond = 16000; // 128 kbit/s

class quil2EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(serverBinary().empty()) << "the tests were built without kx_rado2";
    }

    // Builds the server's configuration; files may be placed in its folder before start().
    void prepare(const std::vector<std::string>& extraLines = {}) {
        server = std::make_unique<serverProcess>(extraLines);
        base = server->portBase();
    }

    void start() {
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
    }

    // Waits until the server logged a line holding the text (on either output stream).
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
        return server->waitForLogLine(text, timeout);
    }

    // A 2.1 encoder logged in for the stream with its configuration sent and standby accepted.
    std::unique_ptr<quil2Encoder> quilSource(unsigned sid, const std::string& name = "Quil Radio") {
        auto encoder = std::make_unique<quil2Encoder>(base);
        EXPECT_EQ(encoder->login21(sid, "dj", "sourcepass"), "ACK:2.1:Allow")
            << server->output() << server->errors();
        EXPECT_EQ(encoder->configure(name, "Tests", "audio/mpeg", 128000),
                  "ACK:Data transfer mode");
        return encoder;
    }

    // Sends a document as pieces in the given order of their indexes (1-based).
    static void sendDocument(quil2Encoder& encoder, const std::string& document, uint16_t id,
                             const std::vector<int>& order, size_t pieceData = 40) {
        const std::vector<std::string> pieces = quilMetadataPieces(0x3902, id, document, pieceData);
        for (int index : order) {
            encoder.send(pieces.at(static_cast<size_t>(index - 1)));
        }
    }

    // Uploads an intro or backup file in data messages of 1000 bytes.
    static void upload(quil2Encoder& encoder, const std::string& kind, const std::string& bytes) {
        EXPECT_EQ(encoder.request(0x1050, kind + ":" + std::to_string(bytes.size())), "ACK");
        for (size_t at = 0; at < bytes.size(); at += 1000) {
            encoder.send(quilFrame(0x1051, bytes.substr(at, 1000)));
        }
    }

    static std::string request(const std::string& path, const std::string& agent,
                               bool metadata = false) {
        return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n" +
               (metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
    }

    // A v1 listener's head once the stream has its source (retries while it is refused).
    std::string v1Head(std::unique_ptr<rawListener>& listener, const std::string& path,
                       bool metadata, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            listener = std::make_unique<rawListener>(base, request(path, "RawTest/1", metadata));
            const std::string head = listener->head();
            if (head.rfind("ICY 200 OK", 0) == 0 || std::chrono::steady_clock::now() >= deadline) {
                return head;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // A page as the server answers it (status line, fields, body).
    std::string page(const std::string& target) const {
        rawListener client(base, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return client.untilClosed();
    }

    // The server process's resident memory in kB, from /proc.
    long residentKB() const { return server->residentKB(); }

    std::unique_ptr<serverProcess> server;
    int base = 0;
};

// The audio the messages carry (the payloads of the audio types), joined in order.
inline std::string quilAudioBytes(const std::vector<quilMessage_t>& messages) {
    std::string bytes;
    for (const quilMessage_t& m : messages) {
        bytes += m.type >= 0x7000 ? m.payload : std::string();
    }
    return bytes;
}

// Reads Quillon messages from a raw socket after the reply head.
class quilPlayer {
public:
    quilPlayer(int port, const std::string& request) : listener(port, request) {}

    std::string head() { return listener.head(); }

    // Reads until the condition holds for the messages so far (or the time runs out).
    template <typename Condition>
    const std::vector<quilMessage_t>& readUntil(Condition condition,
                                                std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition(messages) && std::chrono::steady_clock::now() < deadline) {
            const std::string more = listener.body(512, 200ms);
            if (more.empty() && !stillOpen()) {
                break;
            }
            pending += more;
            for (quilMessage_t& m : takeQuilFrames(pending)) {
                messages.push_back(m);
            }
        }
        return messages;
    }

    // Every message so far began with the sync byte and ended with the zero trailer.
    bool wellFormed() const {
        for (const quilMessage_t& m : messages) {
            if (m.frame[0] != 0x5A || m.frame.back() != 0) {
                return false;
            }
        }
        return true;
    }

    std::vector<quilMessage_t> messages;

private:
    bool stillOpen() const {
        char byte;
        return ::recv(listener.socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }

    rawListener listener;
    std::string pending;
};

} // namespace kxtest
