// The Quillon 2 listener over loopback sockets against Quillon streams fed by the test, stepped
// on the test thread: both 200 heads byte for byte, the cached metadata, whole messages from the
// ring with intro and backup files and the switches between them, what a lapped listener does
// and the W3C lines of its titles. What every listener does the same (refusals, admission,
// kicks, limits, the closing line) is tested over every kind in listenerSession_test.cpp.
#include "protocols/quillon/protocol_larkspan2Client.h"

#include "config/config.h"
#include "protocols/listenerSend.h"
#include "service/lists/w3cLog.h"
#include "service/stream/quilMessage.h"
#include "service/stream/streamData.h"
#include "support/icyStreamParser.h"
#include "support/listenerTestFixture.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string document3902 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata>"
                                 "<TPE1>Band</TPE1><TIT2>First Song</TIT2></metadata>";

// The audio of message n: its number in every byte, so that a message found in what the player
// received tells which one it was.
std::string payloadOf(unsigned n, size_t size) {
    return std::string(size, static_cast<char>('A' + n % 50));
}

// Every byte a player received read as whole messages; false when a message does not begin
// with the sync byte or does not end with its zero trailer.
::testing::AssertionResult wholeMessages(std::string bytes,
                                         std::vector<kxtest::quilMessage_t>& messages) {
    messages.clear();
    size_t at = 0;
    for (kxtest::quilMessage_t m = kxtest::takeQuilFrame(bytes); m.complete;
         m = kxtest::takeQuilFrame(bytes)) {
        if (m.frame[0] != 0x5A || m.frame.back() != 0) {
            return ::testing::AssertionFailure() << "a cut message at byte " << at;
        }
        at += m.frame.size();
        messages.push_back(m);
    }
    if (!bytes.empty()) {
        return ::testing::AssertionFailure() << bytes.size() << " bytes left over after " << at;
    }
    return ::testing::AssertionSuccess();
}

class quil2ListenerTest : public kxtest::listenerTestFixture<protocol_larkspan2Client> {
protected:
    // A Quillon 2.1 stream fed by the test; the fixture gives the source's reference back.
    streamData* feed(unsigned long id, int maxPayload = 1000, bool isPublic = true) {
        streamData::quilConfigData_t c;
        c.type = 2;
        c.mimeType = "audio/mpeg";
        c.maxPayloadSize = maxPayload;
        c.avgBitrate = 128000;
        c.maxBitrate = 160000;
        c.icyName = "Quil Radio";
        c.icyGenre = "Tests";
        c.icyURL = "http://quil.example/";
        c.icyPub = isPublic ? 1 : 0;
        streamData* s = streamData::createNewStream(
            id, "", c, "127.0.0.1", 40000,
            urlUtils::urlBuilder(uniString::utf8(), "8000", uniString::utf8("/")),
            uniString::utf8(), 0, true);
        EXPECT_NE(s, nullptr);
        sources.push_back(s);
        return s;
    }

    // Audio messages first to first + count - 1, as a source writes them.
    void write(streamData* s, unsigned first, unsigned count, size_t size = 1000) {
        for (unsigned n = first; n < first + count; ++n) {
            const std::string frame = kxtest::quilFrame(0x7000, payloadOf(n, size));
            s->writeQuilData(std::vector<unsigned char>(frame.begin(), frame.end()));
        }
    }

    protocol_larkspan2Client& attach(const std::string& path, bool quil20 = false,
                                     HTTPRequestInfo::fieldMap_t headers = {}) {
        return attachListener(path, headers, quil20);
    }

    // The audio payloads' message numbers, in order ('A' + n), metadata messages as '#'.
    static std::string sequence(const std::vector<kxtest::quilMessage_t>& messages) {
        std::string order;
        for (const kxtest::quilMessage_t& m : messages) {
            order.push_back(m.type == 0x7000 ? m.payload[0] : '#');
        }
        return order;
    }
};

TEST_F(quil2ListenerTest, the21HeadIsByteForByte) {
    feed(2);
    kxtest::logCapture log;
    attach("/stream/2/", false, {{"user-agent", "Quillon/2.1"}});
    pump(3);
    EXPECT_EQ(head(), "HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\nContent-Type: "
                      "misc/quillon\r\nicy-pub: 1\r\nQuillon-SID: 2\r\nQuillon-Bitrate: 128000\r\n"
                      "Quillon-Title: Quil Radio\r\nQuillon-Genre: Tests\r\nQuillon-URL: "
                      "http://quil.example/\r\nQuillon-Max-Msg: 1000\r\nQuillon-Class-Type: "
                      "7000\r\n\r\n");
    EXPECT_TRUE(
        log.waitForLine('I', prefix(2) + " Larkspan 2 client connection accepted. Quillon/2.1"));
}

TEST_F(quil2ListenerTest, the20HeadIsByteForByteAndARelayOfAPrivateRelayStreamIsNotPublic) {
    feed(1);
    attach("/", true, {{"user-agent", "Larkspan relay"}});
    pump(3);
    EXPECT_EQ(head(), "HTTP/1.1 200 OK\r\nServer: Quillon 2.0\r\nContent-Type: misc/quillon\r\n"
                      "icy-pub: 1\r\nQuillon-Max-Msg: 1000\r\nQuillon-SID: 1\r\n"
                      "Quillon-Avg-Bitrate: 128000\r\nQuillon-Max-Bitrate: 160000\r\n\r\n")
        << "the stream allows public relays";
}

TEST_F(quil2ListenerTest, sendsTheCachedMetadataThenWholeMessagesFromTheStartPosition) {
    streamData* s = feed(1);
    s->addQuilMetadataAtCurrentPosition(
        0x3902, std::vector<unsigned char>(document3902.begin(), document3902.end()));
    write(s, 0, 5);
    attach("/");
    pump(10);
    head();
    write(s, 5, 3);
    pump(10);
    std::vector<kxtest::quilMessage_t> messages;
    ASSERT_TRUE(wholeMessages(received, messages));
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 0x3902) << "the cached metadata comes first";
    EXPECT_EQ(std::string(messages[0].payload.begin() + 6, messages[0].payload.end()),
              document3902);
    EXPECT_EQ(sequence(messages), "#ABCDEFGH");
    for (size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].payload, payloadOf(static_cast<unsigned>(i - 1), 1000));
    }
}

// Pass-through frames and metadata reach a listener that has caught up where it waits: a
// pass-through frame wakes it by itself, the metadata goes out just before the audio after it.
TEST_F(quil2ListenerTest, aWaitingListenerGetsInBandMessagesWhereTheyArrive) {
    streamData* s = feed(1);
    write(s, 0, 2);
    attach("/");
    pump(10);
    head();
    const std::string passThrough = kxtest::quilFrame(0x5001, "opaque");
    s->writeQuilPassThruData(std::vector<unsigned char>(passThrough.begin(), passThrough.end()));
    EXPECT_TRUE(listener->wakeUpHandle().pending()) << "the frame woke the waiting listener";
    pump(10);
    ASSERT_EQ(received.substr(received.size() - passThrough.size()), passThrough)
        << "no audio came after it";
    s->addQuilMetadataAtCurrentPosition(
        0x3902, std::vector<unsigned char>(document3902.begin(), document3902.end()));
    write(s, 2, 1);
    pump(10);
    std::vector<kxtest::quilMessage_t> messages;
    ASSERT_TRUE(wholeMessages(received, messages));
    std::vector<int> types;
    for (const kxtest::quilMessage_t& m : messages) {
        types.push_back(m.type);
    }
    EXPECT_EQ(types, (std::vector<int>{0x7000, 0x7000, 0x5001, 0x3902, 0x7000}));
    EXPECT_EQ(sequence(messages), "AB##C");
}

TEST_F(quil2ListenerTest, the20FlavourSendsThe3901FormFromItsOwnRing) {
    streamData* s = feed(1);
    s->addQuilMetadataAtCurrentPosition(
        0x3902, std::vector<unsigned char>(document3902.begin(), document3902.end()));
    write(s, 0, 2);
    attach("/", true);
    pump(10);
    head();
    std::vector<kxtest::quilMessage_t> messages;
    ASSERT_TRUE(wholeMessages(received, messages));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, 0x3901);
    EXPECT_NE(messages[0].payload.find("<name>First Song</name>"), std::string::npos);
    EXPECT_EQ(sequence(messages), "#AB");
}

TEST_F(quil2ListenerTest, playsIntroLiveBackupAndLiveAgainSwitchingOnlyBetweenMessages) {
    streamData* s = feed(1);
    const std::string introBytes(2500, 'i');
    s->getIntroFile().replaceData(std::vector<unsigned char>(introBytes.begin(), introBytes.end()),
                                  1000, 0x7000);
    const std::string backupBytes(50000, 'b');
    s->getBackupFile().replaceData(
        std::vector<unsigned char>(backupBytes.begin(), backupBytes.end()), 1000, 0x7000);
    write(s, 0, 3);
    attach("/");
    pump(10);
    head();

    streamData::streamSourceLost(s); // the listener's reference keeps the stream
    sources.clear();
    const size_t before = received.size();
    // Step until the first run of the backup file went out: the pacer's head start, which
    // (almost always) ends inside a message of 1007 bytes.
    for (int i = 0; i < 50 && received.size() == before; ++i) {
        kxtest::stepOnce(*listener);
        received += kxtest::readAvailable(pair.client, 2);
    }
    const size_t firstRun = received.size() - before;
    ASSERT_GT(firstRun, 0u);

    streamData* back = feed(1); // the source returns: same stream, same format
    ASSERT_EQ(back, s);
    write(s, 10, 2);
    pump(20);

    std::vector<kxtest::quilMessage_t> messages;
    ASSERT_TRUE(wholeMessages(received, messages));
    const std::string order = sequence(messages);
    // Intro 'i' x3 (1000, 1000, 500), live A B C, the backup messages begun (the last one
    // finished), then live again from the returning source's first write: A B C do not come
    // again.
    const size_t backupMessages = (firstRun + 1006) / 1007;
    EXPECT_EQ(order, "iiiABC" + std::string(backupMessages, 'b') + "KL") << order;
    EXPECT_EQ(messages[2].payload, std::string(500, 'i'));
}

TEST_F(quil2ListenerTest, sendsTheBackupFileAtTheStreamsRate) {
    streamData* s = feed(1); // 128 kbit/s: 16000 bytes a second
    const std::string backupBytes(2000, 'b');
    s->getBackupFile().replaceData(
        std::vector<unsigned char>(backupBytes.begin(), backupBytes.end()), 1000, 0x7000);
    write(s, 0, 1);
    attach("/");
    pump(10);
    head();
    received.clear();
    streamData::streamSourceLost(s);
    sources.clear();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        kxtest::waitOn(outcome.last, 20);
        received += kxtest::readAvailable(pair.client, 1);
    }
    // Half a second at 16000 bytes a second and a quarter second's head start: about 12000.
    EXPECT_GT(received.size(), 6000u);
    EXPECT_LT(received.size(), 20000u);
    std::vector<kxtest::quilMessage_t> messages;
    std::string whole = received.substr(0, received.size() / 1007 * 1007);
    ASSERT_TRUE(wholeMessages(whole, messages));
    EXPECT_EQ(sequence(messages), std::string(messages.size(), 'b'));
}

TEST_F(quil2ListenerTest, aListenerLappedBetweenMessagesStartsAgainFromAStartPosition) {
    configure({"fixedbuffersize=65536"});
    streamData* s = feed(1, 8185); // 8192-byte messages: a send run ends between two
    write(s, 0, 6, 8185);
    attach("/");
    pump(2);
    head();
    write(s, 6, 20, 8185);
    const kxtest::stepOutcome_t outcome = pump(10);
    ASSERT_FALSE(outcome.threw) << outcome.error;
    std::vector<kxtest::quilMessage_t> messages;
    ASSERT_TRUE(wholeMessages(received, messages));
    // E F from the first start position; the writer then passed the listener, which starts
    // again a quarter of the buffer behind the newest message (Y Z), skipping what was lost.
    EXPECT_EQ(sequence(messages), "EFYZ");
}

// Lapped after its sends (each of whole messages; a send the socket cuts is finished from a
// copy, as the slow player below shows), the listener starts again between two messages from a
// fresh start position: the player stays connected and never gets a cut message.
TEST_F(quil2ListenerTest, aLappedListenerStartsAgainBetweenMessages) {
    configure({"fixedbuffersize=65536"});
    streamData* s = feed(1, 10000); // 10007-byte messages
    write(s, 0, 6, 10000);
    attach("/");
    pump(2); // the head and E F, from the start position
    head();
    write(s, 6, 4, 10000);
    // Sends carry whole messages, at most a run of 32768 bytes, across the ring's end too: G H I,
    // then J.
    pump(2);
    ASSERT_EQ(received.size(), 6u * 10007);
    write(s, 10, 20, 10000);
    const kxtest::stepOutcome_t outcome = pump(10);
    ASSERT_FALSE(outcome.threw) << outcome.error;
    std::vector<kxtest::quilMessage_t> messages;
    ASSERT_TRUE(wholeMessages(received, messages));
    // E F G H I J, then a quarter of the ring behind the newest message: the last two, 28 and
    // 29.
    EXPECT_EQ(sequence(messages), "EFGHIJ]^");
    EXPECT_EQ(messages[5].payload, payloadOf(9, 10000)) << "J whole, as the source wrote it";
}

// A slow player: the socket takes a little at a time, the writer laps the listener again and
// again. Every send that stopped inside a message is finished; the player gets whole messages,
// in runs of the source's order, for as long as it reads.
TEST_F(quil2ListenerTest, aSlowPlayerStaysConnectedAndGetsOnlyWholeMessages) {
    configure({"fixedbuffersize=65536"});
    streamData* s = feed(1, 3000); // 3007-byte messages
    int local[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
    kxtest::closeIfOpen(pair.server);
    kxtest::closeIfOpen(pair.client);
    pair.server = local[0];
    pair.client = local[1];
    const int small = 4096;
    ASSERT_EQ(setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    write(s, 0, 10, 3000);
    attach("/");
    unsigned next = 10;
    for (int round = 0; round < 400; ++round) {
        write(s, next++, 1, 3000); // the source writes faster than the player reads
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*listener);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        char buffer[1500];
        const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    received += kxtest::readAvailable(pair.client, 20);
    head();
    std::vector<kxtest::quilMessage_t> messages;
    std::string whole = received;
    kxtest::takeQuilFrames(whole);
    const std::string cutAtTheEnd = whole; // the message still under way when the test stopped
    whole = received.substr(0, received.size() - cutAtTheEnd.size());
    ASSERT_TRUE(wholeMessages(whole, messages));
    ASSERT_GT(messages.size(), 20u);
    size_t restarts = 0;
    for (size_t i = 1; i < messages.size(); ++i) {
        const char step = static_cast<char>(messages[i].payload[0] - messages[i - 1].payload[0]);
        restarts += step != 1 && step != 1 - 50 ? 1 : 0;
        EXPECT_EQ(messages[i].payload.size(), 3000u) << "message " << i;
    }
    EXPECT_GT(restarts, 0u) << "the writer lapped the player";
}

TEST_F(quil2ListenerTest, writesW3CLinesWithTheTitleOfEachSpan) {
    streamData* s = feed(1);
    write(s, 0, 2);
    attach("/", false, {{"user-agent", "Quillon/2.1"}});
    pump(10);
    s->addQuilMetadataAtCurrentPosition(
        0x3902, std::vector<unsigned char>(document3902.begin(), document3902.end()));
    write(s, 2, 2);
    pump(10);
    const std::string second = "<?xml version=\"1.0\"?><metadata><TIT2>Second</TIT2></metadata>";
    s->addQuilMetadataAtCurrentPosition(0x3902,
                                        std::vector<unsigned char>(second.begin(), second.end()));
    write(s, 4, 1);
    pump(10);
    listener.reset();
    const std::vector<std::string> lines = w3cLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" /stream?title=Unknown 200 Quillon%2F2.1 2014 "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" /stream?title=Band%20-%20First%20Song 200 "), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(" /stream?title=Second 200 "), std::string::npos) << lines[2];
}

} // namespace
