// End to end on 127.0.0.1: players that connect to the real kx_rado2 binary, play a little and
// leave, as players do: mpv and mpg123 on the v1 stream, ffmpeg on the RTMP stream, and a
// Quillon 2.1 player (a raw socket) that closes plainly or with a reset. A player leaving is
// not an error: each listener logs its hang-up (the close or reset its wait for the stream
// noticed, the broken pipe or the reset its next send met, or for the RTMP listener, which reads
// what its player sends, its next read) once, at information level, beside its closing line, and
// no error line.
#include "rtmp/rtmpTestClient.h"
#include "support/loopbackSockets.h"
#include "support/serverProcess.h"
#include "support/streamPeers.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t bytesPerSecond = 16000; // 128 kbit/s

// The hang-up lines: the close or reset a wait noticed, or the error a send met.
const std::string closedWaiting = " Remote socket closed while waiting for data";
const std::string resetWaiting = " Socket error while waiting for data. err=";
const std::string failedSending = " Socket error while waiting to send data. err=";

// The error text after a hang-up line's own (empty after a plain close); npos: no hang-up line.
size_t hangUpErrorAt(const std::string& text) {
    for (const std::string* hangUp : {&closedWaiting, &resetWaiting, &failedSending}) {
        const size_t at = text.find(*hangUp);
        if (at != std::string::npos) {
            return at + hangUp->size();
        }
    }
    return std::string::npos;
}

// The text of each log line (after "msg:") of the given type letter.
std::vector<std::string> linesOfType(const std::string& output, char type) {
    std::vector<std::string> texts;
    std::istringstream in(output);
    const std::string marker = std::string("\t") + type + "\tmsg:";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            texts.push_back(line.substr(at + marker.size()));
        }
    }
    return texts;
}

// The connection prefix a line begins with: "[DST 127.0.0.1:4000 sid=1]".
std::string prefixOf(const std::string& text) {
    return text.rfind("[DST ", 0) == 0 ? text.substr(0, text.find(']') + 1) : "";
}

TEST(listenerHangUp, playersThatLeaveAreLoggedOnceAtInformationLevelBesideTheirClosingLines) {
    ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    for (const char* program : {"ffmpeg", "mpv", "mpg123"}) {
        ASSERT_FALSE(kxtest::findProgram(program).empty())
            << program << " is not installed; scripts/test installs it";
    }
    tempFolder files;
    const std::string tone = files / "tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(tone, 30), "");

    kxtest::serverProcess server(std::vector<std::string>{});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int base = server.portBase();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(base + 1)));
    kxtest::testEncoder encoder(base + 1);
    ASSERT_TRUE(encoder.startMP3Stream("Leaving"));
    encoder.startAudio(tempFolder::read(tone), bytesPerSecond, 4096);
    std::this_thread::sleep_for(500ms);

    const std::string http = "http://127.0.0.1:" + std::to_string(base) + "/";
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(base) + "/live/1";
    const std::vector<std::vector<std::string>> players = {
        {"mpv", "--no-config", "--no-video", "--ao=null", "--length=2", http},
        {"mpg123", "-q", "-n", "60", "-w", files / "mpg123.wav", http},
        {"ffmpeg", "-nostdin", "-v", "error", "-i", rtmp, "-t", "2", "-f", "null", "-"},
    };
    for (const std::vector<std::string>& argv : players) {
        std::string output;
        EXPECT_EQ(kxtest::runProgram(argv, output, 30s), 0) << argv[0] << ": " << output;
    }
    const std::string quillonRequest = "GET / HTTP/1.0\r\nUser-Agent: Quillon/2.1\r\n\r\n";
    for (const bool reset : {false, true}) {
        kxtest::rawListener quillon(base, quillonRequest);
        ASSERT_EQ(quillon.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_FALSE(quillon.body(8000, 3s).empty());
        if (reset) {
            const linger now{1, 0};
            setsockopt(quillon.socket(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
    }
    // Five players: each listener's closing line comes at once or with its next send.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> info;
    for (;;) {
        info = linesOfType(server.output(), 'I');
        size_t closed = 0;
        for (const std::string& text : info) {
            closed += text.find(" client connection closed (") != std::string::npos ? 1 : 0;
        }
        if (closed >= 5 || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }

    // Each closed listener: one hang-up line of its own, just before its closing line (lines of
    // other connections may come between them).
    std::map<std::string, int> hangUps;
    std::map<std::string, std::string> kinds; // prefix: the word of its closing line
    for (const std::string& text : info) {
        const std::string prefix = prefixOf(text);
        const size_t errorAt = hangUpErrorAt(text);
        if (errorAt != std::string::npos) {
            EXPECT_EQ(kinds.count(prefix), 0u) << "after its closing line: " << text;
            ++hangUps[prefix];
            const std::string error = text.substr(errorAt);
            const bool closedPlainly = text.find(closedWaiting) != std::string::npos;
            EXPECT_TRUE(closedPlainly ? error.empty()
                                      : error == "Broken pipe(32)" ||
                                            error == "Connection reset by peer(104)")
                << text;
        }
        const size_t closedAt = text.find(" client connection closed (");
        if (closedAt != std::string::npos) {
            kinds[prefix] = text.substr(prefix.size(), closedAt - prefix.size());
        }
    }
    std::map<std::string, int> closedKinds;
    for (const auto& [prefix, word] : kinds) {
        EXPECT_EQ(hangUps[prefix], 1) << prefix << word;
        ++closedKinds[word];
    }
    const std::map<std::string, int> expected = {
        {" Larkspan 1", 2}, {" RTMP", 1}, {" Larkspan 2", 2}};
    EXPECT_EQ(closedKinds, expected) << server.output();
    for (const std::string& text : linesOfType(server.errors(), 'E')) {
        EXPECT_EQ(text.find("Socket error"), std::string::npos) << text;
    }
}

// A player of each listener kind (v1, Quillon 2.1, RTMP), connected to the server's port: a raw
// socket that has sent its request (for RTMP: the handshake, connect, createStream and play of
// stream 1).
int connectPlayer(const std::string& kind, const std::string& address, int port) {
    if (kind != "RTMP") {
        const std::string agent = kind == "Larkspan 2" ? "User-Agent: Quillon/2.1\r\n" : "";
        const int fd = kxtest::connectFrom(address, port);
        if (fd >= 0 && !kxtest::sendAll(fd, "GET / HTTP/1.0\r\n" + agent + "\r\n")) {
            close(fd);
            return -1;
        }
        return fd;
    }
    const int fd = kxtest::connectFrom(address, port);
    if (fd < 0 || !kxtest::sendAll(fd, rtmptest::c0c1())) {
        return -1;
    }
    if (kxtest::readBytes(fd, 1 + 2 * rtmptest::blockSize, 5s).size() !=
            1 + 2 * rtmptest::blockSize ||
        !kxtest::sendAll(fd, std::string(rtmptest::blockSize, 'C') + rtmptest::connectCommand() +
                                 rtmptest::createStreamCommand() + rtmptest::playCommand())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what the server sent until nothing more came for a moment.
void drain(int fd) {
    while (!kxtest::readBytes(fd, 1 << 20, 50ms).empty()) {
    }
}

// "[DST <address>:<the player's port> sid=1]"
std::string prefixOfPlayer(const std::string& address, int fd) {
    return "[DST " + address + ":" + std::to_string(kxtest::boundPortOf(fd)) + " sid=1]";
}

std::string viewXML(int port) {
    std::string page;
    kxtest::runProgram(
        {"curl", "-s", "-u", "admin:adminpass",
         "http://127.0.0.1:" + std::to_string(port) + "/admin.cgi?mode=viewxml&sid=1&page=0"},
        page, 20s);
    return page;
}

std::string currentListeners(int port) {
    const std::string page = viewXML(port);
    const size_t at = page.find("<CURRENTLISTENERS>");
    return at == std::string::npos ? page : page.substr(at, page.find('<', at + 1) - at);
}

// A player of every kind that leaves while its listener waits, for the next gather of a stream
// written every 64 ms or for a source that went away, is ended at once: its hang-up and closing
// lines come without any send (the send limit is an hour) and the listener count drops with it.
TEST(listenerHangUp, aPlayerThatLeavesWhileItsListenerWaitsIsEndedAtOnce) {
    ASSERT_FALSE(kxtest::serverBinary().empty()) << "the tests were built without kx_rado2";
    ASSERT_FALSE(kxtest::findProgram("curl").empty()) << "scripts/test installs curl";
    struct row_t {
        std::string kind;
        bool sourceAway;
        bool reset;
        int fd = -1;
        std::string prefix;
    };
    std::vector<row_t> rows;
    for (const char* kind : {"Larkspan 1", "Larkspan 2", "RTMP"}) { // the closing lines' words
        rows.push_back({kind, false, false, -1, ""});
        rows.push_back({kind, true, false, -1, ""});
        rows.push_back({kind, true, true, -1, ""});
    }
    tempFolder files;
    const std::string tone = files / "tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(tone, 60), "");
    kxtest::serverProcess server({"logclients=1", "autodumpsourcetime=3600"});
    ASSERT_TRUE(server.startAndWaitUntilListening()) << server.output() << server.errors();
    const int base = server.portBase();
    ASSERT_TRUE(server.waitForOutput(kxtest::listeningLine(base + 1)));
    auto encoder = std::make_unique<kxtest::testEncoder>(base + 1);
    ASSERT_TRUE(encoder->startMP3Stream("Waiting"));
    encoder->startAudio(tempFolder::read(tone), bytesPerSecond, 1024);

    // Each player from an address of its own: the lines of an address's many young connections
    // would be summarised.
    for (size_t i = 0; i < rows.size(); ++i) {
        row_t& row = rows[i];
        const std::string address = "127.0.0." + std::to_string(10 + i);
        row.fd = connectPlayer(row.kind, address, base);
        ASSERT_GE(row.fd, 0) << row.kind;
        row.prefix = prefixOfPlayer(address, row.fd);
        EXPECT_GE(kxtest::readBytes(row.fd, 8000, 5s).size(), 8000u) << row.kind << " plays";
    }
    EXPECT_EQ(currentListeners(base), "<CURRENTLISTENERS>9");

    // The player reads what came and closes (or resets); its listener's end follows.
    auto leave = [&server](row_t& row) {
        drain(row.fd);
        if (row.reset) {
            const linger now{1, 0};
            setsockopt(row.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        close(row.fd);
        return server.waitForOutput(row.prefix + " " + row.kind + " client connection closed (",
                                    20s);
    };
    for (row_t& row : rows) {
        if (!row.sourceAway) {
            EXPECT_TRUE(leave(row)) << row.kind << " while gathering";
        }
    }
    encoder.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (viewXML(base).find("<STREAMSTATUS>0</STREAMSTATUS>") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(currentListeners(base), "<CURRENTLISTENERS>6") << "the source is away";
    for (row_t& row : rows) {
        if (row.sourceAway) {
            EXPECT_TRUE(leave(row)) << row.kind << " with the source away";
        }
    }
    EXPECT_EQ(currentListeners(base), "<CURRENTLISTENERS>0");

    // Each hang-up was noticed in the wait: a plain close as such, a reset with its error.
    const std::vector<std::string> info = linesOfType(server.output(), 'I');
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.kind + (row.sourceAway ? ", source away" : ", gathering") +
                     (row.reset ? ", reset" : ", closed"));
        std::vector<std::string> hangUps;
        for (const std::string& text : info) {
            if (prefixOf(text) == row.prefix && hangUpErrorAt(text) != std::string::npos) {
                hangUps.push_back(text.substr(row.prefix.size()));
            }
        }
        ASSERT_EQ(hangUps.size(), 1u) << server.output();
        if (row.sourceAway) {
            EXPECT_EQ(hangUps[0],
                      row.reset ? resetWaiting + "Connection reset by peer(104)" : closedWaiting);
        } else {
            // A player's close answered by a send that came just before it is seen as a reset.
            EXPECT_TRUE(hangUps[0] == closedWaiting ||
                        hangUps[0] == resetWaiting + "Connection reset by peer(104)")
                << hangUps[0];
        }
    }
    for (const std::string& text : linesOfType(server.errors(), 'E')) {
        EXPECT_EQ(text.find("Socket error"), std::string::npos) << text;
    }
}

} // namespace
