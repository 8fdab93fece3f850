// The protocol sniffer over loopback sockets: which protocol object each first message reaches
// under which port mask, what it is handed, and the exact failure texts.
#include "service/microConnection.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "service/protocolFactory.h"
#include "service/protocolMask.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"

#include <gtest/gtest.h>

#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using protocolFactory::peer_t;

// What a protocol maker was handed.
struct handOver_t {
    std::string protocol;
    std::string line;                // HTTP request line or v1 password line
    int mask = 0;                    // HTTP only
    std::vector<unsigned char> data; // Quillon message
    bool quillon20 = false;
    unsigned char firstByte = 0; // RTMP
    std::string address;
    int port = 0;
    std::string unreadAfterHandOver; // what the peer sent beyond the sniffed bytes
};

// Stands in for a protocol object: owns the socket it was given.
class heldSocket : public runnable {
public:
    explicit heldSocket(int s) : socket(s) {}
    ~heldSocket() override { socketOps::closeTCPSocket(socket); }
    timeSliceResult timeSlice() override { return timeSliceResult(); }
    uniString::utf8 name() const override { return "heldSocket"; }

private:
    int socket;
};

std::string drain(int s) {
    std::string rest;
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, 20) > 0) {
        char buffer[256];
        const ssize_t n = recv(s, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        rest.append(buffer, static_cast<size_t>(n));
    }
    return rest;
}

// Registers recording makers for the four protocols and removes them again.
class recordingMakers {
public:
    recordingMakers() {
        protocolFactory::setRTMPClientMaker([this](const peer_t& peer, unsigned char first) {
            handOver_t h = common("RTMP", peer);
            h.firstByte = first;
            return keep(h, peer);
        });
        protocolFactory::setQuil2SourceMaker([this](const peer_t& peer, const unsigned char* data,
                                                    unsigned long length, bool quillon20) {
            handOver_t h = common("quil2Source", peer);
            h.data.assign(data, data + length);
            h.quillon20 = quillon20;
            return keep(h, peer);
        });
        protocolFactory::setHTTPStyleMaker(
            [this](const peer_t& peer, const std::string& line, int mask) {
                handOver_t h = common("HTTPStyle", peer);
                h.line = line;
                h.mask = mask;
                return keep(h, peer);
            });
        protocolFactory::setLarkspanSourceMaker(
            [this](const peer_t& peer, const uniString::utf8& line) {
                handOver_t h = common("larkspanSource", peer);
                h.line = line.hideAsString();
                return keep(h, peer);
            });
    }
    ~recordingMakers() {
        protocolFactory::setRTMPClientMaker({});
        protocolFactory::setQuil2SourceMaker({});
        protocolFactory::setHTTPStyleMaker({});
        protocolFactory::setLarkspanSourceMaker({});
    }

    std::vector<handOver_t> made;

private:
    static handOver_t common(const char* protocol, const peer_t& peer) {
        handOver_t h;
        h.protocol = protocol;
        h.address = peer.address.hideAsString();
        h.port = peer.port;
        h.unreadAfterHandOver = drain(peer.socket);
        return h;
    }
    runnable* keep(const handOver_t& h, const peer_t& peer) {
        made.push_back(h);
        return new heldSocket(peer.socket);
    }
};

// One accepted connection under a sniffer, driven on the test thread.
class sniffer {
public:
    explicit sniffer(int mask) {
        socketOps::setNonblock(pair.server, true);
        clientPort = kxtest::boundPortOf(pair.client);
        connection.reset(
            new microConnection(pair.server, "127.0.0.1", "127.0.0.1", clientPort, mask));
        pair.server = -1; // the sniffer owns it
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Steps until the sniffer reports done or waits with nothing more to read.
    runnable::timeSliceResult step() {
        runnable::timeSliceResult r = connection->timeSlice();
        for (int i = 0; i < 50 && !r.done && !r.readSet.empty(); ++i) {
            pollfd p{*r.readSet.begin(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                break;
            }
            r = connection->timeSlice();
        }
        return r;
    }

    // The text the sniffer fails with, or "" when it does not throw.
    std::string failure() {
        try {
            step();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // True when the peer sees the connection closed (the sniffer was deleted).
    bool peerSeesClose() {
        connection.reset();
        pollfd p{pair.client, POLLIN, 0};
        char byte;
        return poll(&p, 1, 1000) == 1 && recv(pair.client, &byte, 1, 0) == 0;
    }

    std::string prefix() const { return "[SRC 127.0.0.1:" + std::to_string(clientPort) + "]"; }

    kxtest::connectedPair pair;
    int clientPort = 0;
    std::unique_ptr<microConnection> connection;
};

const std::string quil21Login("\x5A\x00\x10\x09\x00\x02\x41\x42\x00", 9);
const std::string quil20Message("\x5A\x00\x10\x01\x00\x02\x41\x42\x00", 9);

TEST(microConnection, getLineGoesToTheHttpFrontDoorWithLineAndMask) {
    recordingMakers makers;
    sniffer s(0x27);
    s.send("GET / HTTP/1.0\r\n");
    EXPECT_TRUE(s.step().done);
    ASSERT_EQ(makers.made.size(), 1u);
    EXPECT_EQ(makers.made[0].protocol, "HTTPStyle");
    EXPECT_EQ(makers.made[0].line, "GET / HTTP/1.0");
    EXPECT_EQ(makers.made[0].mask, 0x27);
    EXPECT_EQ(makers.made[0].address, "127.0.0.1");
    EXPECT_EQ(makers.made[0].port, s.clientPort);
}

// Which first line reaches which protocol, by port mask; "" means closed without a hand-over.
TEST(microConnection, firstLineIsRoutedByMask) {
    const struct {
        const char* bytes;
        int mask;
        const char* protocol;
        const char* line;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", 0x08, "", ""},
        {"GET /stream HTTP/1.1\r\n", 0x01, "HTTPStyle", "GET /stream HTTP/1.1"},
        {"GET / HTTP/1.0\r\n", 0x04, "HTTPStyle", "GET / HTTP/1.0"},
        {"  secret password \r\n", 0x08, "larkspanSource", "secret password"},
        {"get / HTTP/1.0\r\n", 0x08, "larkspanSource", "get / HTTP/1.0"},
        {"get / HTTP/1.0\r\n", 0x27, "", ""},
        {"POST / \r\n", 0x08, "larkspanSource", "POST /"},
        {"OPTIONS * HTTP/1.1 extra\r\n", 0x08, "larkspanSource", "OPTIONS * HTTP/1.1 extra"},
        {"secret\n", 0x10, "", ""},
        {"\x03pass\r\n", 0x08, "larkspanSource", "\x03pass"},
    };
    for (const auto& c : cases) {
        recordingMakers makers;
        sniffer s(c.mask);
        s.send(c.bytes);
        EXPECT_TRUE(s.step().done) << c.bytes;
        if (*c.protocol == '\0') {
            EXPECT_TRUE(makers.made.empty()) << c.bytes;
            EXPECT_TRUE(s.peerSeesClose()) << c.bytes;
            continue;
        }
        ASSERT_EQ(makers.made.size(), 1u) << c.bytes;
        EXPECT_EQ(makers.made[0].protocol, c.protocol) << c.bytes;
        EXPECT_EQ(makers.made[0].line, c.line) << c.bytes;
    }
}

// An HTTP request line other than GET is no password and no page request: it gets an HTTP
// answer (httpMethodRefusal, scheduled on a network thread; none runs here, so the connection
// closes) on every port that takes pages or v1 sources, and is closed on the others.
TEST(microConnection, otherHttpMethodsReachNeitherTheSourceNorTheFrontDoor) {
    for (const char* line :
         {"OPTIONS * HTTP/1.1\r\n", "SOURCE /stream HTTP/1.0\r\n", "PUT /live HTTP/1.1\r\n",
          "POST / HTTP/1.0\r\n", "HEAD / HTTP/1.0\r\n"}) {
        for (const int mask : {0x08, 0x27, 0x3F, 0x10}) {
            recordingMakers makers;
            sniffer s(mask);
            s.send(line);
            EXPECT_TRUE(s.step().done) << line << mask;
            EXPECT_TRUE(makers.made.empty()) << line << mask;
            EXPECT_TRUE(s.peerSeesClose()) << line << mask;
        }
    }
}

TEST(microConnection, rtmpIsRecognisedAtItsFirstByteAndLeavesTheRestUnread) {
    recordingMakers makers;
    sniffer s(0x20);
    s.send("\x03handshake");
    EXPECT_TRUE(s.step().done);
    ASSERT_EQ(makers.made.size(), 1u);
    EXPECT_EQ(makers.made[0].protocol, "RTMP");
    EXPECT_EQ(makers.made[0].firstByte, 0x03);
    EXPECT_EQ(makers.made[0].unreadAfterHandOver, "handshake");
}

TEST(microConnection, completeQuillonMessageGoesToTheQuillonSourceWithItsVersion) {
    for (const auto& [message, quillon20] :
         {std::pair<std::string, bool>{quil21Login, false}, {quil20Message, true}}) {
        recordingMakers makers;
        sniffer s(0x10);
        s.send(message + "after");
        EXPECT_TRUE(s.step().done);
        ASSERT_EQ(makers.made.size(), 1u);
        EXPECT_EQ(makers.made[0].protocol, "quil2Source");
        EXPECT_EQ(std::string(makers.made[0].data.begin(), makers.made[0].data.end()), message);
        EXPECT_EQ(makers.made[0].quillon20, quillon20);
        EXPECT_EQ(makers.made[0].unreadAfterHandOver, "after");
    }
}

TEST(microConnection, quillonMessageOnAPortWithoutQuillonSourcesIsClosed) {
    recordingMakers makers;
    sniffer s(0x2F);
    s.send(quil21Login);
    EXPECT_TRUE(s.step().done);
    EXPECT_TRUE(makers.made.empty());
    EXPECT_TRUE(s.peerSeesClose());
}

// A password line may begin with "Z" (0x5A): without the zero flags byte of a Quillon frame it
// is read as a line, whatever its third to sixth bytes say.
TEST(microConnection, syncByteWithoutTheZeroFlagsByteIsReadAsALine) {
    for (const std::string& bytes :
         {std::string("Zebra password\r\n"), std::string("\x5A\x01\x10\x01\x00\x30"
                                                         "ab\r\n",
                                                         10)}) {
        recordingMakers makers;
        sniffer s(0x18);
        s.send(bytes);
        EXPECT_TRUE(s.step().done);
        ASSERT_EQ(makers.made.size(), 1u);
        EXPECT_EQ(makers.made[0].protocol, "larkspanSource");
        EXPECT_EQ(makers.made[0].line, bytes.substr(0, bytes.size() - 2));
    }
}

// The first message as an encoder sends it: a payload of that length (which may hold line
// feeds and carriage returns, and whose length field may be one) framed as one message.
std::string firstMessage(unsigned type, size_t payloadLength) {
    static const std::string pattern("2:2:src:pw\r\n");
    std::string payload;
    for (size_t i = 0; i < payloadLength; ++i) {
        payload.push_back(pattern[i % pattern.size()]);
    }
    std::string frame("\x5A\x00", 2);
    frame.push_back(static_cast<char>(type >> 8));
    frame.push_back(static_cast<char>(type & 0xFF));
    frame.push_back(static_cast<char>(payloadLength >> 8));
    frame.push_back(static_cast<char>(payloadLength & 0xFF));
    return frame + payload + std::string(1, '\0');
}

// Every payload length from 0 to 300 of both first messages: the length fields 0x000A and
// 0x010A hold a line feed, 0x000D a carriage return, and the payloads hold both. Each reaches
// the Quillon source whole, on a port that also takes v1 sources.
TEST(microConnection, everyFirstQuillonMessageReachesTheQuillonSourceWhole) {
    struct made_t {
        std::string data;
        bool quillon20 = false;
        int count = 0;
    } made;
    protocolFactory::setQuil2SourceMaker([&made](const peer_t& peer, const unsigned char* data,
                                                 unsigned long length,
                                                 bool quillon20) -> runnable* {
        made.data.assign(data, data + length);
        made.quillon20 = quillon20;
        ++made.count;
        return new heldSocket(peer.socket);
    });
    protocolFactory::setLarkspanSourceMaker(
        [](const peer_t& peer, const uniString::utf8&) -> runnable* {
            ADD_FAILURE() << "a Quillon message was read as a password line";
            return new heldSocket(peer.socket);
        });
    for (const unsigned type : {0x1001u, 0x1009u}) {
        for (size_t length = 0; length <= 300; ++length) {
            const std::string message = firstMessage(type, length);
            made = made_t();
            sniffer s(0x18);
            s.send(message + "after\n");
            ASSERT_TRUE(s.step().done) << "type " << type << " length " << length;
            ASSERT_EQ(made.count, 1) << "type " << type << " length " << length;
            EXPECT_EQ(made.data, message) << "type " << type << " length " << length;
            EXPECT_EQ(made.quillon20, type == 0x1001u);
        }
    }
    protocolFactory::setQuil2SourceMaker({});
    protocolFactory::setLarkspanSourceMaker({});
}

// A frame that announces more than the line limit can never be taken: it is refused once its
// header says so, not read on as a line.
TEST(microConnection, quillonFrameBeyondTheLineLimitIsRefusedAtItsHeader) {
    recordingMakers makers;
    sniffer s(0x18);
    s.send(std::string("\x5A\x00\x10\x01\x0A\x0A\n", 7));
    EXPECT_EQ(s.failure(), s.prefix() + " protocol header line is too large");
    EXPECT_TRUE(makers.made.empty());
}

TEST(microConnection, lineOfExactlyTheLimitCompletesAndOneByteMoreFails) {
    {
        recordingMakers makers;
        sniffer s(0x08);
        s.send(std::string(2047, 'a') + "\n");
        EXPECT_TRUE(s.step().done);
        ASSERT_EQ(makers.made.size(), 1u);
        EXPECT_EQ(makers.made[0].line, std::string(2047, 'a'));
    }
    recordingMakers makers;
    sniffer s(0x08);
    s.send(std::string(2049, 'a'));
    EXPECT_EQ(s.failure(), s.prefix() + " protocol header line is too large");
    EXPECT_TRUE(makers.made.empty());
}

// A peer that trickles its first line is not kept: the line must be complete within the limit
// counted from the accept, however often bytes come.
TEST(microConnection, firstLineLimitCountsFromTheAcceptNotFromTheLastByte) {
    kxtest::fakeClock clock;
    recordingMakers makers;
    sniffer s(0x08);
    runnable::timeSliceResult r = s.connection->timeSlice();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.readSet.size(), 1u);
    EXPECT_EQ(r.timeout.tv_sec, 30);
    EXPECT_EQ(r.timeout.tv_usec, 0);

    clock.advance(20);
    s.send("pa");
    r = s.step();
    EXPECT_EQ(r.timeout.tv_sec, 10); // the bytes did not renew the limit

    clock.advance(9);
    s.send("ss");
    r = s.step();
    EXPECT_EQ(r.timeout.tv_sec, 1);
    clock.advance(1);
    s.send("word");
    EXPECT_EQ(s.failure(), s.prefix() + " Timeout waiting for data");
    EXPECT_TRUE(makers.made.empty());
}

// The limit is measured below the second: with a limit of 1, a line begun just before a second
// boundary and ended just after it is in time.
TEST(microConnection, aOneSecondLimitIsOneSecondFromTheAccept) {
    kxtest::fakeClock clock;
    clock.advanceMilliseconds(900);
    globalConfig.setOption("autodumpsourcetime", "1");
    recordingMakers makers;
    sniffer s(0x08);
    clock.advanceMilliseconds(400);
    s.send("pass");
    runnable::timeSliceResult r = s.connection->timeSlice();
    EXPECT_EQ(r.timeout.tv_sec, 0);
    EXPECT_EQ(r.timeout.tv_usec, 600000);
    clock.advanceMilliseconds(599);
    s.send("word\r\n");
    EXPECT_TRUE(s.step().done);
    EXPECT_EQ(makers.made.size(), 1u);

    sniffer late(0x08);
    clock.advanceMilliseconds(1000);
    late.send("password\r\n");
    EXPECT_EQ(late.failure(), late.prefix() + " Timeout waiting for data");
    globalConfig.setOption("autodumpsourcetime", "30");
}

TEST(microConnection, silenceLimitIsStreamOnesSourceTime) {
    kxtest::fakeClock clock;
    globalConfig.setOption("autodumpsourcetime", "7");
    sniffer s(0x08);
    const runnable::timeSliceResult r = s.connection->timeSlice();
    globalConfig.setOption("autodumpsourcetime", "30");
    EXPECT_EQ(r.timeout.tv_sec, 7);
}

TEST(microConnection, peerClosingBeforeTheProtocolIsKnownFails) {
    recordingMakers makers;
    sniffer s(0x3F);
    s.send("GE");
    kxtest::closeIfOpen(s.pair.client);
    EXPECT_EQ(s.failure(), s.prefix() + " Remote socket closed while waiting for data");
}

TEST(microConnection, resetByPeerFailsWithTheSocketErrorText) {
    sniffer s(0x3F);
    linger hard{1, 0};
    setsockopt(s.pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    kxtest::closeIfOpen(s.pair.client);
    EXPECT_EQ(s.failure(), s.prefix() + " Socket error while waiting for data. " +
                               socketErrorString(ECONNRESET));
}

TEST(microConnection, protocolWithoutAClassIsClosedWithADebugLine) {
    kxtest::logCapture log;
    globalConfig.setOption("microserverdebug", "1");
    sniffer s(0x27);
    s.send("GET / HTTP/1.0\r\n");
    EXPECT_TRUE(s.step().done);
    globalConfig.setOption("microserverdebug", "0");
    EXPECT_TRUE(s.peerSeesClose());
    log.stop();
    EXPECT_EQ(log.count('D', s.prefix() +
                                 " No handler for HTTP connections in this server, closing "
                                 "connection"),
              1u);
}

} // namespace
