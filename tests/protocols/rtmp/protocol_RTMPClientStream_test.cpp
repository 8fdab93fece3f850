// The RTMP listener playing a stream (no media file set) over loopback sockets: the stream its
// play names, the refusals of play, whole frames from the stream's v1 ring from a frame at the
// start position, the writes that wake it, the backup file while the source is gone and the
// stream again once it is back, the end when the stream dies, and its W3C line.
#include "rtmpListenerFixture.h"

#include "service/lists/w3cLog.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/waitingHangUps.h"

#include <gtest/gtest.h>

namespace {

using namespace rtmptest;

class rtmpStream : public rtmpListenerTest {
protected:
    void SetUp() override {
        rtmpListenerTest::SetUp();
        configure({"rtmpmediafile="});
        w3cLogOpen(uniString::utf8(folder / "w3c.log"));
    }
    void TearDown() override {
        rtmpListenerTest::TearDown();
        w3cLogClose();
    }

    // The code of an onStatus message: the string behind the name.
    static std::string statusCode(const message_t& m) {
        // The code property of the information object behind "onStatus", 0 and null.
        const std::string head = amfString("onStatus") + amfNumber(0) + amfNull();
        const std::string code = be(4, 2) + "code" + "\x02";
        const size_t at = m.payload.find(code);
        if (m.payload.compare(0, head.size(), head) != 0 || at == std::string::npos) {
            return "";
        }
        const size_t length = at + code.size();
        return m.payload.substr(length + 2, readBE(m.payload, length, 2));
    }
    static bool levelIsError(const message_t& m) {
        return m.payload.find(be(5, 2) + "level" + amfString("error")) != std::string::npos;
    }
};

// The payloads of the messages, from the first whose payload is the first of wanted.
std::vector<std::string> payloadsFrom(const std::vector<message_t>& audio,
                                      const std::string& first) {
    std::vector<std::string> out;
    bool on = false;
    for (const message_t& m : audio) {
        on = on || m.payload == first;
        if (on) {
            out.push_back(m.payload);
        }
    }
    return out;
}

TEST_F(rtmpStream, playsTheStreamItNamesInWholeFrames) {
    streamData* s = feed(2);
    ASSERT_NE(s, nullptr);
    const std::vector<std::string> audio = mp3Frames(30);
    // The first write begins inside a frame: the listener starts at the next whole one.
    write(s, audio[0].substr(100));
    for (size_t i = 1; i < audio.size(); ++i) {
        write(s, audio[i]);
    }
    player_t& p = connect();
    const std::vector<message_t> replies = startPlaying(p, "2");
    ASSERT_GE(replies.size(), 2u) << p.last.error;
    EXPECT_EQ(statusCode(replies[0]), "NetStream.Play.Start");
    EXPECT_EQ(replies[1].payload,
              amfString("onHeaderData") + amfEcmaArray({{"content-type", amfString("audio/mpeg")},
                                                        {"protocol", amfString("ICY")}}));
    const std::vector<message_t> got = audioUntil(p, replies, audio.size() - 2);
    ASSERT_EQ(got.size(), audio.size() - 2) << "all but the cut first and the unconfirmed last";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, "\x2F" + audio[1 + i]) << i;
        EXPECT_EQ(got[i].timestamp - got[0].timestamp, i * 1152 * 1000 / 44100) << i;
    }
    EXPECT_EQ(stats::totalClients(), 1u);

    // Caught up, it sleeps until the stream's next write wakes it.
    step(p);
    EXPECT_FALSE(p.last.last.runAgain);
    const std::vector<std::string> more = mp3Frames(5, 100);
    for (const std::string& f : more) {
        write(s, f);
    }
    const std::vector<message_t> next = audioUntil(p, {}, 5);
    ASSERT_EQ(next.size(), 5u) << "the last of the first writes and four of these";
    EXPECT_EQ(next[0].payload, "\x2F" + audio.back());
    EXPECT_EQ(next[1].payload, "\x2F" + more[0]);
}

// The listener frames the ring where it lies: a frame cut by the source's writes, or by the
// ring's end (a small ring, laps over), waits in the ring until it is whole, then goes out
// whole and in order.
TEST_F(rtmpStream, framesCutByWritesOrByTheRingsEndGoOutWhole) {
    configure({"rtmpmediafile=", "fixedbuffersize=16384"});
    streamData* s = feed(1);
    const std::vector<std::string> audio = mp3Frames(200, 7);
    const std::string bytes = joined(audio);
    ASSERT_GT(bytes.size(), 5u * 16384) << "several laps of the ring";
    constexpr size_t piece = 1000;
    write(s, bytes.substr(0, piece));
    player_t& p = connect();
    std::vector<message_t> got = audioOf(startPlaying(p));
    for (size_t written = piece; written < bytes.size(); written += piece) {
        write(s, bytes.substr(written, piece));
        // A frame goes once the header behind it has come (the last frame's never comes).
        const size_t have = std::min(written + piece, bytes.size());
        size_t whole = 0;
        for (size_t end = 0, i = 0; i + 1 < audio.size(); ++i) {
            end += audio[i].size();
            whole += end + 7 <= have ? 1 : 0;
        }
        got = audioUntil(p, got, whole);
        ASSERT_EQ(got.size(), whole) << "after " << have << " bytes: " << p.last.error;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, "\x2F" + audio[i]) << i;
    }
}

TEST_F(rtmpStream, sendsAnAACStreamsSequenceHeaderFirst) {
    streamData* s = feed(1, {{"content-type", "audio/aacp"}, {"icy-br", "64"}});
    std::vector<std::string> audio;
    for (unsigned i = 0; i < 12; ++i) {
        audio.push_back(adtsFrame(180 + i, i));
        write(s, audio.back());
    }
    player_t& p = connect();
    const std::vector<message_t> replies = startPlaying(p, "1");
    ASSERT_GE(replies.size(), 2u);
    EXPECT_NE(replies[1].payload.find("audio/aacp"), std::string::npos);
    const std::vector<message_t> got = audioUntil(p, replies, 12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0].payload, std::string("\xAF\x00\x12\x10", 4));
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, "\xAF\x01" + audio[i - 1].substr(7)) << i;
    }
}

struct refusal_t {
    const char* name;
    std::vector<std::string> lines;
    bool fed;
    std::string play;
    std::string code;
    char level;
    std::string logged; // after the prefix of the stream the name resolved to
};

TEST_F(rtmpStream, refusesPlayWithAnErrorStatusThenCloses) {
    const std::vector<refusal_t> rows = {
        {"an unknown name",
         {},
         true,
         "blues",
         "NetStream.Play.StreamNotFound",
         'I',
         " RTMP client connection rejected. No stream is named `blues'"},
        {"a query does not make a name known",
         {},
         true,
         "blues?token=1",
         "NetStream.Play.StreamNotFound",
         'I',
         " RTMP client connection rejected. No stream is named `blues'"},
        {"a stream without a source",
         {},
         false,
         "1",
         "NetStream.Play.StreamNotFound",
         'E',
         " RTMP client connection rejected. Stream not available. "},
        {"a full stream",
         {"maxuser=0"},
         true,
         "1",
         "NetStream.Play.Failed",
         'E',
         " RTMP client connection rejected. Max users reached. "},
    };
    for (const refusal_t& row : rows) {
        kxtest::logCapture log;
        std::vector<std::string> lines = row.lines;
        lines.push_back("rtmpmediafile=");
        configure(lines);
        if (row.fed) {
            write(feed(1), joined(mp3Frames(4)));
        }
        player_t& p = connect();
        const std::vector<message_t> replies = startPlaying(p, row.play, 1);
        ASSERT_EQ(replies.size(), 1u) << row.name << ": " << p.last.error;
        EXPECT_EQ(statusCode(replies[0]), row.code) << row.name;
        EXPECT_TRUE(levelIsError(replies[0])) << row.name;
        pumpToEnd(p);
        EXPECT_TRUE(p.last.done) << row.name << ": " << p.last.error;
        EXPECT_TRUE(
            log.waitForLine(row.level, (row.level == 'I' ? p.prefix() : p.prefix(1)) + row.logged))
            << row.name;
        EXPECT_EQ(stats::totalClients(), 0u) << row.name;
        players.clear();
        for (streamData* s : sources) {
            streamData::streamSourceLost(s);
        }
        sources.clear();
        streamData::killAllStreams();
    }
}

// MPEG layers I and II have no FLV sound format: a play of them fails with the reason, at play
// when the stream holds them at the start, or when they follow the layer III frames played.
TEST_F(rtmpStream, refusesAudioRTMPCannotCarryWithTheReason) {
    const auto layerII = [](size_t n) {
        std::vector<std::string> frames;
        for (size_t i = 0; i < n; ++i) {
            frames.push_back(
                mp3Frame(std::string("\xFF\xFD\xA4\x00", 4), 576, static_cast<unsigned>(i)));
        }
        return joined(frames);
    };
    const struct {
        const char* name;
        std::string audio;
        bool started; // the play started on the layer III frames
    } rows[] = {
        {"layer II from the start", layerII(8), false},
        {"layer II after layer III", joined(mp3Frames(6)) + layerII(8), true},
    };
    for (const auto& row : rows) {
        kxtest::logCapture log;
        write(feed(1), row.audio);
        player_t& p = connect();
        const std::vector<message_t> replies = startPlaying(p, "1", 1);
        pumpToEnd(p);
        std::vector<message_t> all = replies;
        for (const message_t& m : p.messages()) {
            all.push_back(m);
        }
        EXPECT_TRUE(p.last.done) << row.name << ": " << p.last.error;
        ASSERT_FALSE(all.empty()) << row.name;
        const message_t& last = all.back();
        EXPECT_EQ(statusCode(last), "NetStream.Play.Failed") << row.name;
        EXPECT_TRUE(levelIsError(last)) << row.name;
        EXPECT_NE(last.payload.find("The stream's audio is MPEG layer II, which RTMP cannot "
                                    "carry: FLV has no sound format for it."),
                  std::string::npos)
            << row.name;
        EXPECT_EQ(last.csid, 8) << row.name << ": on the play's chunk stream";
        EXPECT_EQ(audioOf(all).size(), 0u) << row.name << ": frames of the same run go with it";
        EXPECT_EQ(statusCode(all[0]),
                  row.started ? "NetStream.Play.Start" : "NetStream.Play.Failed")
            << row.name;
        EXPECT_TRUE(log.waitForLine(
            'W', p.prefix(1) + " RTMP play refused: the stream's audio is MPEG layer II, which "
                               "RTMP cannot carry"))
            << row.name;
        players.clear();
        EXPECT_EQ(stats::totalClients(), 0u) << row.name;
        for (streamData* s : sources) {
            streamData::streamSourceLost(s);
        }
        sources.clear();
        streamData::killAllStreams();
    }
}

TEST_F(rtmpStream, playsTheBackupFileWhileTheSourceIsGoneAndTheStreamOnceItIsBack) {
    const std::vector<std::string> backup = mp3Frames(8, 500);
    tempFolder::write(folder / "backup.mp3", joined(backup));
    configure({"rtmpmediafile=", "backupfile=" + (folder / "backup.mp3")});
    streamData* s = feed(1);
    const std::vector<std::string> live = mp3Frames(6);
    for (const std::string& f : live) {
        write(s, f);
    }
    player_t& p = connect();
    std::vector<message_t> got = audioUntil(p, startPlaying(p), 5);
    ASSERT_EQ(got.size(), 5u);

    streamData::streamSourceLost(s);
    sources.clear();
    got = audioUntil(p, got, 5 + 12);
    ASSERT_GE(got.size(), 5u + 12) << p.last.error;
    // The file loops: its frames in order, then again from its first.
    const std::vector<std::string> fromFile = payloadsFrom(got, "\x2F" + backup[0]);
    ASSERT_GE(fromFile.size(), 10u);
    for (size_t i = 0; i < fromFile.size(); ++i) {
        EXPECT_EQ(fromFile[i], "\x2F" + backup[i % backup.size()]) << i;
    }
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_GT(got[i].timestamp, got[i - 1].timestamp) << "one audio clock throughout";
    }

    streamData* back = feed(1);
    ASSERT_EQ(back, s) << "the source takes its stream back";
    const std::vector<std::string> again = mp3Frames(6, 900);
    for (const std::string& f : again) {
        write(s, f);
    }
    got = audioUntil(p, got, got.size() + 30);
    const std::vector<std::string> fromStream = payloadsFrom(got, "\x2F" + again[0]);
    ASSERT_GE(fromStream.size(), 5u) << "the new source's frames follow the file";
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(fromStream[i], "\x2F" + again[i]);
    }
    // It goes on at the returning source's first write: nothing it played before the loss
    // comes again between the file and the new source's frames.
    const std::vector<std::string> fromFileOn = payloadsFrom(got, "\x2F" + backup[0]);
    for (const std::string& payload : fromFileOn) {
        for (const std::string& f : live) {
            EXPECT_NE(payload, "\x2F" + f) << "a frame of the first source again";
        }
    }
}

// A send limit of 1 is one second without progress, below the second: frames written every
// 256 ms keep the player however the second boundaries fall; a whole second without one drops
// it, not a moment earlier.
TEST_F(rtmpStream, aOneSecondSendLimitIsOneSecondWithoutProgress) {
    configure({"rtmpmediafile=", "autodumpsourcetime=1"});
    kxtest::fakeClock clock(time(nullptr));
    clock.advanceMilliseconds(900); // a second boundary lies 100 ms ahead
    streamData* s = feed(1);
    const std::vector<std::string> audio = mp3Frames(14);
    write(s, audio[0]);
    write(s, audio[1]);
    player_t& p = connect();
    ASSERT_EQ(audioUntil(p, startPlaying(p), 1).size(), 1u) << p.last.error;
    for (size_t i = 2; i < audio.size(); ++i) {
        clock.advanceMilliseconds(256);
        write(s, audio[i]);
        ASSERT_EQ(audioUntil(p, {}, 1).size(), 1u) << i << ": " << p.last.error;
    }
    clock.advanceMilliseconds(999);
    step(p);
    ASSERT_FALSE(p.last.threw) << "999 ms without a send: " << p.last.error;
    clock.advanceMilliseconds(1);
    step(p);
    ASSERT_TRUE(p.last.threw);
    EXPECT_EQ(p.last.error,
              "[DST localhost:" + std::to_string(p.port) + " sid=1] Timeout waiting to send data");
}

// A player that leaves (with a reset here) ends the listener without an error: its hang-up is
// one information line, just before the closing line.
TEST_F(rtmpStream, aPlayerThatHangsUpEndsItWithAnInformationLine) {
    streamData* s = feed(1);
    write(s, joined(mp3Frames(10)));
    player_t& p = connect();
    ASSERT_EQ(audioUntil(p, startPlaying(p), 9).size(), 9u);
    kxtest::logCapture log;
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(p.pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    kxtest::closeIfOpen(p.pair.client);
    for (int i = 0; i < 20 && !p.last.done && !p.last.threw; ++i) {
        write(s, joined(mp3Frames(5, 100)));
        p.last = kxtest::stepOnce(*p.listener);
    }
    ASSERT_FALSE(p.last.threw) << p.last.error;
    ASSERT_TRUE(p.last.done);
    p.listener.reset();
    log.stop();
    const std::vector<std::string> ends =
        log.typedTextsHolding({" client connection closed", "Socket error"});
    ASSERT_EQ(ends.size(), 2u);
    // The listener reads what the player sends while it plays: the reset is met there.
    EXPECT_EQ(ends[0], "I " + p.prefix(1) + " Socket error while waiting for data. " +
                           socketErrorString(ECONNRESET));
    EXPECT_EQ(ends[1].rfind("I " + p.prefix(1) + " RTMP client connection closed (", 0), 0u)
        << ends[1];
}

// A player that leaves while its listener waits (for the next gather, or for a source that went
// away) ends it at once, before any send could fail, with an information line beside its
// closing line; the player's own messages do not end it.
TEST_F(rtmpStream, aPlayerThatLeavesWhileItWaitsEndsItAtOnce) {
    configure({"rtmpmediafile=", "autodumpsourcetime=3600"});
    for (const kxtest::waitingHangUp_t& row : kxtest::waitingHangUps()) {
        SCOPED_TRACE(row.name);
        streamData* s = feed(1);
        ASSERT_NE(s, nullptr);
        write(s, joined(mp3Frames(10)));
        player_t& p = connect();
        ASSERT_EQ(audioUntil(p, startPlaying(p), 9).size(), 9u) << p.last.error;
        if (row.sourceAway) {
            streamData::streamSourceLost(s); // the listener's reference keeps the stream
            sources.clear();
        }
        step(p);
        step(p);
        ASSERT_FALSE(p.last.threw || p.last.done) << p.last.error;
        const runnable::timeSliceResult waiting = p.last.last;
        // It also reads the player's commands while it waits (a deleteStream ends the play), so
        // its socket may stand in the read set beside the close watch.
        ASSERT_EQ(waiting.closeWatch, p.serverSocket) << "it watches its socket for the close";
        ASSERT_EQ(waiting.writeSet.count(p.serverSocket), 0u)
            << "it waits for its ring, not to send";

        kxtest::logCapture log;
        if (row.reset) {
            const linger now{1, 0};
            ASSERT_EQ(setsockopt(p.pair.client, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        }
        kxtest::closeIfOpen(p.pair.client);
        kxtest::waitOn(*p.listener, waiting, 2000);
        p.last = kxtest::stepOnce(*p.listener);
        ASSERT_FALSE(p.last.threw) << p.last.error;
        ASSERT_TRUE(p.last.done) << "noticed in its wait, without a stream write";
        const std::string prefix = p.prefix(1);
        p.listener.reset();
        EXPECT_EQ(stats::totalClients(), 0u);
        log.stop();
        const std::vector<std::string> ends =
            log.typedTextsHolding({" client connection closed", " while waiting "});
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0], "I " + prefix + row.hangUp);
        EXPECT_EQ(ends[1].rfind("I " + prefix + " RTMP client connection closed (", 0), 0u)
            << ends[1];
        if (!row.sourceAway) {
            streamData::streamSourceLost(s);
            sources.clear();
        }
    }
}

// The stream's death is announced: Stream EOF for stream 1 and NetStream.Play.Stop, then the
// listener closes its side and ends once the player has closed its own.
TEST_F(rtmpStream, endsWhenTheStreamDiesAndLogsItsW3CLine) {
    streamData* s = feed(1);
    write(s, joined(mp3Frames(10)));
    player_t& p = connect();
    ASSERT_EQ(audioUntil(p, startPlaying(p), 9).size(), 9u);
    streamData::killStreamByID(1);
    std::vector<message_t> after;
    pumpUntil(p, [&] {
        for (const message_t& m : p.messages()) {
            after.push_back(m);
        }
        return !after.empty() && after.back().type == 20;
    });
    ASSERT_GE(after.size(), 2u) << p.last.error;
    const message_t& eof = after[after.size() - 2];
    EXPECT_EQ(eof.type, 4);
    EXPECT_EQ(eof.csid, 2);
    EXPECT_EQ(eof.payload, std::string("\x00\x01\x00\x00\x00\x01", 6)) << "Stream EOF, stream 1";
    EXPECT_EQ(statusCode(after.back()), "NetStream.Play.Stop");
    EXPECT_EQ(after.back().csid, 8) << "on the play's chunk stream";
    EXPECT_EQ(after.back().msid, 1u);
    EXPECT_FALSE(p.last.done) << "the listener waits for the player to close";
    char byte = 0;
    EXPECT_EQ(::recv(p.pair.client, &byte, 1, 0), 0) << "the listener closed its side";
    kxtest::closeIfOpen(p.pair.client);
    pumpToEnd(p);
    EXPECT_TRUE(p.last.done) << p.last.error;
    p.listener.reset();
    w3cLogClose();
    const std::string w3c = tempFolder::read(folder / "w3c.log");
    EXPECT_EQ(w3c.rfind("127.0.0.1 localhost ", 0), 0u) << w3c;
    EXPECT_NE(w3c.find(" /stream?title=Unknown 200 "), std::string::npos) << w3c;
}

// After play the listener reads what the player sends: deleteStream and closeStream end the
// play (nothing follows, the statistics let the listener go), anything else is passed over.
TEST_F(rtmpStream, deleteStreamOrCloseStreamAfterPlayEndsThePlay) {
    const struct {
        const char* name;
        std::string bytes;
        bool ends;
    } rows[] = {
        {"deleteStream",
         command(amfString("deleteStream") + amfNumber(0) + amfNull() + amfNumber(1)), true},
        {"closeStream", command(amfString("closeStream") + amfNumber(0) + amfNull(), 1, 8), true},
        {"an acknowledgement and FCUnpublish",
         chunked(2, 0, 3, 0, be(5000, 4)) +
             command(amfString("FCUnpublish") + amfNumber(5) + amfNull() + amfString("1")),
         false},
    };
    for (const auto& row : rows) {
        kxtest::logCapture log;
        streamData* s = feed(1);
        write(s, joined(mp3Frames(10)));
        player_t& p = connect();
        ASSERT_EQ(audioUntil(p, startPlaying(p), 9).size(), 9u) << row.name;
        EXPECT_EQ(stats::totalClients(), 1u) << row.name;
        ASSERT_TRUE(p.send(row.bytes));
        if (row.ends) {
            pumpToEnd(p);
            EXPECT_TRUE(p.last.done) << row.name << ": " << p.last.error;
            write(s, joined(mp3Frames(5, 100)));
            p.messages();
            EXPECT_EQ(audioOf(p.messages()).size(), 0u) << row.name;
            EXPECT_TRUE(log.waitForLine('I', p.prefix(1) + " RTMP play ended by the player"))
                << row.name;
        } else {
            write(s, joined(mp3Frames(5, 100)));
            EXPECT_GE(audioUntil(p, {}, 4).size(), 4u) << row.name << ": " << p.last.error;
            EXPECT_FALSE(p.last.done || p.last.threw) << row.name << ": " << p.last.error;
        }
        players.clear();
        EXPECT_EQ(stats::totalClients(), 0u) << row.name;
        for (streamData* src : sources) {
            streamData::streamSourceLost(src);
        }
        sources.clear();
        streamData::killAllStreams();
    }
}

} // namespace
