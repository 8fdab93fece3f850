// End to end on 127.0.0.1: the real kx_rado2 binary serving RTMP from an AAC media file made
// at test time with ffmpeg (raw AAC, no ADTS headers), to the real players from Debian (ffprobe,
// rtmpdump) and to hostile raw-socket peers. Every hostile connection must end with its error
// line while a v1 listener on the same server keeps receiving the source's bytes; a banned
// address gets no handshake.
#include "support/loopbackSockets.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include "rtmpTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace rtmptest;

constexpr size_t pieceSize = 1022;
constexpr size_t bytesPerSecond = 16000;
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";

// A socket to the server's port from the address, commands sent as they are written.
int openFrom(const std::string& address, int port) {
    const int fd = kxtest::connectFrom(address, port);
    const int on = 1;
    if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    return fd;
}

// True when the server closes the connection within the time; what it sent meanwhile goes
// to received.
bool closedByServer(int fd, std::string& received, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return true; // closed, or reset by the server
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

std::string nestedConnect(size_t depth) {
    std::string body = amfString("connect") + amfNumber(1);
    for (size_t i = 0; i < depth; ++i) {
        body += std::string("\x03\x00\x01"
                            "a",
                            4);
    }
    body += std::string("\x03\x00\x00\x09", 4);
    for (size_t i = 0; i < depth; ++i) {
        body += std::string("\x00\x00\x09", 3);
    }
    return command(body);
}

// The media file, made once for the suite.
class rtmpEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mediaFolder = std::make_unique<tempFolder>();
        std::string output;
        const int status = kxtest::runProgram(
            {"ffmpeg",    "-nostdin", "-hide_banner",
             "-loglevel", "error",    "-f",
             "lavfi",     "-i",       "sine=frequency=440:sample_rate=44100:duration=4",
             "-map",      "0:a",      "-ac",
             "2",         "-c:a",     "aac",
             "-b:a",      "128k",     "-f",
             "data",      "-y",       mediaPath()},
            output, 60s);
        mediaError = status == 0 ? "" : "ffmpeg failed: " + output;
    }
    static void TearDownTestSuite() { mediaFolder.reset(); }
    static std::string mediaPath() { return *mediaFolder / "media.aac"; }

    void SetUp() override {
        ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
        ASSERT_EQ(mediaError, "");
        media = tempFolder::read(mediaPath());
        ASSERT_GT(media.size(), 20 * pieceSize);
        ASSERT_NE(media.compare(0, 2, "\xFF\xF1"), 0) << "raw AAC, no ADTS header";
    }

    void start(const std::vector<std::string>& extra = {}, const std::string& banFile = "") {
        std::vector<std::string> lines = {"rtmpmediafile=" + mediaPath()};
        lines.insert(lines.end(), extra.begin(), extra.end());
        server = std::make_unique<kxtest::serverProcess>(lines);
        if (!banFile.empty()) {
            tempFolder::write(server->directory() + "/kx_serv.ban", banFile);
        }
        base = server->portBase();
        ASSERT_TRUE(server->startAndWaitUntilListening()) << server->output() << server->errors();
        ASSERT_TRUE(server->waitForOutput(kxtest::listeningLine(base + 1)));
    }

    bool logged(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        return server->waitForLogLine(text, timeout);
    }

    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(base) + "/app/stream"; }

    // The media file's pieces as audio tag payloads.
    std::vector<std::string> pieces() const {
        std::vector<std::string> out;
        for (size_t at = 0; at + pieceSize <= media.size(); at += pieceSize) {
            out.push_back("\xAF\x01" + media.substr(at, pieceSize));
        }
        return out;
    }

    static std::unique_ptr<tempFolder> mediaFolder;
    static std::string mediaError;
    std::string media;
    std::unique_ptr<kxtest::serverProcess> server;
    int base = 0;
};

std::unique_ptr<tempFolder> rtmpEndToEnd::mediaFolder;
std::string rtmpEndToEnd::mediaError;

TEST_F(rtmpEndToEnd, ffprobeReportsTheAACStream) {
    start();
    std::string output;
    kxtest::runProgram({"ffprobe", "-v", "error", "-show_streams", url()}, output, 60s);
    EXPECT_NE(output.find("codec_name=aac"), std::string::npos) << output;
    EXPECT_NE(output.find("codec_type=audio"), std::string::npos) << output;
    EXPECT_NE(output.find("sample_rate=44100"), std::string::npos) << output;
    EXPECT_NE(output.find("channels=2"), std::string::npos) << output;
}

// The audio tag payloads of an FLV file, in order; error tells what did not parse.
std::vector<std::string> flvAudioTags(const std::string& flv, std::string& error) {
    std::vector<std::string> tags;
    if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0) {
        error = "no FLV header";
        return tags;
    }
    size_t at = readBE(flv, 5, 4) + 4; // the header, then the first previous-tag size
    while (at + 11 <= flv.size()) {
        const int type = static_cast<unsigned char>(flv[at]);
        const size_t size = readBE(flv, at + 1, 3);
        if (at + 11 + size + 4 > flv.size()) {
            error = "a tag is cut short";
            break;
        }
        if (type == 8) {
            tags.push_back(flv.substr(at + 11, size));
        }
        at += 11 + size + 4;
    }
    return tags;
}

TEST_F(rtmpEndToEnd, rtmpdumpReceivesTheMediaFilesPiecesAsAudioTags) {
    start();
    const std::vector<std::vector<std::string>> variants = {{}, {"--live"}};
    for (const auto& variant : variants) {
        const std::string out = server->directory() + "/out.flv";
        std::vector<std::string> argv = {"rtmpdump", "-r", url(), "-o", out, "--stop", "5"};
        argv.insert(argv.end(), variant.begin(), variant.end());
        std::string output;
        kxtest::runProgram(argv, output, 60s);
        std::string error;
        const std::vector<std::string> tags = flvAudioTags(tempFolder::read(out), error);
        EXPECT_EQ(error, "") << output;
        const std::vector<std::string> expected = pieces();
        ASSERT_EQ(tags.size(), expected.size()) << variant.size() << output;
        for (size_t i = 0; i < tags.size(); ++i) {
            ASSERT_EQ(tags[i], expected[i]) << "piece " << i;
        }
        EXPECT_TRUE(logged("Test done!"));
    }
}

// A handshake-complete raw connection.
int handshaken(int port) {
    const int fd = openFrom("127.0.0.1", port);
    if (fd < 0 || !kxtest::sendAll(fd, c0c1())) {
        return -1;
    }
    if (kxtest::readBytes(fd, 1 + 2 * blockSize, 5s).size() != 1 + 2 * blockSize ||
        !kxtest::sendAll(fd, std::string(blockSize, 'C'))) {
        close(fd);
        return -1;
    }
    return fd;
}

struct hostile_t {
    const char* name;
    bool handshakeFirst;
    std::string bytes;
    bool closeWriting; // the peer stops sending after the bytes
    std::string error; // after the log prefix
};

TEST_F(rtmpEndToEnd, hostileInputEndsThatConnectionWhileAV1ListenerPlaysOn) {
    start();
    const std::string audio = kxtest::randomBytes(900000);
    kxtest::testEncoder encoder(base + 1);
    ASSERT_EQ(encoder.login("sourcepass"), ok2);
    ASSERT_TRUE(
        encoder.sendHeaders("icy-name:E2E\r\nicy-pub:0\r\ncontent-type:audio/mpeg\r\n\r\n"));
    encoder.startAudio(audio, bytesPerSecond, 100000);
    std::unique_ptr<kxtest::rawListener> listener;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        listener = std::make_unique<kxtest::rawListener>(
            base, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: RawTest/1\r\n\r\n");
        if (listener->head().rfind("ICY 200 OK", 0) == 0) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::string heard = listener->body(4000);
    const size_t from = audio.find(heard.substr(0, 64));
    ASSERT_NE(from, std::string::npos) << "the v1 listener does not play";
    size_t position = from + heard.size();

    const std::vector<hostile_t> rows = {
        {"C1 cut short", false, c0c1().substr(0, 1000), true,
         " Remote socket closed while waiting for data"},
        {"a chunk length no buffer holds", true,
         std::string("\x03\x00\x00\x00\xFF\xFF\xFF\x14\x00\x00\x00\x00", 12), false,
         " inbound data buffer exceeded"},
        {"a first chunk of header type 1", true,
         std::string("\x43\x00\x00\x00\x00\x00\x10\x14", 8) + std::string(16, 'x'), false,
         " No message stream ID for chunk with chunk stream ID 3"},
        {"an unknown message type", true, chunked(3, 0, 0x63, 0, "x"), false,
         " state_GotMessage cannot dispatch message type 99"},
        {"an AMF body nested 100,000 deep", true, nestedConnect(100000), false,
         " inbound data buffer exceeded"},
        {"an AMF body nested 2,000 deep", true, nestedConnect(2000), false,
         " Could not decode AMF value nested deeper than 64 levels"},
        {"garbage after the handshake", true, std::string(64, '\xFF'), false,
         " No message length for chunk with chunk stream ID 63"},
    };
    for (const hostile_t& row : rows) {
        const int fd = row.handshakeFirst ? handshaken(base) : openFrom("127.0.0.1", base);
        ASSERT_GE(fd, 0) << row.name;
        const std::string prefix =
            "[DST 127.0.0.1:" + std::to_string(kxtest::boundPortOf(fd)) + "]";
        kxtest::sendAll(fd, row.bytes); // the server may close before it took everything
        if (row.closeWriting) {
            shutdown(fd, SHUT_WR);
        }
        std::string received;
        EXPECT_TRUE(closedByServer(fd, received)) << row.name;
        close(fd);
        if (!row.handshakeFirst) {
            EXPECT_EQ(received.size(), 1 + blockSize) << row.name << ": S0 and S1 alone";
        } else {
            EXPECT_EQ(received, "") << row.name << ": no answer after the handshake";
        }
        EXPECT_TRUE(logged(prefix + row.error)) << row.name << "\n" << server->errors();

        const std::string more = listener->body(4000);
        ASSERT_EQ(more.size(), 4000u) << row.name << ": the v1 listener stalled";
        EXPECT_EQ(audio.compare(position, more.size(), more), 0)
            << row.name << ": the v1 listener's bytes are not the source's next ones";
        position += more.size();
    }
}

TEST_F(rtmpEndToEnd, aBannedAddressGetsNoHandshake) {
    start({}, "127.0.0.2;255;test ban\n");
    const int banned = openFrom("127.0.0.2", base);
    ASSERT_GE(banned, 0);
    kxtest::sendAll(banned, c0c1());
    std::string received;
    EXPECT_TRUE(closedByServer(banned, received));
    close(banned);
    EXPECT_EQ(received, "");
    EXPECT_TRUE(logged("[127.0.0.2] IP in ban list. Disconnecting"));

    const int allowed = handshaken(base);
    EXPECT_GE(allowed, 0) << "another address is served";
    if (allowed >= 0) {
        close(allowed);
    }
}

} // namespace
