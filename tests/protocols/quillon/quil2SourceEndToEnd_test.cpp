// End to end on 127.0.0.1: the real kx_rado2 binary and a Quillon 2 test encoder speaking raw
// frames. Both logins and their refusals, the configuration answers and the NAK limit, standby,
// a real MP3 (made by ffmpeg) paced in real time reaching a v1 listener byte for byte and
// decoded by ffmpeg, a document in pieces 2, 1, 3 becoming the next StreamTitle, intro and
// backup uploads played to new listeners and on source loss; hostile encoders, which are
// answered or closed while memory stays bounded and a listener already playing keeps playing;
// and malformed documents sent flat out, which reach the log only cut and a few a second.
#include "support/quil2EndToEndSupport.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using kxtest::quil2Encoder;
using kxtest::quilFrame;
using kxtest::quilTextFrame;

class quil2SourceEndToEnd : public kxtest::quil2EndToEnd {};

// The payload of v1 audio the listener got, found in what the encoder sent: where it begins.
size_t offsetIn(const std::string& sent, const std::string& got) {
    return got.size() < 64 ? std::string::npos : sent.find(got.substr(0, 64));
}

TEST_F(quil2SourceEndToEnd, bothLoginsAreAnsweredAndRefusalsCarryTheirTexts) {
    prepare({"requirestreamconfigs=1", "streamid_1=1", "streamid_2=2"});
    start();
    quil2Encoder v20(base);
    EXPECT_EQ(v20.login20(1, "dj", "sourcepass"), "ACK:2:Allow");

    quil2Encoder v21(base);
    EXPECT_EQ(v21.login21(2, "dj", "sourcepass"), "ACK:2.1:Allow");
    EXPECT_EQ(v21.cipherKey(), "quodle");
    EXPECT_TRUE(logged("The Quillon 2.1 cipher key (quilcipherkey) is the built-in default"));

    quil2Encoder wrong(base);
    EXPECT_EQ(wrong.login21(1, "dj", "not-the-password"), "NAK:2.1:Deny");
    EXPECT_TRUE(wrong.closedByServer());
    EXPECT_TRUE(logged(" connection denied for user (dj) on stream 1. Bad password."));
    EXPECT_FALSE(logged("not-the-password", 100ms)) << "no password in the log";

    quil2Encoder unknown(base);
    EXPECT_EQ(unknown.login20(5, "dj", "sourcepass"), "ACK:2:Allow");
    EXPECT_EQ(unknown.request(0x1004, ""),
              "NAK:Source rejected. Stream 5 must be defined in config file");

    // Configuration answers, then the NAK limit.
    EXPECT_EQ(v20.request(0x1002, "128000:128000"), "ACK");
    EXPECT_EQ(v20.request(0x1003, "abc:7"), "ACK:0");
    EXPECT_EQ(v20.request(0x1008, "16378:0"), "NAK:Payload Size Error");
    EXPECT_EQ(v20.request(0x1008, "1000:300"), "ACK:1000");
    EXPECT_EQ(v20.request(0x1040, "audio/mpeg"), "ACK");
    for (int i = 1; i < 100; ++i) {
        ASSERT_EQ(v20.request(0x1234, ""), "NAK:Sequence Error") << i;
    }
    EXPECT_EQ(v20.request(0x1100, "name"), "NAK:Sequence Error");
    EXPECT_TRUE(logged(" sid=1] NAK limit reached."));
    EXPECT_TRUE(v20.closedByServer());

    EXPECT_EQ(v21.configure("Quil Radio", "Tests", "audio/mpeg", 128000), "ACK:Data transfer mode");
}

// The first message of every payload length from 0 to 300, of both kinds, is answered as a
// Quillon message: the length fields 0x000A, 0x010A (a line feed) and 0x000D (a carriage
// return) among them, which a reader of lines would take for a v1 password line ("invalid
// password").
TEST_F(quil2SourceEndToEnd, everyFirstMessageLengthIsAnsweredAsQuillon) {
    prepare({"streamid_2=2", "streampassword_2=pw"});
    start();
    for (size_t length = 0; length <= 300; ++length) {
        // "2:2:src:pw" is the ten-byte login; longer ones have a longer user id.
        const std::string login = length >= 8 ? "2:2:" + std::string(length - 7, 's') + ":pw"
                                              : std::string("2:2:src:pw").substr(0, length);
        quil2Encoder v20(base);
        ASSERT_TRUE(v20.send(quilFrame(0x1001, login)));
        const kxtest::quilMessage_t answer = v20.reply();
        ASSERT_TRUE(answer.complete) << "length " << length << ": " << answer.frame;
        EXPECT_EQ(answer.type, 0x1001) << length;
        if (length >= 8) {
            EXPECT_EQ(answer.text(), "ACK:2:Allow") << length;
        } else {
            EXPECT_EQ(answer.text().substr(0, 4), "NAK:") << length << ": " << answer.text();
        }

        const std::string cipherRequest =
            length >= 4 ? std::string("2.1\0", 4) + std::string(length - 4, 'x')
                        : std::string("2.1").substr(0, length);
        quil2Encoder v21(base);
        ASSERT_TRUE(v21.send(quilFrame(0x1009, cipherRequest)));
        const kxtest::quilMessage_t key = v21.reply();
        ASSERT_TRUE(key.complete) << "length " << length << ": " << key.frame;
        EXPECT_EQ(key.type, 0x1009) << length;
        // "2.1" alone is taken with the frame's zero trailer as its end.
        EXPECT_EQ(key.text(), length >= 3 ? "ACK:quodle" : "NAK:Version Error") << length;
    }
    EXPECT_FALSE(logged("connection denied. Bad password.", 100ms));
}

TEST_F(quil2SourceEndToEnd, aRealMP3InMessagesReachesAV1ListenerAndItsTitleFollowsTheDocument) {
    ASSERT_FALSE(kxtest::findProgram("ffmpeg").empty())
        << "ffmpeg is not installed; scripts/test installs it";
    prepare();
    const std::string mp3Path = server->directory() + "/tone.mp3";
    ASSERT_EQ(kxtest::makeToneMP3(mp3Path, 12), "");
    const std::string mp3 = kxtest::readFile(mp3Path);
    start();
    auto encoder = quilSource(2);
    encoder->startAudio(mp3, 4096, kxtest::quilBytesPerSecond, kxtest::quilBytesPerSecond);

    std::unique_ptr<kxtest::rawListener> listener;
    const std::string head = v1Head(listener, "/stream/2/", true);
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << server->errors();
    EXPECT_NE(head.find("\r\nicy-name:Quil Radio\r\nicy-genre:Tests\r\nicy-url:http://"
                        "quil.example/\r\ncontent-type:audio/mpeg\r\nicy-pub:0\r\n"
                        "icy-metaint:8192\r\nicy-br:128\r\n\r\n"),
              std::string::npos)
        << head;
    kxtest::icyStreamParser parsed(8192);
    parsed.feed(listener->body(2 * 8193));
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TPE1>Tone"
                                 "</TPE1><TIT2>Pieces Two One Three</TIT2></metadata>";
    EXPECT_EQ(parsed.blocks, std::vector<std::string>(2, "")) << "no title yet";
    sendDocument(*encoder, document, 7, {2, 1, 3});
    // The title is due where the stream was when the document was complete: a block or two on.
    std::string title;
    for (size_t block = 2; block < 20 && title.empty(); ++block) {
        parsed.feed(listener->body(8193 + 200));
        ASSERT_GT(parsed.blocks.size(), block) << server->errors();
        title = parsed.blocks[block];
    }
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(title, "StreamTitle='Tone - Pieces Two One Three';");
    const size_t from = offsetIn(mp3, parsed.audio);
    ASSERT_NE(from, std::string::npos) << "the audio is not the encoder's";
    EXPECT_EQ(mp3.compare(from, parsed.audio.size(), parsed.audio), 0)
        << "the audio differs from the MP3's bytes after offset " << from;

    std::string output;
    const std::string url = "http://127.0.0.1:" + std::to_string(base) + "/stream/2/";
    EXPECT_EQ(kxtest::runProgram(
                  {"ffmpeg", "-nostdin", "-hide_banner", "-i", url, "-t", "2", "-f", "null", "-"},
                  output, 20s),
              0)
        << output;
    EXPECT_NE(output.find("Audio: mp3, 44100 Hz"), std::string::npos) << output;
    EXPECT_NE(output.find("time=00:00:02"), std::string::npos) << output;
}

TEST_F(quil2SourceEndToEnd, uploadedIntroAndBackupFilesArePlayedToNewListenersAndOnSourceLoss) {
    prepare();
    start();
    const std::string intro = kxtest::randomBytes(3000, 7);
    const std::string backup = kxtest::randomBytes(5000, 8);
    const std::string audio = kxtest::randomBytes(200000, 9);
    auto encoder = quilSource(2);
    upload(*encoder, "intro", intro);
    upload(*encoder, "backup", backup);
    EXPECT_TRUE(logged(" sid=2] backup file transfer complete."));
    encoder->startAudio(audio, 1000, kxtest::quilBytesPerSecond, 20000);

    std::unique_ptr<kxtest::rawListener> listener;
    ASSERT_EQ(v1Head(listener, "/stream/2/", false).rfind("ICY 200 OK", 0), 0u);
    const std::string first = listener->body(intro.size() + 5000);
    EXPECT_EQ(first.substr(0, intro.size()), intro) << "the intro comes first";
    const size_t from = offsetIn(audio, first.substr(intro.size()));
    ASSERT_NE(from, std::string::npos) << "then the live stream";

    encoder->stop();
    encoder->close();
    EXPECT_TRUE(logged(" sid=2] Remote socket closed while waiting for data"));
    // The listener catches up with what was sent, then loops the backup file.
    const std::string rest = listener->body(2 * backup.size() + 40000, 10s);
    const size_t backupAt = rest.find(backup.substr(0, 64));
    ASSERT_NE(backupAt, std::string::npos)
        << "no backup file after the source left; " << rest.size() << " bytes\n"
        << server->output() << server->errors();
    EXPECT_EQ(rest.substr(backupAt, backup.size()), backup);
    EXPECT_EQ(rest.substr(backupAt + backup.size(), 64), backup.substr(0, 64)) << "it loops";
}

TEST_F(quil2SourceEndToEnd, hostileEncodersAreAnsweredOrClosedAndDisturbNoOne) {
    kxtest::keepSanitizerQuarantineSmall();
    prepare();
    start();
    const std::string audio = kxtest::randomBytes(400000, 11);
    auto encoder = quilSource(2);
    encoder->startAudio(audio, 1000, kxtest::quilBytesPerSecond, 30000);
    std::unique_ptr<kxtest::rawListener> playing;
    ASSERT_EQ(v1Head(playing, "/stream/2/", false).rfind("ICY 200 OK", 0), 0u);
    const std::string first = playing->body(30000);
    const size_t from = offsetIn(audio, first);
    ASSERT_NE(from, std::string::npos);
    const long memoryBefore = server->pid() > 0 ? residentKB() : -1;
    ASSERT_GT(memoryBefore, 0);

    // A frame above the announced payload limit: its header alone ends the connection.
    quil2Encoder oversized(base);
    EXPECT_EQ(oversized.login21(3, "dj", "sourcepass"), "ACK:2.1:Allow");
    EXPECT_EQ(oversized.request(0x1008, "256:256"), "ACK:256");
    EXPECT_EQ(oversized.configure("Oversized", "Tests", "audio/mpeg", 128000),
              "ACK:Data transfer mode");
    oversized.send(quilFrame(0x7000, std::string(257, 'x')).substr(0, 7));
    EXPECT_TRUE(oversized.closedByServer());
    EXPECT_TRUE(logged(" sid=3] quil packet is too large"));

    // Unknown types in configuration and in data mode.
    quil2Encoder strange(base);
    EXPECT_EQ(strange.login20(4, "dj", "sourcepass"), "ACK:2:Allow");
    EXPECT_EQ(strange.request(0x1FFE, "?"), "NAK:Sequence Error");
    EXPECT_EQ(strange.request(0x1004, ""), "ACK:Data transfer mode");
    EXPECT_EQ(strange.request(0x1FFE, "?"), "NAK:Unsupported packet type");
    strange.send(quilFrame(0x2ABC, "x"));
    EXPECT_TRUE(logged(" sid=4] Unknown or out of sequence packet 10940"));

    // Garbage before the sync byte: seven stray bytes make one dropped piece.
    EXPECT_TRUE(strange.send(std::string(7, '\x01')));
    EXPECT_EQ(strange.request(0x1006, ""), "ACK");

    // A flood of distinct incomplete documents: 20 MB of pieces none of which completes.
    auto flood = quilSource(5, "Flood");
    std::string pieces;
    for (uint32_t n = 0; n < 20000; ++n) {
        pieces +=
            kxtest::quilMetadataPiece(static_cast<uint16_t>(0x3000 + n / 65536),
                                      static_cast<uint16_t>(n), 32, 1, std::string(1000, 'm'));
    }
    EXPECT_TRUE(flood->send(pieces));
    EXPECT_EQ(flood->request(0x1006, ""), "ACK") << "every piece was read";
    EXPECT_TRUE(logged(" sid=5] Too many incomplete metadata messages (64); the oldest ones are "
                       "dropped"));

    // A connection closed in the middle of a message.
    quil2Encoder half(base);
    EXPECT_EQ(half.login20(6, "dj", "sourcepass"), "ACK:2:Allow");
    half.send(quilTextFrame(0x1100, "half a name").substr(0, 9));
    half.close();
    EXPECT_TRUE(logged(" sid=6] Remote socket closed while waiting for data"));

    const long memoryAfter = residentKB();
    // Kept, the pieces would take more than 20 MB; the new streams and connections take a few.
    EXPECT_LT(memoryAfter - memoryBefore, 16 * 1024)
        << "resident memory grew from " << memoryBefore << " kB to " << memoryAfter << " kB";

    // The listener goes on with bytes the encoder sent after all of the above.
    const size_t sentNow = encoder->audioSent();
    const size_t wanted = sentNow - from - first.size() + 4000;
    const std::string more = playing->body(wanted, 10s);
    ASSERT_EQ(more.size(), wanted);
    EXPECT_EQ(audio.compare(from + first.size(), more.size(), more), 0);
}

// 16 kB documents sent far faster than the audio: kept in three forms until a whole ring behind
// the write position, these 2000 would grow memory by about 40 MB. A title that a later one
// replaces before any audio follows it is replaced, and each ring keeps a bounded number; the
// listener playing meanwhile gets the last title.
TEST_F(quil2SourceEndToEnd, documentsFasterThanTheAudioKeepMemoryBounded) {
    kxtest::keepSanitizerQuarantineSmall();
    prepare();
    start();
    auto encoder = quilSource(2);
    encoder->startAudio(kxtest::randomBytes(400000, 12), 1000, kxtest::quilBytesPerSecond, 30000);
    std::unique_ptr<kxtest::rawListener> playing;
    ASSERT_EQ(v1Head(playing, "/stream/2/", true).rfind("ICY 200 OK", 0), 0u);
    kxtest::icyStreamParser parsed(8192);
    parsed.feed(playing->body(8193));
    const long memoryBefore = residentKB();
    ASSERT_GT(memoryBefore, 0);

    auto document = [](const std::string& title) {
        const std::string head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TPE1>Band</TPE1><TIT2>" + title +
            "</TIT2><COMM>";
        const std::string tail = "</COMM></metadata>";
        return head + std::string(16000 - head.size() - tail.size(), 'c') + tail;
    };
    std::string flood;
    for (uint16_t id = 1; id <= 2000; ++id) {
        flood +=
            kxtest::quilMetadataPiece(0x3902, id, 1, 1, document("Song " + std::to_string(id)));
        if (id % 100 == 0) {
            ASSERT_TRUE(encoder->send(flood));
            flood.clear();
        }
    }
    ASSERT_TRUE(encoder->send(kxtest::quilMetadataPiece(0x3902, 2001, 1, 1, document("Last"))));
    // The server reads the 32 MB of documents at its own pace (slowly on a busy machine): the
    // listener plays on until the last title arrives.
    std::string title;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    while (title != "StreamTitle='Band - Last';" && std::chrono::steady_clock::now() < deadline) {
        parsed.feed(playing->body(8193 + 200, 10s));
        title = parsed.blocks.empty() ? std::string() : parsed.blocks.back();
    }
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(title, "StreamTitle='Band - Last';");
    const long memoryAfter = residentKB();
    EXPECT_LT(memoryAfter - memoryBefore, 16 * 1024)
        << "resident memory grew from " << memoryBefore << " kB to " << memoryAfter << " kB";
}

// True once the server closed the connection (what it sent before is dropped).
bool closedNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        char bytes[512];
        const ssize_t r = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
        if (r < 0) {
            return false;
        }
    }
    return false;
}

// Peers that trickle their login a byte at a time once had their read limit renewed by every
// byte and stayed for ever; the login now counts from the accept, as a request head does. An
// encoder that logged in at once keeps the limit per message, past the accept's limit.
TEST_F(quil2SourceEndToEnd, loginsTrickledAByteAtATimeAreClosedAtTheLimitFromTheAccept) {
    prepare({"autodumpsourcetime=3"});
    start();
    const auto connected = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<quil2Encoder>> trickling;
    for (int peer = 0; peer < 20; ++peer) {
        trickling.push_back(std::make_unique<quil2Encoder>(base));
        ASSERT_TRUE(trickling.back()->send(quilTextFrame(0x1009, "2.1")));
        ASSERT_EQ(trickling.back()->reply().text(), "ACK:quodle");
    }
    quil2Encoder prompt(base);
    ASSERT_EQ(prompt.login20(2, "dj", "sourcepass"), "ACK:2:Allow");
    const std::string login =
        quilTextFrame(0x1001, "2.1:1:dj:" + kxtest::encipherPassword("sourcepass", "quodle"));
    std::vector<bool> open(trickling.size(), true);
    size_t stillOpen = trickling.size();
    for (size_t sent = 0; stillOpen > 0 && sent < 50; ++sent) {
        for (size_t peer = 0; peer < trickling.size(); ++peer) {
            if (open[peer] && (closedNow(trickling[peer]->socket()) ||
                               !trickling[peer]->send(login.substr(sent % login.size(), 1)))) {
                open[peer] = false;
                --stillOpen;
            }
        }
        if (sent % 5 == 4) {
            ASSERT_EQ(prompt.request(0x1100, "Prompt"), "ACK") << "after " << sent << " bytes";
        }
        std::this_thread::sleep_for(200ms);
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
    EXPECT_EQ(stillOpen, 0u) << "peers still open after " << took << " s";
    EXPECT_GE(took, 2.5) << "closed before the limit";
    EXPECT_LT(took, 6.0);
    EXPECT_TRUE(logged("] Timeout waiting for data"));
    EXPECT_EQ(prompt.request(0x1004, ""), "ACK:Data transfer mode");
}

// What the log file holds now.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t longestLine(const std::string& text) {
    size_t longest = 0;
    for (size_t from = 0; from < text.size();) {
        const size_t end = std::min(text.find('\n', from), text.size());
        longest = std::max(longest, end - from);
        from = end + 1;
    }
    return longest;
}

// 16 kB documents that no XML reader takes, holding escape bytes and a line that imitates one of
// the server's own: each reaches the log cut and through the flood limiter, not as four error
// lines (two of them with the whole document as it came) and an info line with its first 4 kB.
TEST_F(quil2SourceEndToEnd, malformedDocumentsFloodingInReachTheLogCutAndAFewASecond) {
    prepare();
    start();
    auto encoder = quilSource(2);
    const std::string forged = "\n2099-01-01 00:00:00\tE\tmsg:[MAIN] forged line\n";
    std::string document = "<?xml version=\"1.0\"?><metadata><TIT2>\x1b[31m" + forged;
    while (document.size() < 16000) {
        document += "filler\x07 text" + forged;
    }
    document.resize(16000);
    const size_t logBefore = fileText(server->logFilePath()).size();
    std::string flood;
    for (uint16_t id = 1; id <= 300; ++id) {
        flood += kxtest::quilMetadataPiece(0x3902, id, 1, 1, document);
    }
    ASSERT_TRUE(encoder->send(flood));
    // Answered once the server has read every document before it (slowly on a busy machine).
    EXPECT_EQ(encoder->request(0x1006, "", 120s), "ACK") << "every document was read";
    EXPECT_TRUE(logged("[LOG] Left out ", 30s));
    EXPECT_TRUE(logged("more lines like `Got complete metadata message' in 1 second", 30s));

    const std::string log = fileText(server->logFilePath());
    EXPECT_TRUE(logged("3902 => 3901 metadata conversion error. XML parser error: "));
    EXPECT_EQ(log.find("\n2099-01-01"), std::string::npos) << "a document's line feed made a line";
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "escape bytes reached the log";
    EXPECT_LT(longestLine(log), 4096u + 200) << "one line quotes 4096 bytes of a document at most";
    // Kept whole, the documents would have added about 15 MB.
    EXPECT_LT(log.size() - logBefore, 400u * 1024);
}

} // namespace
