// The RTMP listener over loopback sockets, stepped on the test thread: the handshake blocks, the
// bytes of the replies to connect, createStream and play, the media file's frames as audio
// messages at the audio's pace and how the file's edge cases end them, the messages that end
// the connection with their exact texts, and the commands players send around play.
#include "rtmpListenerFixture.h"

#include "protocols/rtmp/rtmpHandshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>

namespace {

using namespace rtmptest;

// The full expected body of the play reply: command name, transaction 0, null, then the info
// object. Tests compare it byte for byte, so the order of the three properties matters as much as
// their values.
const std::string playStatus = amfString("onStatus") + amfNumber(0) + amfNull() +
                               amfObject({{"code", amfString("NetStream.Play.Start")},
                                          {"description", amfString("Started playing.")},
                                          {"level", amfString("status")}});

// The body of the type 18 message that follows the play status. Unlike a command reply it has
// neither a transaction number nor a null after the name, and its properties come in an ECMA
// array.
const std::string headerData =
    amfString("onHeaderData") +
    amfEcmaArray({{"content-type", amfString("audio/aacp")}, {"protocol", amfString("ICY")}});

// Which of the frames the payload carries (behind its tag byte); npos for none.
size_t frameIndex(const std::vector<std::string>& frames, const std::string& payload) {
    // The whole payload must match, so a cut frame or two frames in one message also give npos.
    // The lowest matching index wins, which is why callers that track order or duplicates depend
    // on frames that differ from each other.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (payload == "\x2F" + frames[i]) {
            return i;
        }
    }
    return std::string::npos;
}

using rtmpListener = rtmpListenerTest;

// Uses a patterned C1 so that an echo can be told from zeros, and brackets the creation of the
// connection with two clock readings to pin the time in S1.
TEST_F(rtmpListener, answersC1WithS0S1AndS2ByTheHandshakeRules) {
    const uint32_t before = rtmpHandshake::nowMilliseconds();
    player_t& p = connect();
    const uint32_t after = rtmpHandshake::nowMilliseconds();
    // Drops the version byte C0, which leaves the C1 block. Its first eight bytes stay as the
    // fixture made them, since the loop starts at 8.
    std::string c1 = c0c1().substr(1);
    for (size_t i = 8; i < c1.size(); ++i) {
        // The cast keeps the low eight bits, so byte 20 becomes 260 - 256 = 4. The varying values
        // would expose an echo that is shifted or cut short.
        c1[i] = static_cast<char>(i * 13);
    }
    handshake(p, c1);
    // One byte of S0 plus two equal blocks, S1 and S2. An exact size also catches anything sent
    // ahead of the first command.
    ASSERT_EQ(p.received.size(), 1 + 2 * blockSize) << "nothing beyond S2";
    EXPECT_EQ(p.received[0], '\x03');
    const std::string s1 = p.received.substr(1, blockSize);
    const uint32_t epoch = readBE(s1, 0, 4);
    // Unsigned subtraction checks both bounds at once and survives a wrap of the clock. With
    // before 1000 and after 1005, an epoch of 1003 gives 3 <= 5, while 999 wraps to 4294967295 and
    // fails.
    EXPECT_LE(epoch - before, after - before) << "S1 starts with the creation-time clock";
    EXPECT_EQ(s1.substr(4, 4), std::string(4, '\0'));
    // The zeros are checked from byte 18 on; bytes 8 to 17 of S1 are not compared here.
    EXPECT_EQ(s1.substr(18), std::string(blockSize - 18, '\0'));
    const std::string s2 = p.received.substr(1 + blockSize);
    EXPECT_EQ(s2.substr(0, 4), c1.substr(0, 4)) << "the client's time, unchanged";
    // Bytes 4 to 7 of S2 count milliseconds from the epoch, not clock time, so anything under ten
    // seconds passes. An absolute clock value would normally be far larger.
    EXPECT_LT(readBE(s2, 4, 4), 10000u) << "the C1 receipt time since the epoch";
    EXPECT_EQ(s2.substr(8), c1.substr(8));
    // One more pass takes C2. A read set that is not empty then shows the listener waiting on its
    // socket instead of having ended.
    step(p);
    EXPECT_FALSE(p.last.threw) << p.last.error;
    EXPECT_FALSE(p.last.last.readSet.empty()) << "after C2 it waits for a message";
}

TEST_F(rtmpListener, sendsItsSmallRepliesAtOnce) {
    player_t& p = connect();
    int on = 0;
    socklen_t size = sizeof(on);
    ASSERT_EQ(getsockopt(p.serverSocket, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    // A set boolean option may read back as any nonzero value, so the check is against 0 and not
    // for 1.
    EXPECT_NE(on, 0) << "TCP_NODELAY: no reply waits for the player's acknowledgement";
}

TEST_F(rtmpListener, acceptsAC1OfZeros) {
    player_t& p = connect();
    handshake(p, std::string(blockSize, '\0'));
    // With zeros sent, the echoed time and the echoed rest must be zeros too. Bytes 4 to 7 are
    // left out because they hold the receipt time, which can be nonzero.
    const std::string s2 = p.received.substr(1 + blockSize);
    EXPECT_EQ(s2.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(s2.substr(8), std::string(blockSize - 8, '\0'));
}

TEST_F(rtmpListener, answersConnectWithFourControlMessagesAndTheResult) {
    player_t& p = connect();
    handshake(p);
    // The received bytes accumulate over the connection, so the handshake's share is kept to find
    // where the replies start.
    const std::string after0 = p.received;
    const std::vector<message_t> messages = exchange(p, connectCommand(), 5);
    // Each message is a 12-byte chunk header plus its payload: 12+4, 12+5, 12+6 and 12+4 bytes,
    // hence 16 + 17 + 18 + 16 = 67. The length must be given because the literal holds zero bytes,
    // at which a plain conversion would stop. In order they carry a window of 0x2625A0 = 2500000,
    // the same number as peer bandwidth with limit type 2, Stream Begin for stream 0, and a chunk
    // size of 0x80 = 128.
    const std::string controls = std::string("\x02\x00\x00\x00\x00\x00\x04\x05\x00\x00\x00\x00"
                                             "\x00\x26\x25\xA0"
                                             "\x02\x00\x00\x00\x00\x00\x05\x06\x00\x00\x00\x00"
                                             "\x00\x26\x25\xA0\x02"
                                             "\x02\x00\x00\x00\x00\x00\x06\x04\x00\x00\x00\x00"
                                             "\x00\x00\x00\x00\x00\x00"
                                             "\x02\x00\x00\x00\x00\x00\x04\x01\x00\x00\x00\x00"
                                             "\x00\x00\x00\x80",
                                             16 + 17 + 18 + 16);
    // Compares raw bytes, so the form of the chunk headers is pinned along with the payloads.
    EXPECT_EQ(p.received.substr(after0.size(), controls.size()), controls);
    ASSERT_EQ(messages.size(), 5u) << p.reader.error;
    EXPECT_EQ(messages[4].csid, 3) << "on the connect command's chunk stream";
    EXPECT_EQ(messages[4].msid, 0u);
    EXPECT_EQ(messages[4].type, 20);
    EXPECT_EQ(messages[4].timestamp, 0u);
    EXPECT_EQ(messages[4].payload, expectedConnectResult(0));
}

// The answered encoding is the client's number with its fraction dropped: 3.7 comes back as 3, and
// a connect without the property gets 0.
TEST_F(rtmpListener, takesTheObjectEncodingFromConnect) {
    struct row_t {
        std::string value; // the objectEncoding property, encoded; empty for none
        double answered;
    };
    for (const row_t& row : {row_t{"", 0}, row_t{amfNumber(3), 3}, row_t{amfNumber(3.7), 3}}) {
        player_t& p = connect();
        handshake(p);
        rtmptest::properties_t properties = {{"tcUrl", amfString("rtmp://h/app")}};
        if (!row.value.empty()) {
            properties.push_back({"objectEncoding", row.value});
        }
        const auto replies =
            exchange(p, command(amfString("connect") + amfNumber(1) + amfObject(properties)), 5);
        ASSERT_EQ(replies.size(), 5u) << p.last.error;
        EXPECT_EQ(replies[4].payload, expectedConnectResult(row.answered)) << row.answered;
    }
}

// Walks the whole session of an ordinary player in order, from connect to the end of the file, and
// checks on each reply which chunk stream and message stream it uses.
TEST_F(rtmpListener, servesConnectCreateStreamAndPlayThenTheMediaFilesFrames) {
    player_t& p = connect();
    handshake(p);
    const auto connectReplies = exchange(p, connectCommand(), 5);
    ASSERT_EQ(connectReplies.size(), 5u);
    const auto created = exchange(p, createStreamCommand(2), 1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].payload, amfString("_result") + amfNumber(2) + amfNull() + amfNumber(1));
    EXPECT_EQ(created[0].csid, 3);

    std::vector<message_t> after = exchange(p, playCommand(4, 8), 2);
    // At least two, not exactly two: the first audio messages may arrive in the same batch as the
    // replies. That is also why this list is handed on to audioUntil.
    ASSERT_GE(after.size(), 2u) << p.last.error;
    EXPECT_EQ(after[0].type, 20);
    EXPECT_EQ(after[0].payload, playStatus);
    EXPECT_EQ(after[1].type, 18);
    EXPECT_EQ(after[1].payload, headerData);
    EXPECT_EQ(after[0].timestamp, after[1].timestamp) << "both built at one moment";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].csid, 8) << "on the play command's chunk stream";
        EXPECT_EQ(after[i].msid, 1u);
    }
    const auto audio = audioUntil(p, after, frames.size());
    ASSERT_EQ(audio.size(), frames.size()) << p.last.error;
    EXPECT_GE(audio[0].timestamp, 1u) << "never 0, however quick the exchange: rtmpdump drops "
                                         "a stream whose first audio message carries 0";
    EXPECT_GE(audio[0].timestamp, after[1].timestamp);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].payload, "\x2F" + frames[i]) << "frame " << i;
        EXPECT_EQ(audio[i].csid, 8);
        EXPECT_EQ(audio[i].msid, 1u);
        // The division is done on the running total, so rounding does not add up. Frame 1 is due
        // at 26 ms, frame 2 at 52 and frame 100 at 2612; adding a rounded 26 per frame would reach
        // just 2600.
        EXPECT_EQ(audio[i].timestamp, audio[0].timestamp + i * 1152 * 1000 / 44100)
            << "the audio's own duration";
    }
    // The end of the file surfaces as an exception that ends the connection, so threw is the
    // expected outcome here and the text tells it from a real failure.
    pumpToEnd(p);
    EXPECT_TRUE(p.last.threw);
    EXPECT_EQ(p.last.error, p.prefix(1) + " Test done!");
}

// 120 frames of 1152 samples at 44100 Hz last about 3.13 s, long enough to tell paced sending from
// sending the file at once.
TEST_F(rtmpListener, theMediaFileGoesOutAtThePaceOfItsAudio) {
    frames = mp3Frames(120); // 3.1 s of audio
    media = joined(frames);
    writeMedia(media);
    player_t& p = connect();
    const auto start = std::chrono::steady_clock::now();
    std::vector<message_t> got = startPlaying(p);
    std::vector<message_t> audio = audioUntil(p, got, 1);
    const auto firstPass = audio.size();
    // A quarter second is about 9.6 frames (0.25 * 44100 / 1152), so 15 leaves room for time that
    // passes during the exchange and still rules out an unpaced file.
    EXPECT_LE(firstPass, 15u) << "a head start of a quarter second, not the file";
    // The sum is at least 1 when either part of the timeout is set, which means the listener asks
    // to be called again after a delay. A zero timeout would make the loop spin.
    EXPECT_GE(p.last.last.timeout.tv_usec + p.last.last.timeout.tv_sec, 1)
        << "it waits for the pace, not for the socket";
    audio = audioUntil(p, got, frames.size());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(audio.size(), frames.size());
    // The expected minimum is about 3.13 - 0.25 = 2.88 s, so 2.5 leaves a margin. The upper limit
    // is loose to tolerate a slow machine.
    EXPECT_GT(seconds, 2.5) << "3.1 s of audio less the head start";
    EXPECT_LT(seconds, 6.0);
}

// Neither the status nor the header data depends on state left by an earlier command, so play as
// the first message gets the same two replies.
TEST_F(rtmpListener, playIsAnsweredWithoutConnectOrCreateStreamBefore) {
    player_t& p = connect();
    handshake(p);
    const auto replies = exchange(p, playCommand(), 2);
    ASSERT_GE(replies.size(), 2u) << p.last.error;
    EXPECT_EQ(replies[0].payload, playStatus);
    EXPECT_EQ(replies[1].payload, headerData);
}

TEST_F(rtmpListener, connectIsAnsweredAgainWhenItComesAgain) {
    player_t& p = connect();
    handshake(p);
    // The second round expects the four control messages again as well as the result, not just a
    // repeated result.
    ASSERT_EQ(exchange(p, connectCommand(), 5).size(), 5u);
    const auto again = exchange(p, connectCommand(), 5);
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[4].payload, expectedConnectResult(0));
}

struct mediaCase_t {
    const char* name;
    std::string bytes; // of the media file
    bool exists;
    // How many audio messages the file must yield. Rows with 0 still require both play replies
    // before the end.
    size_t frames;
};

TEST_F(rtmpListener, theMediaFilesWholeFramesGoOutThenTestDone) {
    const std::vector<std::string> two = mp3Frames(2);
    // The rows pin three rules: bytes in front of the first frame are skipped, a frame cut off by
    // the end of the file is not sent, and a file that yields nothing, or cannot be opened, ends
    // like one played to its end.
    const std::vector<mediaCase_t> rows = {
        {"1021 bytes of no frame", payloadBytes(1021, 3), true, 0},
        {"two frames", joined(two), true, 2},
        {"two frames and half of a third", joined(two) + mp3Frame128k(7).substr(0, 200), true, 2},
        {"garbage, then two frames", payloadBytes(999, 4) + joined(two), true, 2},
        {"missing", "", false, 0},
    };
    for (const mediaCase_t& row : rows) {
        if (!row.exists) {
            // This name is not written by the test, so opening it fails. Play must still be
            // answered with the usual status and header data.
            configure({"rtmpmediafile=" + (folder / "no-such-file.aac")});
        } else {
            writeMedia(row.bytes);
        }
        player_t& p = connect();
        std::vector<message_t> all = startPlaying(p);
        ASSERT_GE(all.size(), 2u) << row.name << ": " << p.last.error;
        EXPECT_EQ(all[0].payload, playStatus) << row.name;
        EXPECT_EQ(all[1].payload, headerData) << row.name;
        // Audio may already sit in the batch taken with the replies, so what arrives up to the end
        // is appended to it before the frames are counted.
        pumpToEnd(p);
        for (const message_t& m : p.messages()) {
            all.push_back(m);
        }
        EXPECT_EQ(p.last.error, p.prefix(1) + " Test done!") << row.name;
        const auto audio = audioOf(all);
        ASSERT_EQ(audio.size(), row.frames) << row.name;
        for (size_t i = 0; i < audio.size(); ++i) {
            EXPECT_EQ(audio[i].payload, "\x2F" + two[i]) << row.name;
        }
        // Playback state is shared between connections, so a player left over from one row could
        // disturb the next. The reference p must not be used after this.
        players.clear();
    }
}

// An empty setting turns the media file off, and play then looks for a stream. Not finding one is
// reported to the player and ends the connection through done, not through an exception.
TEST_F(rtmpListener, withoutAMediaFileSettingPlayNeedsAStream) {
    configure({"rtmpmediafile="});
    player_t& p = connect();
    const auto replies = startPlaying(p);
    ASSERT_GE(replies.size(), 1u);
    EXPECT_NE(replies[0].payload.find("NetStream.Play.StreamNotFound"), std::string::npos);
    pumpToEnd(p);
    EXPECT_TRUE(p.last.done) << p.last.error;
}

TEST_F(rtmpListener, twoPlayersShareOneReadPositionAndOneEndEndsTheOther) {
    frames = mp3Frames(60);
    media = joined(frames);
    writeMedia(media);
    player_t& a = connect();
    player_t& b = connect();
    startPlaying(a); // what a got before b played came before the restart
    // Taking the messages also removes them from the player, so this call throws away a's early
    // frames. Without it they would count as duplicates of the frames read after b's play restarts
    // the file.
    a.messages();
    std::vector<message_t> got = startPlaying(b);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a connection that never ends into a failed check instead of a hung test.
    // A player that has thrown is not stepped again.
    while (!(a.last.threw && b.last.threw) && std::chrono::steady_clock::now() < deadline) {
        for (player_t* p : {&a, &b}) {
            if (!p->last.threw) {
                step(*p);
                for (const message_t& m : p->messages()) {
                    got.push_back(m);
                }
            }
        }
        // Waits on a's socket and timeout alone, but briefly, so b gets its next step soon even
        // when a has nothing to do.
        kxtest::waitOn(a.last.last, 5);
    }
    for (player_t* p : {&a, &b}) {
        EXPECT_EQ(p->last.error, p->prefix(1) + " Test done!");
        // Bytes sent just before the end can still be in the socket, so they are collected before
        // the frames are counted.
        drain(*p);
        for (const message_t& m : p->messages()) {
            got.push_back(m);
        }
    }
    // A multiset keeps repeats, which is what shows a frame delivered to both players.
    std::multiset<size_t> seen;
    for (const message_t& m : audioOf(got)) {
        const size_t i = frameIndex(frames, m.payload);
        ASSERT_NE(i, std::string::npos) << "whole frames only";
        seen.insert(i);
    }
    // No frame may appear twice, but some may be missing. The bound below allows two lost frames
    // for each started 4096 bytes of media: a file of 25000 bytes gives 25000 / 4096 + 1 = 7, so
    // 14 of the 60 frames may be lost and 46 different ones must arrive.
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_LE(seen.count(i), 1u) << "frame " << i << " went to both";
    }
    // Between them they read the file once from b's play on; a frame that a read cut in two is
    // lost to both.
    EXPECT_GE(std::set<size_t>(seen.begin(), seen.end()).size(),
              frames.size() - 2 * (media.size() / 4096 + 1));
}

TEST_F(rtmpListener, theEndOfOnePlayerEndsTheMediaOfAnother) {
    // 400 frames are about 10.4 s of audio, so b is still in the middle of the file when a goes
    // away.
    frames = mp3Frames(400);
    media = joined(frames);
    writeMedia(media);
    player_t& a = connect();
    player_t& b = connect();
    startPlaying(a);
    startPlaying(b);
    step(a);
    step(b);
    ASSERT_FALSE(b.last.threw) << b.last.error;
    // Destroys a's listener outright instead of letting it reach the end of the file. The shared
    // media must close all the same, and b must then report the usual end.
    a.listener.reset();
    pumpToEnd(b);
    EXPECT_EQ(b.last.error, b.prefix(1) + " Test done!");
}

TEST_F(rtmpListener, aNewPlayRestartsTheFileForThoseAlreadyPlaying) {
    frames = mp3Frames(400);
    media = joined(frames);
    writeMedia(media);
    player_t& a = connect();
    // Collects a few frames first, so that a is past the start of the file and a restart shows as
    // a step back.
    std::vector<message_t> got = audioUntil(a, startPlaying(a), 3);
    player_t& c = connect();
    startPlaying(c); // reopens the file
    got = audioUntil(a, got, got.size() + 15);
    size_t restarts = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        // Adds 1 when a frame's index is lower than the one before it: 7, 8, 0, 1 counts one
        // restart. Frames that went to c or were cut by a read leave gaps, but the indexes still
        // rise and so do not count.
        restarts += frameIndex(frames, got[i].payload) < frameIndex(frames, got[i - 1].payload);
    }
    EXPECT_EQ(restarts, 1u) << "the file starts again once the third connection played";
}

struct endingMessage_t {
    const char* name;
    // Sends a connect with objectEncoding 3 and takes its five replies before the row's own bytes
    // go out.
    bool connectFirst;
    // Already split into chunks with headers, and sent exactly as it stands.
    std::string bytes;
    std::string error; // after the log prefix unless it starts with "AMF"
};

TEST_F(rtmpListener, messagesItDoesNotServeEndTheConnectionWithTheirTexts) {
    // Some texts follow from how values are read. Value indexes start at 0, so createStream with
    // nothing but its name fails at index 1, and connect without its object at index 2. The byte
    // 0xFF is read as a signed char and printed as -1. A newline in a command name comes out as a
    // question mark, which keeps the text on one line.
    const std::vector<endingMessage_t> rows = {
        {"Set Chunk Size", false, chunked(2, 0, 1, 0, std::string("\x00\x00\x10\x00", 4)),
         " state_GotMessage cannot dispatch message type 1"},
        {"audio from the client", false, chunked(4, 1, 8, 0, "\xAF\x01"),
         " state_GotMessage cannot dispatch message type 8"},
        {"AMF3 command after objectEncoding 3", true,
         chunked(3, 0, 17, 0, std::string(1, '\0') + amfString("createStream") + amfNumber(2)),
         " state_GotMessage cannot dispatch message type 17"},
        {"connect with a capital C", false,
         command(amfString("Connect") + amfNumber(1) +
                 amfObject({{"tcUrl", amfString("rtmp://h/app")}})),
         " handle_AMF0_message Unknown AMF0 message Connect"},
        {"publish", true, command(amfString("publish") + amfNumber(5) + amfNull()),
         " handle_AMF0_message Unknown AMF0 message publish"},
        {"control bytes in a name", false, command(amfString("a\nb")),
         " handle_AMF0_message Unknown AMF0 message a?b"},
        {"connect with transaction 2", false, connectCommand(2),
         " Unexpected transaction number. Wanted 1, got 2"},
        {"connect without tcUrl", false,
         command(amfString("connect") + amfNumber(1) + amfObject({{"app", amfString("a")}})),
         " Connect command has no tcUrl value."},
        {"connect without command object", false, command(amfString("connect") + amfNumber(1)),
         "AMFEncoding::getValue(2) out of range"},
        {"createStream without transaction", true, command(amfString("createStream")),
         "AMFEncoding::getValue(1) out of range"},
        {"a name that is no string", false, command(amfNumber(1)),
         "AMFVal type error. Wanted string but type is 0"},
        {"a body that does not decode", false, command(amfString("connect") + "\xFF"),
         " Unknown AMF0 marker -1"},
        {"Window Acknowledgement Size of 5 bytes", false, chunked(2, 0, 5, 0, std::string(5, '\1')),
         " Bad payload size for Window Acknowledgement message, got 5 expected 4."},
        {"user control of 1 byte", false, chunked(2, 0, 4, 0, std::string(1, '\0')),
         " User control message has insufficient data."},
        {"Set Buffer Length of 9 bytes", false,
         chunked(2, 0, 4, 0, std::string("\x00\x03", 2) + std::string(7, '\0')),
         " Set Buffer user control message has insufficient data."},
        {"ping request", false, chunked(2, 0, 4, 0, std::string("\x00\x06\x00\x00\x00\x01", 6)),
         " User control message type 6 is not supported."},
    };
    for (const endingMessage_t& row : rows) {
        player_t& p = connect();
        handshake(p);
        if (row.connectFirst) {
            ASSERT_EQ(exchange(p,
                               command(amfString("connect") + amfNumber(1) +
                                       amfObject({{"tcUrl", amfString("rtmp://h/app")},
                                                  {"objectEncoding", amfNumber(3)}})),
                               5)
                          .size(),
                      5u)
                << row.name;
        }
        // Taken after the optional connect, so its replies do not count as something sent in
        // answer to the row's message.
        const size_t before = p.received.size();
        ASSERT_TRUE(p.send(row.bytes));
        pumpToEnd(p);
        ASSERT_TRUE(p.last.threw) << row.name;
        // rfind with position 0 matches at the very start or not at all, so it works as a
        // starts-with test. Errors from the AMF decoder carry no connection prefix; the others do.
        const std::string expected =
            row.error.rfind("AMF", 0) == 0 ? row.error : p.prefix() + row.error;
        EXPECT_EQ(p.last.error, expected) << row.name;
        EXPECT_EQ(p.received.size(), before) << row.name << ": nothing is sent before the close";
        players.clear();
    }
}

TEST_F(rtmpListener, notesTheControlMessagesAPlayerSends) {
    player_t& p = connect();
    handshake(p);
    // Both messages go out in one send: a window of 2500000, then Set Buffer Length for stream 0
    // with 0x0BB8 = 3000. The latter's ten bytes are two of event type, four of stream and four of
    // length; with nine the connection would end.
    ASSERT_TRUE(
        p.send(chunked(2, 0, 5, 0, std::string("\x00\x26\x25\xA0", 4)) +
               chunked(2, 0, 4, 0, std::string("\x00\x03\x00\x00\x00\x00\x00\x00\x0B\xB8", 10))));
    // Several passes give the listener time to take both messages; an exception in any pass fails
    // the test at once.
    for (int i = 0; i < 10; ++i) {
        step(p);
        ASSERT_FALSE(p.last.threw) << p.last.error;
        kxtest::waitOn(p.last.last, 5);
    }
    drain(p);
    EXPECT_EQ(p.messages().size(), 0u);
    EXPECT_EQ(exchange(p, connectCommand(), 5).size(), 5u) << "still serving";
}

TEST_F(rtmpListener, answersTwoCommandsThatArriveInOneRead) {
    player_t& p = connect();
    handshake(p);
    step(p); // takes C2 and waits for a message
    ASSERT_TRUE(p.send(connectCommand() + createStreamCommand(2)));
    kxtest::waitOn(p.last.last, 1000);
    // Both commands must be handled in this single pass. If the listener went back to waiting on
    // the socket after the first, the second would stay in its buffer with no new bytes to wake
    // it.
    step(p); // one pass; no more bytes come from the player
    drain(p, 300);
    const auto messages = p.messages();
    // Five messages answer connect and one answers createStream, so the last sits at index 5.
    ASSERT_EQ(messages.size(), 6u) << p.last.error;
    EXPECT_EQ(messages[5].payload, amfString("_result") + amfNumber(2) + amfNull() + amfNumber(1));
}

TEST_F(rtmpListener, toleratesTheCommandsPlayersSendAroundPlay) {
    player_t& p = connect();
    handshake(p);
    ASSERT_EQ(exchange(p, connectCommand(), 5).size(), 5u);
    // Tracked by a transaction id: a plain result on the command's own streams.
    const auto length = exchange(
        p,
        command(amfString("getStreamLength") + amfNumber(3) + amfNull() + amfString("stream"), 1,
                8),
        1);
    ASSERT_EQ(length.size(), 1u) << p.last.error;
    // The result ends after the null: the player gets an answer to its transaction but no length.
    EXPECT_EQ(length[0].payload, amfString("_result") + amfNumber(3) + amfNull());
    EXPECT_EQ(length[0].csid, 8);
    EXPECT_EQ(length[0].msid, 1u);
    // Not tracked: passed over without an answer.
    for (const std::string& body :
         {amfString("FCSubscribe") + amfNumber(0) + amfNull() + amfString("stream"),
          amfString("receiveAudio") + amfNumber(0) + amfNull() + amfBoolean(true),
          amfString("_checkbw")}) {
        ASSERT_TRUE(p.send(command(body)));
        // Silence can't be waited for, so a few passes are made and then the socket is drained.
        // The _checkbw body has no transaction number at all, and that must not end the connection
        // either.
        for (int i = 0; i < 5; ++i) {
            step(p);
            ASSERT_FALSE(p.last.threw) << p.last.error;
            kxtest::waitOn(p.last.last, 5);
        }
        drain(p);
        EXPECT_EQ(p.messages().size(), 0u);
    }
    // FCSubscribe was passed over above with transaction 0 and is answered here with 9, so the
    // number decides, not the name.
    for (const char* name : {"FCSubscribe", "releaseStream", "FCPublish", "deleteStream"}) {
        const auto answer =
            exchange(p, command(amfString(name) + amfNumber(9) + amfNull() + amfString("s")), 1);
        ASSERT_EQ(answer.size(), 1u) << name << ": " << p.last.error;
        EXPECT_EQ(answer[0].payload, amfString("_result") + amfNumber(9) + amfNull()) << name;
    }
    // Play must still work after the commands above, which shows that none of them left the
    // connection in another state.
    const auto replies = exchange(p, playCommand(), 2);
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies[0].payload, playStatus);
}

} // namespace
