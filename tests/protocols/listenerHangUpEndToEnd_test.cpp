// End to end on 127.0.0.1: players that connect to the real kx_rado2 binary, play a little and
// leave, as players do: mpv and mpg123 on the v1 stream, ffmpeg on the RTMP stream, and a
// Quillon 2.1 player (a raw socket) that closes plainly or with a reset. A player leaving is
// not an error: each listener logs its hang-up (the broken pipe or the reset its next send
// met, or for the RTMP listener, which reads what its player sends, its next read) once, at
// information level, beside its closing line, and no error line.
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
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr size_t bytesPerSecond = 16000; // 128 kbit/s

const std::string hangUpText = " Socket error while waiting to send data. err=";
const std::string readHangUpText = " Socket error while waiting for data. err=";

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
    // Five players: each listener's closing line comes with its next send.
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
        const std::string& found =
            text.find(hangUpText) != std::string::npos ? hangUpText : readHangUpText;
        if (text.find(found) != std::string::npos) {
            EXPECT_EQ(kinds.count(prefix), 0u) << "after its closing line: " << text;
            ++hangUps[prefix];
            const std::string error = text.substr(text.find(found) + found.size());
            EXPECT_TRUE(error == "Broken pipe(32)" || error == "Connection reset by peer(104)")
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

} // namespace
