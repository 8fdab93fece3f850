// End to end on 127.0.0.1: a player that the front door gives to the Quillon 2.1 listener, read
// from a raw socket. The head byte for byte, the cached metadata messages, then whole messages
// whose payloads are the source's bytes across intro, live, backup (the source left) and live
// again (a new source came); and the refusals: no stream, a full server.
#include "support/quil2EndToEndSupport.h"

#include <map>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string head21 =
    "HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\nContent-Type: misc/quillon\r\n"
    "icy-pub: 0\r\nQuillon-SID: 2\r\nQuillon-Bitrate: 128000\r\nQuillon-Title: Quil Radio\r\n"
    "Quillon-Genre: Tests\r\nQuillon-URL: http://quil.example/\r\nQuillon-Max-Msg: 16377\r\n"
    "Quillon-Class-Type: 7000\r\n\r\n";

const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TPE1>Band"
                             "</TPE1><TIT2>Cached Song</TIT2></metadata>";

class quil2ListenerEndToEnd : public kxtest::quil2EndToEnd {};

// What each message a player got was: M metadata, I intro, B backup, 1 or 2 the audio of the
// first or second source, ? anything else.
struct sources_t {
    std::string intro, backup, first, second;

    char kindOf(const kxtest::quilMessage_t& m) const {
        if (m.type == 0x3902) {
            return 'M';
        }
        if (m.type != 0x7000 || m.payload.empty()) {
            return '?';
        }
        if (m.payload == intro) {
            return 'I';
        }
        if (m.payload == backup) {
            return 'B';
        }
        if (first.find(m.payload) != std::string::npos) {
            return '1';
        }
        return second.find(m.payload) != std::string::npos ? '2' : '?';
    }

    std::string kinds(const std::vector<kxtest::quilMessage_t>& messages) const {
        std::string out;
        for (const kxtest::quilMessage_t& m : messages) {
            out.push_back(kindOf(m));
        }
        return out;
    }
};

size_t countOf(const std::string& kinds, char kind) {
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

TEST_F(quil2ListenerEndToEnd, aQuillonPlayerGetsWholeMessagesAcrossIntroLiveBackupAndLive) {
    prepare();
    start();
    sources_t sent{kxtest::randomBytes(3000, 21), kxtest::randomBytes(4000, 22),
                   kxtest::randomBytes(300000, 23), kxtest::randomBytes(300000, 24)};
    auto first = quilSource(2);
    upload(*first, "intro", sent.intro);
    upload(*first, "backup", sent.backup);
    sendDocument(*first, document, 1, {1, 2, 3});
    ASSERT_TRUE(logged(" sid=2] Got complete metadata message type=14594 id=1 span=3"));
    first->startAudio(sent.first, 1000, kxtest::quilBytesPerSecond, 20000);

    kxtest::quilPlayer player(base, request("/stream/2/", "Quillon/2.1"));
    EXPECT_EQ(player.head(), head21);
    player.readUntil([&](const auto& m) { return countOf(sent.kinds(m), '1') >= 25; });

    first->stop();
    first->close();
    player.readUntil([&](const auto& m) { return countOf(sent.kinds(m), 'B') >= 3; });

    auto second = quilSource(2);
    second->startAudio(sent.second, 1000, kxtest::quilBytesPerSecond, 20000);
    player.readUntil([&](const auto& m) { return countOf(sent.kinds(m), '2') >= 10; });

    EXPECT_TRUE(player.wellFormed());
    const std::string kinds = sent.kinds(player.messages);
    // The cached metadata, the intro, the first source (from the ring's start, where the metadata
    // messages lie too, when the player came before the first audio), its backup file looped,
    // then the live stream again from the returning source's first write: nothing of the first
    // source comes again. The title ends with the first source: an empty one comes before the
    // backup file, and the returning source starts with it too.
    EXPECT_TRUE(std::regex_match(kinds, std::regex("MIM?1{25,}MB{3,}M2{10,}"))) << kinds;
    for (size_t i = 2; i < player.messages.size(); ++i) {
        if (sent.kindOf(player.messages[i]) == 'M' && sent.kindOf(player.messages[i - 1]) != 'I') {
            EXPECT_NE(player.messages[i].payload.find("<TIT2></TIT2>"), std::string::npos)
                << "message " << i;
        }
    }
    ASSERT_FALSE(player.messages.empty());
    EXPECT_EQ(player.messages[0].payload.substr(6), document);

    // Each live run is the source's bytes in order.
    for (size_t i = 1; i < player.messages.size(); ++i) {
        const char kind = kinds[i];
        if ((kind != '1' && kind != '2') || kinds[i - 1] != kind) {
            continue;
        }
        const std::string& audio = kind == '1' ? sent.first : sent.second;
        const size_t before = audio.find(player.messages[i - 1].payload);
        EXPECT_EQ(audio.find(player.messages[i].payload), before + 1000) << "message " << i;
    }
}

// A player that reads far slower than the stream comes, through a small receive window: once the
// socket buffers are full, the writer laps its listener again and again, nearly always while a
// send that the full socket cut short stopped inside a message. The listener finishes each such
// message and starts again between two: the player stays connected and gets whole messages
// only, each the source's, in the source's order between the restarts. (The source sends far
// faster than real time, so that the kernel's buffers, which grow to megabytes, fill within
// the test; the player then reads what they hold.)
TEST_F(quil2ListenerEndToEnd, aSlowPlayerStaysConnectedAndGetsWholeMessagesOnly) {
    prepare();
    start();
    constexpr size_t sourceRate = 1000000;
    constexpr size_t payload = 2000;
    const std::string audio = kxtest::randomBytes(sourceRate * 14, 41);
    // Which of the source's messages a payload is, by its first bytes (unique in random bytes).
    std::map<std::string, size_t> messageNumber;
    for (size_t at = 0; at + payload <= audio.size(); at += payload) {
        messageNumber[audio.substr(at, 16)] = at / payload;
    }
    auto source = quilSource(1);
    source->startAudio(audio, payload, sourceRate, 20000);
    ASSERT_TRUE(logged("] Larkspan 2 source connection"));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int window = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(base));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(kxtest::sendAll(fd, request("/", "Quillon/2.1")));
    // 4000 bytes a second for 8 seconds, then all that comes for 4 seconds.
    std::string received;
    bool closed = false;
    const auto begun = std::chrono::steady_clock::now();
    while (!closed && std::chrono::steady_clock::now() < begun + 12s) {
        const bool slow = std::chrono::steady_clock::now() < begun + 8s;
        std::vector<char> buffer(slow ? 400 : 65536);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer.data(), static_cast<size_t>(n));
        }
        closed = n == 0;
        std::this_thread::sleep_for(slow ? 100ms : 1ms);
    }
    ::close(fd);
    source->stop();
    EXPECT_FALSE(closed) << "the server closed the slow player";
    EXPECT_EQ(server->errors().find("Could not send the rest of a message"), std::string::npos)
        << server->errors();

    const size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string bytes = received.substr(headEnd + 4);
    const std::vector<kxtest::quilMessage_t> messages = kxtest::takeQuilFrames(bytes);
    ASSERT_GT(messages.size(), 100u);
    size_t restarts = 0;
    size_t previous = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].frame[0], 0x5A) << "message " << i;
        ASSERT_EQ(messages[i].frame.back(), '\0') << "message " << i;
        ASSERT_EQ(messages[i].type, 0x7000) << "message " << i;
        const auto found = messageNumber.find(messages[i].payload.substr(0, 16));
        ASSERT_NE(found, messageNumber.end()) << "message " << i << " is not the source's";
        ASSERT_EQ(messages[i].payload, audio.substr(found->second * payload, payload))
            << "message " << i << " is cut or torn";
        restarts += i > 0 && found->second != previous + 1 ? 1 : 0;
        previous = found->second;
    }
    EXPECT_GT(restarts, 0u) << "the writer lapped the player";
}

TEST_F(quil2ListenerEndToEnd, refusesWithoutAStreamAndWhenTheServerIsFull) {
    prepare({"maxuser=1"});
    start();
    kxtest::rawListener noStream(base, request("/stream/7/", "Quillon/2.1"));
    EXPECT_EQ(noStream.untilClosed(), "HTTP/1.1 404 Not Found\r\n\r\n");

    auto source = quilSource(2);
    source->startAudio(kxtest::randomBytes(100000, 5), 1000, kxtest::quilBytesPerSecond, 20000);
    kxtest::quilPlayer admitted(base, request("/stream/2/", "Quillon/2.1"));
    EXPECT_EQ(admitted.head(), head21);
    kxtest::rawListener full(base, request("/stream/2/", "Quillon/2.1"));
    EXPECT_EQ(full.untilClosed(), "HTTP/1.1 503 Server limit reached\r\n\r\n");
    EXPECT_TRUE(logged(" sid=2] Larkspan 2 client connection rejected. Max users reached. "
                       "Quillon/2.1"));
    admitted.readUntil([](const auto& m) { return m.size() >= 5; });
    EXPECT_GE(admitted.messages.size(), 5u) << "the admitted player keeps playing";
}

} // namespace
