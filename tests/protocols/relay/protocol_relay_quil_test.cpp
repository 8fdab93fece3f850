// The Quillon relay feeder over loopback sockets, stepped on the test thread: the stream it
// describes from the answer's headers, audio and pass-through messages, metadata documents put
// back together from their pieces, the NAK it answers unknown types with (or not), stray bytes,
// oversized messages and silence.
#include "protocols/relay/protocol_relay_quil.h"

#include "config/config.h"
#include "relayFeederFixture.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"
#include "support/streamTestHelpers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using headers_t = std::map<uniString::utf8, uniString::utf8>;
using kxtest::quilFrame;
using kxtest::quilMetadataPiece;

// What an upstream of ours answers a relay: no content type but Quillon's own.
const headers_t quillon20Headers = {
    {"content-type", "misc/quillon"}, {"server", "Quillon 2.1/Larkspan 2.0"},
    {"quillon-max-msg", "4096"},      {"quillon-bitrate", "128000"},
    {"quillon-title", "Upstream Q"},  {"quillon-genre", "Tests"}};

// The same naming its content type: the stream is created at once.
headers_t withContentType(const char* contentType) {
    // Works on a copy, so the shared headers keep the plain content type that other tests depend
    // on.
    headers_t headers = quillon20Headers;
    headers["content-type"] = contentType;
    return headers;
}
// Has to stay below quillon20Headers: globals in one source file are initialised in order, and
// this one reads that map.
const headers_t typedHeaders = withContentType("misc/quillon(audio/mpeg)");

// The artist and title come out as "The Artist - The Title", the other way round from their order
// here. The tests also cut this text at offsets 30, 40 and 70, so it must stay longer than that.
const std::string document3902 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>The Title</TIT2><TPE1>The "
    "Artist</TPE1></metadata>";

// The fixture for the Quillon feeder. The flag quillon20 picks one of two flavours, which differ
// in what they do when the content type names no MIME type. As in the v1 fixture, last keeps the
// outcome of the latest stepping.
class relayQuilFeederTest : public kxtest::relayFeederFixture<protocol_relay_quil> {
protected:
    protocol_relay_quil& open(bool quillon20, const headers_t& headers = typedHeaders) {
        return openOn(pair.server, quillon20, headers);
    }
    // A feeder on that (server side) socket, which it takes.
    protocol_relay_quil& openOn(int& socket, bool quillon20, const headers_t& headers) {
        // The relay URL is the same for any socket, so log lines and error texts begin with the
        // same prefix even for a second feeder.
        const config::streamConfig stream(1, "", "/", "http://upstream.example:8000/live", 0, "",
                                          "", "", true, true);
        feeder = std::make_unique<protocol_relay_quil>(
            quillon20, socket, stream, "upstream.example", "127.0.0.1", 8000, "/live", headers);
        // Clears the caller's variable through the reference, whichever pair it belongs to, since
        // the feeder now has the socket.
        socket = -1;
        // The feeder is stepped right away, unlike in the v1 fixture. With a typed head the stream
        // therefore exists when open returns, and a refusal is already in last.
        last = kxtest::drive(*feeder, 2, 2);
        return *feeder;
    }

    void upstreamSends(const std::string& bytes) { upstreamSendsOn(pair.client, bytes); }
    void upstreamSendsOn(int client, const std::string& bytes) {
        // The bytes go out in one send, so several messages joined in one string tend to reach the
        // feeder together and exercise its splitting of a receive.
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        // A batch can hold many messages, so the feeder gets a good number of steps. A throw is
        // kept in last and not asserted, because some tests expect it.
        last = kxtest::drive(*feeder, 20, 2);
    }
    // What a Quillon 2.1 listener gets from the ring's start.
    static std::string kx21Bytes() {
        const streamtest::bytes b = streamtest::readFromZero(stream(), streamtest::ringKind::kx21);
        return std::string(b.begin(), b.end());
    }

    // Looks the title up at the write position, which gives the latest one in force. The stream
    // must exist, since nothing here checks for it.
    static std::string currentTitle() {
        streamData* s = stream();
        return s->getKx1Metadata(s->getKx1WritePosition()).metadata.hideAsString();
    }
};

TEST_F(relayQuilFeederTest, describesTheStreamFromTheHeadersAndWritesItsAudio) {
    kxtest::logCapture log;
    open(true);
    ASSERT_FALSE(last.threw) << last.error;
    ASSERT_NE(stream(), nullptr);
    EXPECT_TRUE(log.waitForLine('I', prefix + " Relay connected using Quillon protocol"));
    bool configurationLogged = false;
    // The text after the prefix depends on the stream's settings, so the line is matched by its
    // beginning: rfind with position 0 can match nowhere but at the start.
    for (const auto& line : log.lines()) {
        configurationLogged |= line.text.rfind(prefix + " Stream configuration ", 0) == 0;
    }
    EXPECT_TRUE(configurationLogged);
    EXPECT_EQ(stream()->streamName(), uniString::utf8("Upstream Q"));
    EXPECT_EQ(stream()->streamContentType(), uniString::utf8("audio/mpeg"))
        << "a 2.0 head may name the type in parentheses";
    EXPECT_EQ(stream()->streamAvgBitrate(), 128000);
    EXPECT_TRUE(streamData::isSourceConnected(stream()));

    // Both messages travel in one send, and the rings must differ: the first gets the bare
    // payloads run together, the second keeps each message in its frame.
    upstreamSends(quilFrame(0x7000, "first audio ") + quilFrame(0x7000, "second"));
    EXPECT_EQ(kx1Bytes(), "first audio second");
    const streamtest::bytes kx2 = streamtest::readFromZero(stream(), streamtest::ringKind::kx2);
    EXPECT_EQ(std::string(kx2.begin(), kx2.end()),
              quilFrame(0x7000, "first audio ") + quilFrame(0x7000, "second"));
}

TEST_F(relayQuilFeederTest, theQuillon21FlavourTakesTheMimeTypeFromTheContentType) {
    kxtest::logCapture log;
    open(false, withContentType("misc/quillon(audio/aacp)"));
    ASSERT_FALSE(last.threw) << last.error;
    // The flavour also shows in the log, where it has a protocol name of its own.
    EXPECT_TRUE(log.waitForLine('I', prefix + " Relay connected using Larkspan 2 protocol"));
    EXPECT_EQ(stream()->streamContentType(), uniString::utf8("audio/aacp"));
}

TEST_F(relayQuilFeederTest, theQuillon21FlavourFailsWithoutAMimeType) {
    // This flavour does not wait for audio to learn the type, so the plain misc/quillon is an
    // error at once, in the steps open runs.
    open(false, quillon20Headers);
    EXPECT_TRUE(last.threw);
    EXPECT_EQ(last.error, prefix + " Bad mime-type [misc/quillon]");
    // The failure comes before a stream is made, and the upstream's socket is closed all the same.
    EXPECT_EQ(stream(), nullptr);
    EXPECT_TRUE(kxtest::peerClosed(pair.client));
}

// One first audio message and what the stream must become: the content type derived from the
// message type, and the data type the stream reports. An empty contentType stands for a message
// type that gives none.
struct audioTypeCase {
    const char* name;
    uint16_t audioType;
    const char* contentType;
    int dataType;
};

class relayQuilTypeFromAudio : public relayQuilFeederTest,
                               public ::testing::WithParamInterface<audioTypeCase> {};

// An upstream of ours names no content type: the first audio message's type gives it, before the
// stream is built. What came before that message (the metadata in force, a pass-through message)
// reaches the stream in its order.
TEST_P(relayQuilTypeFromAudio, aHeadWithoutATypeTakesItFromTheFirstAudioMessage) {
    const audioTypeCase& c = GetParam();
    kxtest::logCapture log;
    open(true, quillon20Headers);
    ASSERT_FALSE(last.threw) << last.error;
    // A message type that is neither audio nor metadata; it has to wait along with the document
    // until the stream exists.
    const std::string passThrough = quilFrame(0x5001, "pass");
    const std::string audio = quilFrame(c.audioType, "audio");
    // The numbers after the type are id, span and index, so this single piece is a whole document.
    // It completes while there is no stream yet to store it in.
    upstreamSends(quilMetadataPiece(0x3902, 1, 1, 1, document3902) + passThrough);
    EXPECT_EQ(stream(), nullptr) << "no stream before its type is known";
    upstreamSends(audio);
    ASSERT_FALSE(last.threw) << last.error;
    ASSERT_NE(stream(), nullptr);
    EXPECT_EQ(stream()->streamContentType().hideAsString(), c.contentType);
    // For the unknown row the message type is 0x7001 but the stream reports 0x7000, so the value
    // is not simply copied from the message.
    EXPECT_EQ(stream()->streamQuilDataType(), c.dataType);
    EXPECT_EQ(currentTitle(), "StreamTitle='The Artist - The Title';");
    // The message that revealed the type is itself written; it must not be used up by the
    // detection.
    EXPECT_EQ(kx1Bytes(), "audio");
    const std::string kx21 = kx21Bytes();
    ASSERT_NE(kx21.find(passThrough), std::string::npos);
    // The last match of the audio frame reaches exactly to the end of the ring, so whatever was
    // held back stands before it.
    EXPECT_EQ(kx21.size() - kx21.rfind(audio), audio.size())
        << "the audio after what was held before it";
    EXPECT_TRUE(log.waitForLine('I', prefix + " Relay connected using Quillon protocol"));
    // Counting zero lines means something only when no more can come, so the log is stopped first.
    // The warning is due once in the row without a content type and not at all in the others.
    log.stop(); // every line posted so far is written
    EXPECT_EQ(log.count('W', "Content type of stream 1 is empty. Intro and backup files may not "
                             "work."),
              std::string(c.contentType).empty() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(table, relayQuilTypeFromAudio,
                         ::testing::Values(audioTypeCase{"mpeg", 0x7000, "audio/mpeg", 0x7000},
                                           audioTypeCase{"aac", 0x8003, "audio/aacp", 0x8003},
                                           audioTypeCase{"unknown", 0x7001, "", 0x7000}),
                         [](const ::testing::TestParamInfo<audioTypeCase>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // among the rows and use letters, digits and underscores alone.
                             return info.param.name;
                         });

// The relay's upstream connection drops and a new feeder connects: it learns the same type from
// the audio again and takes the stream over, so the relay's listeners stay.
TEST_F(relayQuilFeederTest, aFeederAfterAReconnectTakesTheStreamOver) {
    open(true, quillon20Headers);
    upstreamSends(quilFrame(0x7000, "before "));
    // Plays the listener who stays. This hold keeps the stream in being between the two feeders,
    // and without it there might be nothing left to take over.
    streamData* listener = streamData::accessStream(1);
    ASSERT_NE(listener, nullptr);
    close(pair.client);
    pair.client = -1;
    // The feeder has to notice the closed connection and fail before it is replaced.
    last = kxtest::drive(*feeder, 5, 5);
    EXPECT_TRUE(last.threw);
    feeder.reset();

    // A fresh connection, since the old client end is closed and the old server end went to the
    // first feeder.
    kxtest::connectedPair again;
    kxtest::makeNonBlocking(again.server);
    openOn(again.server, true, quillon20Headers);
    // The new head names no type either, so it is this audio message that leads the feeder to the
    // existing stream.
    upstreamSendsOn(again.client, quilFrame(0x7000, "after"));
    ASSERT_FALSE(last.threw) << last.error;
    // The same address proves a takeover. A stream built anew would have another one, and the
    // listener would be left on the old.
    EXPECT_EQ(stream(), listener) << "the same stream";
    EXPECT_FALSE(listener->isDead());
    EXPECT_TRUE(streamData::isSourceConnected(listener));
    EXPECT_EQ(listener->streamContentType(), uniString::utf8("audio/mpeg"));
    // The ring goes on where it was: the bytes from before the break are still in front of the new
    // ones.
    EXPECT_EQ(kx1Bytes(), "before after");
    // The source leaves first and the listener's hold is returned last, so listener stays valid up
    // to its final use.
    feeder.reset();
    streamData::streamClientLost(listener);
}

// An upstream that sends more than the feeder holds before any audio gets its stream without a
// type; nothing it sent is lost.
TEST_F(relayQuilFeederTest, tooMuchBeforeTheFirstAudioBuildsTheStreamWithoutAType) {
    open(true, quillon20Headers);
    // The payload of 4000 stays under the 4096 the headers announce, so the size of a single
    // message is not what ends the wait.
    const std::string passThrough = quilFrame(0x5001, std::string(4000, 'p'));
    std::string batch;
    for (int i = 0; i < 16; ++i) {
        batch += passThrough;
    }
    // Stops as soon as the stream appears. Four batches carry 256000 payload bytes and five carry
    // 320000, and 256 * 1024 = 262144 lies between them, so five are enough to pass that mark.
    for (int i = 0; i < 5 && !stream(); ++i) {
        upstreamSends(batch); // 64 KB each
    }
    ASSERT_FALSE(last.threw) << last.error;
    ASSERT_NE(stream(), nullptr);
    EXPECT_EQ(stream()->streamContentType(), uniString::utf8());
    const std::string audio = quilFrame(0x7000, "late");
    upstreamSends(audio);
    EXPECT_EQ(kx1Bytes(), "late");
    const std::string kx21 = kx21Bytes();
    // The ring must hold whole pass-through messages and then the audio. Dividing by the size of
    // one message leaves just the audio frame, and a lost or cut message piece would give another
    // remainder.
    EXPECT_EQ(kx21.size() % passThrough.size(), audio.size());
    // Shows that the messages held before the stream existed were written too, not just those that
    // came after it.
    EXPECT_GT(kx21.size(), 256u * 1024);
}

TEST_F(relayQuilFeederTest, passThroughMessagesReachOnlyTheQuillonRings) {
    open(true);
    const std::string passThrough = quilFrame(0x5001, "pass");
    // The default headers name a type, so the stream is already there and the message goes
    // straight through.
    upstreamSends(passThrough);
    EXPECT_EQ(kx1Bytes(), "");
    EXPECT_EQ(kx21Bytes(), passThrough);
}

TEST_F(relayQuilFeederTest, aDocumentIsStoredOnceWhenItsLastPieceArrivesInAnyOrder) {
    kxtest::logCapture log;
    open(true);
    // Cuts the document at 30 and 70, both in the middle of its text, so no piece is a usable
    // document by itself.
    const std::string a = document3902.substr(0, 30);
    const std::string b = document3902.substr(30, 40);
    const std::string c = document3902.substr(70);
    // The second piece goes first, so the parts must be joined by index and not by arrival.
    upstreamSends(quilMetadataPiece(0x3902, 5, 3, 2, b) + quilMetadataPiece(0x3902, 5, 3, 1, a));
    EXPECT_EQ(currentTitle(), "") << "not before the last piece";
    upstreamSends(quilMetadataPiece(0x3902, 5, 3, 3, c) + quilFrame(0x7000, "x"));
    EXPECT_EQ(currentTitle(), "StreamTitle='The Artist - The Title';");
    log.stop(); // every line posted so far is written
    // The log gives the type in decimal: 14594 is 0x3902. A count of one also excludes a line for
    // each piece.
    EXPECT_EQ(
        log.count('I', prefix + " Got complete metadata message type=14594 id=5 span=3 content=\n" +
                           document3902),
        1u)
        << ::testing::PrintToString(log.typedTexts());
}

TEST_F(relayQuilFeederTest, aRepeatedPieceStartsTheDocumentOverAndTypesAssembleApart) {
    kxtest::logCapture log;
    open(true);
    const std::string half = document3902.substr(0, 40);
    // The first piece under 0x3902 is sent twice. The repeat throws "garbage" away, and the 0x3901
    // piece between them, with the same id 7, must neither reset nor join that document.
    upstreamSends(quilMetadataPiece(0x3902, 7, 2, 1, "garbage") +
                  quilMetadataPiece(0x3901, 7, 2, 1, "other type") +
                  quilMetadataPiece(0x3902, 7, 2, 1, half) +
                  quilMetadataPiece(0x3902, 7, 2, 2, document3902.substr(40)) +
                  quilFrame(0x7000, "x"));
    EXPECT_EQ(currentTitle(), "StreamTitle='The Artist - The Title';");
    EXPECT_TRUE(log.waitForLine(
        'I', prefix + " Got complete metadata message type=14594 id=7 span=2 content=\n" +
                 document3902));
    // The line must be absent, which can be told only after the log has been written out.
    log.stop(); // every line posted so far is written
    EXPECT_EQ(log.count('I', prefix + " Got complete metadata message type=14593 id=7 span=2 "
                                      "content=\nother type"),
              0u)
        << "the 0x3901 document still lacks its second piece";
}

TEST_F(relayQuilFeederTest, malformedPiecesAreLoggedAndDropped) {
    kxtest::logCapture log;
    open(true);
    // The first payload has five bytes, one less than a piece's header. The next three have a full
    // header with span 33, index 0, and index 3 of 2. The audio behind them shows that none of
    // these ends the feed.
    upstreamSends(quilFrame(0x3902, "12345") + quilMetadataPiece(0x3902, 1, 33, 1, "x") +
                  quilMetadataPiece(0x3902, 1, 2, 0, "x") +
                  quilMetadataPiece(0x3902, 1, 2, 3, "x") + quilFrame(0x7000, "after"));
    EXPECT_EQ(kx1Bytes(), "after") << "the feed goes on";
    // The four log lines share this beginning, and what follows it tells which check refused the
    // piece.
    const std::string bad = prefix + " Badly formed metadata packet type=14594";
    EXPECT_TRUE(log.waitForLine('E', bad + " content of packet is too small payloadsize=5"));
    EXPECT_TRUE(log.waitForLine('E', bad + " id=1 span=33 index=1"));
    EXPECT_TRUE(log.waitForLine('E', bad + " id=1 span=2 index=0"));
    EXPECT_TRUE(log.waitForLine('E', bad + " id=1 span=2 index=3"));
}

TEST_F(relayQuilFeederTest, anUnknownTypeGetsANakUnlessItNeedsNone) {
    kxtest::logCapture log;
    open(true);
    upstreamSends(quilFrame(0x1002, "what"));
    // The answer has the type of the refused message, and its text ends in a zero byte. That byte
    // is added by hand because a std::string made from a literal leaves the terminator out.
    EXPECT_EQ(kxtest::readAvailable(pair.client, 100),
              quilFrame(0x1002, std::string("NAK:Unsupported packet type") + '\0'));
    EXPECT_TRUE(log.waitForLine('E', prefix + " Unknown or out of sequence packet 4098"));

    // These two types are logged like the first but get no answer. The audio sent after them shows
    // that the feeder has gone past both by the time the socket is read.
    upstreamSends(quilFrame(0x1051, "upload") + quilFrame(0x2500, "later") +
                  quilFrame(0x7000, "audio"));
    EXPECT_EQ(kxtest::readAvailable(pair.client, 100), "");
    EXPECT_EQ(kx1Bytes(), "audio");
    // The numbers are decimal again: 4177 is 0x1051 and 9472 is 0x2500.
    EXPECT_TRUE(log.waitForLine('E', prefix + " Unknown or out of sequence packet 4177"));
    EXPECT_TRUE(log.waitForLine('E', prefix + " Unknown or out of sequence packet 9472"));
}

// Reads and the NAK's send keep one progress clock: an upstream that has streamed for longer
// than the source time limit still gets its NAK, and the feed goes on.
TEST_F(relayQuilFeederTest, aNakAfterLongerThanTheLimitOfStreamingIsStillSent) {
    kxtest::fakeClock clock;
    open(true);
    // Eight rounds of 2 seconds make 16, more than the 10 seconds of silence that end a feed,
    // while no single gap comes near that. A send timed from the start of the feed would be
    // overdue here.
    for (int message = 0; message < 8; ++message) {
        clock.advance(2);
        upstreamSends(quilFrame(0x7000, "a"));
        ASSERT_FALSE(last.threw) << last.error;
    }
    upstreamSends(quilFrame(0x1002, "what"));
    ASSERT_FALSE(last.threw) << last.error;
    EXPECT_EQ(kxtest::readAvailable(pair.client, 100),
              quilFrame(0x1002, std::string("NAK:Unsupported packet type") + '\0'));
    // One more message proves that sending the NAK left the feeder reading: the ring ends with
    // eight a and this b.
    upstreamSends(quilFrame(0x7000, "b"));
    EXPECT_FALSE(last.threw) << last.error;
    EXPECT_EQ(kx1Bytes(), "aaaaaaaab");
}

TEST_F(relayQuilFeederTest, aNakThatDoesNotFitTheUpstreamsLimitIsNotSent) {
    headers_t headers = typedHeaders;
    // The NAK's text is 27 characters and a zero byte, 28 in all, and so above 20. The payloads
    // sent below, four and two bytes, are within the limit.
    headers["quillon-max-msg"] = "20";
    open(true, headers);
    // The feed must go on after the NAK is left out, so audio follows in the same send.
    upstreamSends(quilFrame(0x1002, "what") + quilFrame(0x7000, "on"));
    EXPECT_EQ(kxtest::readAvailable(pair.client, 100), "");
    EXPECT_EQ(kx1Bytes(), "on");
}

TEST_F(relayQuilFeederTest, findsItsFootingAfterStrayBytes) {
    open(true);
    // Stray bytes stand both before the first message and between two good ones. The feeder has to
    // skip them and still keep the whole of the message that follows.
    upstreamSends("\x01\x02garbage" + quilFrame(0x7000, "one") + "zz" + quilFrame(0x7000, "two"));
    EXPECT_EQ(kx1Bytes(), "onetwo");
}

TEST_F(relayQuilFeederTest, aMessageAboveTheUpstreamsLimitEndsTheFeed) {
    kxtest::logCapture log;
    headers_t headers = typedHeaders;
    headers["quillon-max-msg"] = "100";
    open(true, headers);
    // Exactly 100 payload bytes pass, so the limit is inclusive and counts the payload without its
    // frame. One byte more, below, is too much.
    upstreamSends(quilFrame(0x7000, std::string(100, 'a')));
    EXPECT_FALSE(last.threw) << last.error;
    EXPECT_EQ(kx1Bytes(), std::string(100, 'a'));
    // Held like a listener's, because the feeder is about to give the stream up and its source
    // state is read after that.
    streamData* held = streamData::accessStream(1);
    upstreamSends(quilFrame(0x7000, std::string(101, 'a')));
    EXPECT_TRUE(last.threw);
    EXPECT_EQ(last.error, prefix + " quil packet is too large");
    EXPECT_TRUE(log.waitForLine('I', prefix + " Larkspan2/Quil Relay disconnected"));
    EXPECT_FALSE(streamData::isSourceConnected(held));
    streamData::streamClientLost(held);
}

TEST_F(relayQuilFeederTest, silenceForTheSourceTimeLimitEndsTheFeed) {
    kxtest::fakeClock clock(time(nullptr));
    open(true);
    // The first four bytes of the frame, so the feeder waits inside a message. Having begun one
    // does not exempt the upstream from the limit.
    upstreamSends(std::string(quilFrame(0x7000, "abc"), 0, 4)); // a message begun
    // As with the v1 feeder, nine seconds are allowed and the tenth ends the feed.
    clock.advance(9);
    EXPECT_FALSE(kxtest::stepOnce(*feeder).threw);
    clock.advance(1);
    const auto outcome = kxtest::stepOnce(*feeder);
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Timeout waiting for data");
}

// A limit of one second is one second of silence, measured below the second.
TEST_F(relayQuilFeederTest, aOneSecondLimitKeepsAnUpstreamSendingEvery256ms) {
    // Set before the feeder is opened, so the one-second limit applies from its first step.
    globalConfig.setOption("autodumpsourcetime", "1");
    kxtest::fakeClock clock;
    clock.advanceMilliseconds(900);
    open(true);
    // Twelve rounds of 256 ms last 3072 ms, three times the limit, so the feed survives only if
    // each message starts the silence afresh. The payload of 4096 is the largest the headers
    // allow.
    for (int message = 0; message < 12; ++message) {
        clock.advanceMilliseconds(256);
        upstreamSends(quilFrame(0x7000, std::string(4096, 'a')));
        ASSERT_FALSE(last.threw) << "message " << message << ": " << last.error;
    }
    // The last message was read at the present fake time, so 999 ms are still short of the limit
    // and the next millisecond reaches it.
    clock.advanceMilliseconds(999);
    EXPECT_FALSE(kxtest::stepOnce(*feeder).threw);
    clock.advanceMilliseconds(1);
    const auto outcome = kxtest::stepOnce(*feeder);
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Timeout waiting for data");
}

TEST_F(relayQuilFeederTest, anUpstreamThatClosesEndsTheFeed) {
    open(true);
    // Closed before any message was sent, so the feeder is waiting for the start of one when the
    // connection ends.
    close(pair.client);
    pair.client = -1;
    last = kxtest::drive(*feeder, 5, 5);
    EXPECT_TRUE(last.threw);
    // The wording differs from the v1 feeder's, which speaks of stream data, so the two texts
    // cannot be shared.
    EXPECT_EQ(last.error, prefix + " Remote socket closed while waiting for data");
}

} // namespace
