// The Quillon 2 source's configuration and data modes over loopback sockets: every
// configuration message and its answer, the NAK limit, standby and the stream it creates, then
// audio, metadata pieces, pass-through messages, unsupported types and intro and backup uploads,
// as the stream receives them.
#include "quil2SourceFixture.h"

#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/streamTestHelpers.h"

#include <ostream>

namespace {

using kxtest::quilFrame;
using kxtest::quilTextFrame;

// Drives a Quillon 2 source through its configuration and data modes by sending it encoder
// messages over a socket pair and checking answers, log lines and the stream. A test logs in
// first, then sends configuration messages with ask(), which gives back the answer to one message.
// Type 0x1004, standby, creates the stream or takes it over and switches to data mode; streaming()
// goes that far in one call. In data mode audio, metadata pieces and uploads go out with
// encoderSends() and settle() lets the source work them off. The helpers here read the rings and
// files back as plain bytes.
class quil2SourceStream : public kxtest::quil2SourceTest {
protected:
    // Copies from the start of the ring's memory up to the write position, so the result is
    // everything written only while the ring has not wrapped. The tests keep their audio small for
    // that reason.
    static std::string kx1Bytes(streamData* s) {
        const streamData::ringBuffer_t ring = s->getKx1RingBuffer();
        return std::string(reinterpret_cast<const char*>(ring.data), ring.pos);
    }
    // What a Quillon 2.1 listener gets from the ring's start.
    static std::string kx21Bytes(streamData* s) {
        const streamtest::bytes b = streamtest::readFromZero(s, streamtest::ringKind::kx21);
        return std::string(b.begin(), b.end());
    }
    // Gives the file's bare bytes, without message framing; getKx2Data gives the same file as
    // framed messages.
    static std::vector<unsigned char> file(streamData::specialFileData& f) {
        std::vector<unsigned char> bytes;
        f.getKx1Data(bytes);
        return bytes;
    }
};

// One row of the table: the message sent, the exact answer expected and the error line that must
// be logged with it.
struct configuration_t {
    uint16_t type;
    std::string text;
    std::string answer;
    std::string errorLine; // after the prefix; empty when none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// configuration_t. The stream goes back to decimal after the type, because the hex setting would
// otherwise stick to whatever is printed next.
void PrintTo(const configuration_t& row, std::ostream* out) {
    *out << std::hex << row.type << std::dec << " [" << row.text << "] " << row.answer;
}

class quil2SourceConfiguration : public quil2SourceStream,
                                 public ::testing::WithParamInterface<configuration_t> {};

// The row is sent to a fresh 2.0 login on stream 1. The second question is what proves the mode: a
// title is still accepted with ACK, so neither an accepted nor a refused message has ended the
// configuration.
TEST_P(quil2SourceConfiguration, isAnsweredAndKeepsTheConnectionInConfiguration) {
    const configuration_t& row = GetParam();
    loggedIn20();
    kxtest::logCapture log;
    EXPECT_EQ(ask(row.type, row.text), row.answer);
    if (!row.errorLine.empty()) {
        EXPECT_TRUE(log.waitForLine('E', prefix("1") + row.errorLine));
    }
    EXPECT_EQ(ask(0x1100, "still configuring"), "ACK");
}

// Type 0x1008 answers with the larger of its two numbers: 256:10 gives 256 and 10:16377 gives
// 16377, the largest payload accepted. A message adds 7 bytes to its payload, so that one takes
// 16384. Numbers are read as unsigned 32-bit values, so -1 becomes 4294967295 and fails the size
// check. Type 0x1003 answers with its first number even when the second is larger, and text that
// is no number counts as 0: abc:7 gives 0. The log shows types in decimal: 0x1008 is 4104 and
// 0x1234 is 4660.
INSTANTIATE_TEST_SUITE_P(
    table, quil2SourceConfiguration,
    ::testing::Values(configuration_t{0x1002, "128000:192000", "ACK", ""},
                      configuration_t{0x1002, "128000", "NAK:Parse Error",
                                      " Bad quil packet 4098. No avg bitrate field."},
                      configuration_t{0x1003, "abc:7", "ACK:0", ""},
                      configuration_t{0x1003, "65536:1024", "ACK:65536", ""},
                      configuration_t{0x1003, "x", "NAK:Parse Error",
                                      " Bad quil packet 4099. No desired buffer size field."},
                      configuration_t{0x1008, "256:10", "ACK:256", ""},
                      configuration_t{0x1008, "10:16377", "ACK:16377", ""},
                      configuration_t{0x1008, "16378:0", "NAK:Payload Size Error",
                                      " Bad max payload size of 16378"},
                      configuration_t{0x1008, "-1:300", "NAK:Payload Size Error",
                                      " Bad max payload size of 4294967295"},
                      configuration_t{0x1008, "1000", "NAK:Parse Error",
                                      " Bad quil packet 4104. Parse error."},
                      configuration_t{0x1006, "", "ACK", ""},
                      configuration_t{0x1007, "", "ACK", ""},
                      configuration_t{0x1040, "audio/aacp", "ACK", ""},
                      configuration_t{0x1101, "Jazz", "ACK", ""},
                      configuration_t{0x1102, "http://x.example/", "ACK", ""},
                      configuration_t{0x1103, "1", "ACK", ""},
                      configuration_t{0x1234, "", "NAK:Sequence Error",
                                      " Unknown or out of sequence packet 4660"},
                      configuration_t{0x7000, "audio before standby", "NAK:Sequence Error",
                                      " Unknown or out of sequence packet 28672"}));

// Each configuration message is sent before standby, since the stream takes its values from them
// at that moment. The checks after it follow every value from the message to the stream.
TEST_F(quil2SourceStream, standbyCreatesTheStreamFromTheConfiguration) {
    configure({"titleformat=[%s] live"});
    kxtest::logCapture log;
    loggedIn21(3);
    EXPECT_EQ(ask(0x1002, "128000:192000"), "ACK");
    // The larger number wins, so 4000 and not 300 must turn up below as the stream's payload
    // limit.
    EXPECT_EQ(ask(0x1008, "300:4000"), "ACK:4000");
    EXPECT_EQ(ask(0x1040, "audio/aacp"), "ACK");
    EXPECT_EQ(ask(0x1100, "Quil\tRadio"), "ACK");
    EXPECT_EQ(ask(0x1101, "Jazz"), "ACK");
    EXPECT_EQ(ask(0x1102, "http://quil.example/"), "ACK");
    EXPECT_EQ(ask(0x1103, "1"), "ACK");
    EXPECT_EQ(ask(0x1007, ""), "ACK");
    // Type 0x1007 is acknowledged like a supported request; the warning in the log is the only
    // sign that it has no effect.
    EXPECT_TRUE(log.waitForLine('W', prefix("3") + " Listener Auth - not supported"));
    EXPECT_EQ(ask(0x1004, ""), "ACK:Data transfer mode");

    streamData* s = streamData::accessStream(3);
    ASSERT_NE(s, nullptr);
    held.push_back(s);
    EXPECT_TRUE(streamData::isSourceConnected(s));
    // titleformat puts the name in place of %s. The tab stays in the stored name, while the log
    // line further down shows a question mark for it.
    EXPECT_EQ(s->streamName(), uniString::utf8("[Quil\tRadio] live"));
    EXPECT_EQ(s->streamGenre(), uniString::utf8("Jazz"));
    EXPECT_EQ(s->streamURL(), uniString::utf8("http://quil.example/"));
    EXPECT_EQ(s->streamContentType(), uniString::utf8("audio/aacp"));
    EXPECT_EQ(s->streamAvgBitrate(), 128000);
    EXPECT_EQ(s->streamMaxBitrate(), 192000);
    EXPECT_EQ(s->streamMaxQuilPayloadSize(), 4000);
    // No audio has been sent yet, so this type can only come from the configured audio/aacp.
    EXPECT_EQ(s->streamQuilDataType(), 0x8003);
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(info.streamURL.getPath(), uniString::utf8("/stream/3"));
    EXPECT_EQ(info.sourceType, 2);
    // The log line shows the configuration with the peer's control bytes replaced.
    EXPECT_TRUE(log.waitForLine('I', prefix("3") +
                                         " stream configuration complete. [\ntype=Larkspan 2\n"
                                         "mimeType=audio/aacp\nmaxPayloadSize=4000\n"
                                         "avgBitrate=128000\nmaxBitrate=192000\n"
                                         "desiredBufferSize=0\nminimumBufferSize=0\n"
                                         "icyName=[Quil?Radio] live\nicyGenre=Jazz\n"
                                         "icyURL=http://quil.example/\nicyPub=1\n]"))
        << log.typedTexts().back();
    // Data mode answers configuration types as unsupported.
    EXPECT_EQ(ask(0x1004, ""), "NAK:Unsupported packet type");
    EXPECT_EQ(ask(0x1002, "1:1"), "NAK:Unsupported packet type");
}

// Standby needs no configuration message before it. The stream then has an empty name, bitrate 0,
// is not public and takes payloads up to 16377, the same limit that 0x1008 enforces. Stream 1 gets
// the path "/", where stream 3 above gets "/stream/3".
TEST_F(quil2SourceStream, standbyWithoutConfigurationMakesAPlainStream) {
    streamData* s = streaming(false, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->streamName(), uniString::utf8(""));
    EXPECT_EQ(s->streamAvgBitrate(), 0);
    EXPECT_EQ(s->streamMaxQuilPayloadSize(), 16377);
    EXPECT_FALSE(s->streamPublic());
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(info.streamURL.getPath(), uniString::utf8("/"));
}

// Only stream 4 is defined, and the source logs in for stream 3. The login itself succeeds; the
// refusal comes at standby, and the connection stays in configuration so that a second attempt
// gets the same answer. The null result at the end shows that the refused attempts left no stream
// behind.
TEST_F(quil2SourceStream, anUnconfiguredStreamIsRefusedWhenConfigurationsAreRequired) {
    configure({"requirestreamconfigs=1", "streamid_4=4"});
    kxtest::logCapture log;
    loggedIn20(3);
    EXPECT_EQ(ask(0x1004, ""), "NAK:Source rejected. Stream 3 must be defined in config file");
    EXPECT_TRUE(log.waitForLine(
        'E', prefix("3") + " Source rejected. Stream 3 must be defined in config file"));
    EXPECT_EQ(ask(0x1004, ""), "NAK:Source rejected. Stream 3 must be defined in config file")
        << "standby may be tried again";
    EXPECT_EQ(streamData::accessStream(3), nullptr);
}

// Stream id 0 passes the login and is refused at standby, before anything is added to the stream
// list.
TEST_F(quil2SourceStream, streamZeroIsNeverCreated) {
    loggedIn20(0);
    EXPECT_EQ(ask(0x1004, ""), "NAK:Source rejected. Stream 0 is not a valid stream id");
    EXPECT_EQ(streamData::totalStreams(), 0u);
}

// The second source logs in for the stream that the first one already feeds. Its login is still
// allowed, because the conflict is detected at standby. Unlike the refusal for a missing
// configuration, this one ends the connection once the answer is out.
TEST_F(quil2SourceStream, aSecondSourceForAFedStreamGetsStreamInUseAndIsClosed) {
    streaming(true, 1);
    kxtest::connectedPair other;
    kxtest::makeNonBlocking(other.server);
    const std::string login = quilTextFrame(0x1001, "2:1:dj:sourcepass");
    protocol_quil2Source second(other.server, "h", "127.0.0.1", 4242,
                                reinterpret_cast<const unsigned char*>(login.data()), login.size(),
                                true);
    // The second source has taken the descriptor over, so the pair must no longer treat it as its
    // own.
    other.server = -1;
    kxtest::drive(second, 3, 5);
    std::string got = kxtest::readAvailable(other.client, 20);
    // takeQuilFrame removes the message it returns from got, so the next call reads the answer to
    // standby and not this one again.
    EXPECT_EQ(kxtest::takeQuilFrame(got).text(), "ACK:2:Allow");
    kxtest::sendAll(other.client, quilTextFrame(0x1004, ""));
    const kxtest::stepOutcome_t outcome = kxtest::drive(second, 20, 5);
    EXPECT_TRUE(outcome.done);
    got += kxtest::readAvailable(other.client, 20);
    EXPECT_EQ(kxtest::takeQuilFrame(got).text(), "NAK:Stream in use");
}

// The hundred refused messages still get their ordinary answers. Message 101 is a title that would
// be accepted at any other time, yet it is refused too and the connection ends. The log capture
// starts after the loop, so the limit line has to belong to that last message.
TEST_F(quil2SourceStream, afterAHundredCountedNAKsEveryMessageIsRefusedAndTheConnectionEnds) {
    loggedIn20();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ask(0x1234, ""), "NAK:Sequence Error") << i;
    }
    kxtest::logCapture log;
    EXPECT_EQ(ask(0x1100, "a valid message"), "NAK:Sequence Error");
    EXPECT_TRUE(log.waitForLine('E', prefix("1") + " NAK limit reached."));
    EXPECT_TRUE(settle().done);
}

// A limit of one second is one second of silence, measured below the second: an encoder
// sending a message every 256 ms stays however the second boundaries fall between them.
TEST_F(quil2SourceStream, aOneSecondLimitKeepsAnEncoderSendingEvery256ms) {
    configure({"autodumpsourcetime=1"});
    kxtest::fakeClock clock;
    // Starting 900 ms in makes the first gap cross a second boundary: counted from the clock's
    // start, the message comes at 1156 ms. A limit compared in whole seconds would take those 256
    // ms for a full second. Twelve gaps add up to 3072 ms, so further boundaries are crossed at
    // other offsets.
    clock.advanceMilliseconds(900);
    ASSERT_NE(streaming(false, 1), nullptr);
    for (int message = 0; message < 12; ++message) {
        clock.advanceMilliseconds(256);
        encoderSends(quilFrame(0x7000, std::string(4096, 'a')));
        const kxtest::stepOutcome_t outcome = settle(2);
        ASSERT_FALSE(outcome.threw) << "message " << message << ": " << outcome.error;
    }
    expectTimeoutAfter(clock, 999, "1");
}

// A reply's send limit counts from the message it answers: an encoder that sent only audio for
// longer than the limit is still answered.
TEST_F(quil2SourceStream, aRequestAfterMinutesOfAudioIsAnswered) {
    configure({"autodumpsourcetime=30"});
    kxtest::fakeClock clock;
    ASSERT_NE(streaming(false, 1), nullptr);
    // One message a second keeps the silence far below the limit of 30 seconds, while 120 seconds
    // pass without a reply being sent. A send limit counted from the previous reply would have run
    // out four times over when the flush below is answered.
    for (int second = 0; second < 120; ++second) {
        clock.advance(1);
        encoderSends(quilFrame(0x7000, std::string(1000, 'a')));
        const kxtest::stepOutcome_t outcome = settle(2);
        ASSERT_FALSE(outcome.threw) << "second " << second << ": " << outcome.error;
    }
    EXPECT_EQ(ask(0x1006, ""), "ACK");
}

TEST_F(quil2SourceStream, terminateEndsTheConnectionWithoutAnswer) {
    loggedIn20();
    encoderSends(quilTextFrame(0x1005, ""));
    EXPECT_TRUE(settle().done);
    EXPECT_TRUE(received.empty());
}

// A flush that arrives during configuration has no stream to act on yet, so it is acknowledged at
// once and carried out when standby attaches the source to the stream.
TEST_F(quil2SourceStream, aFlushBeforeStandbyClearsTheStreamsCachedMetadataWhenItIsCreated) {
    streamData* s = streaming(true, 1);
    s->addKx1MetadataAtCurrentPosition("Old Song");
    source.reset(); // the stream stays, with its metadata
    kxtest::connectedPair next;
    // The first source is gone, so the fixture gets fresh sockets for the next login; the old
    // descriptors move into next.
    std::swap(pair.client, next.client);
    std::swap(pair.server, next.server);
    received.clear();
    loggedIn21(1);
    EXPECT_EQ(ask(0x1006, ""), "ACK");
    // Metadata is looked up by ring position; the write position gives the title that is current
    // now.
    EXPECT_EQ(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata,
              uniString::utf8("StreamTitle='Old Song';"))
        << "nothing happens before the stream is created";
    EXPECT_EQ(ask(0x1004, ""), "ACK:Data transfer mode");
    EXPECT_EQ(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata, uniString::utf8(""));
}

// --- data mode ---

TEST_F(quil2SourceStream, audioGoesToAllRingsAndNamesTheContentType) {
    // Both messages are sent in one go, so the source has to split them itself. The kx1 ring must
    // hold the two payloads back to back, the 2.1 ring the messages exactly as sent, framing
    // included. The second payload has the largest size allowed. No content type was configured,
    // so audio/mpeg comes from type 0x7000.
    streamData* s = streaming();
    ASSERT_NE(s, nullptr);
    const std::string a = kxtest::randomBytes(4000, 3);
    const std::string b = kxtest::randomBytes(16377, 4);
    const std::string frames = quilFrame(0x7000, a) + quilFrame(0x7000, b);
    encoderSends(frames);
    settle(20);
    EXPECT_EQ(kx1Bytes(s), a + b);
    EXPECT_EQ(kx21Bytes(s), frames);
    EXPECT_EQ(s->streamContentType(), uniString::utf8("audio/mpeg"));
    EXPECT_TRUE(received.empty()) << "audio is not answered";
}

// Type 0x8003 comes first and sets audio/aacp. The 0x7000 message after it does not change that,
// but its bytes still go into the ring.
TEST_F(quil2SourceStream, theFirstAACMessageSetsTheContentTypeOnce) {
    streamData* s = streaming();
    encoderSends(quilFrame(0x8003, "aac") + quilFrame(0x7000, "mp3"));
    settle(20);
    EXPECT_EQ(s->streamContentType(), uniString::utf8("audio/aacp"));
    EXPECT_EQ(kx1Bytes(s), "aacmp3");
}

// The audio after the pass-through message shows that the kx1 ring was written to and skipped only
// the pass-through bytes.
TEST_F(quil2SourceStream, passThroughMessagesReachTheQuillonRingsOnly) {
    streamData* s = streaming();
    const std::string passThrough = quilFrame(0x5001, "opaque");
    encoderSends(passThrough + quilFrame(0x7000, "audio"));
    settle(20);
    EXPECT_EQ(kx1Bytes(s), "audio");
    EXPECT_EQ(kx21Bytes(s).substr(0, passThrough.size()), passThrough);
}

TEST_F(quil2SourceStream, aDocumentInPiecesTwoOneThreeBecomesTheStreamsMetadata) {
    streamData* s = streaming();
    kxtest::logCapture log;
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata>"
                                 "<TPE1>Band</TPE1><TIT2>Song of Pieces</TIT2></metadata>";
    // The document has 103 bytes, so pieces of 40 give three: 40, 40 and 23 bytes.
    const std::vector<std::string> pieces = kxtest::quilMetadataPieces(0x3902, 9, document, 40);
    ASSERT_EQ(pieces.size(), 3u);
    // With pieces 2 and 1 in, the title must still be empty: nothing is published before the last
    // piece arrives. The pieces are then joined by their index and not by arrival, otherwise the
    // document in the log line would not match. The title is built from TPE1 and TIT2.
    encoderSends(pieces[1] + pieces[0]);
    settle();
    EXPECT_EQ(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata, uniString::utf8(""));
    encoderSends(pieces[2]);
    settle();
    EXPECT_EQ(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata,
              uniString::utf8("StreamTitle='Band - Song of Pieces';"));
    EXPECT_TRUE(log.waitForLine('I', prefix("1") +
                                         " Got complete metadata message type=14594 id=9 span=3 "
                                         "content=\n" +
                                         document));
    EXPECT_TRUE(received.empty()) << "pieces are not answered";
}

TEST_F(quil2SourceStream, badlyFormedPiecesAreLoggedAndNotAnswered) {
    streaming();
    kxtest::logCapture log;
    // Each message breaks one rule. The 5 bytes of "short" cannot hold the 6-byte header of id,
    // span and index. A span of 33 is over the limit of 32 pieces, and index 3 lies outside a span
    // of 2.
    encoderSends(quilFrame(0x3902, "short") + kxtest::quilMetadataPiece(0x3902, 1, 33, 1, "x") +
                 kxtest::quilMetadataPiece(0x3902, 2, 2, 3, "x"));
    settle();
    EXPECT_TRUE(log.waitForLine('E', prefix("1") + " Badly formed metadata packet type=14594 "
                                                   "content of packet is too small payloadsize=5"));
    EXPECT_TRUE(log.waitForLine(
        'E', prefix("1") + " Badly formed metadata packet type=14594 id=1 span=33 index=1"));
    EXPECT_TRUE(log.waitForLine(
        'E', prefix("1") + " Badly formed metadata packet type=14594 id=2 span=2 index=3"));
    EXPECT_TRUE(received.empty());
}

TEST_F(quil2SourceStream, aFloodOfIncompleteDocumentsIsBoundedAndReportedOnce) {
    streamData* s = streaming();
    kxtest::logCapture log;
    std::string flood;
    // Each of the 400 documents sends piece 1 of 32 and nothing more, so none can ever be
    // completed. With 64 kept at most, 336 have to be dropped, yet the warning may appear just
    // once.
    for (uint16_t id = 0; id < 400; ++id) {
        flood += kxtest::quilMetadataPiece(static_cast<uint16_t>(0x3000 + id % 5), id, 32, 1,
                                           std::string(100, 'm'));
    }
    encoderSends(flood);
    encoderSends(quilFrame(0x7000, "after the flood"));
    // Messages are handled in order, so once this audio is in the ring the whole flood has been
    // worked off and the count of warnings below is final.
    for (int i = 0; i < 100 && kx1Bytes(s).empty(); ++i) {
        settle(100);
    }
    EXPECT_EQ(kx1Bytes(s), "after the flood");
    const std::string warning =
        prefix("1") + " Too many incomplete metadata messages (64); the oldest ones are dropped";
    EXPECT_TRUE(log.waitForLine('W', warning));
    EXPECT_EQ(log.count('W', warning), 1u);
}

// The two types lie on either side of 0x1FFF: 0x1002 gets a refusal, while 0x2ABC, logged as
// 10940, gets no answer at all.
TEST_F(quil2SourceStream, unsupportedTypesAreRefusedUpTo1FFFAndOnlyLoggedAbove) {
    streaming();
    kxtest::logCapture log;
    EXPECT_EQ(ask(0x1002, "1:1"), "NAK:Unsupported packet type");
    encoderSends(quilFrame(0x2ABC, "x"));
    EXPECT_TRUE(replies(10).empty());
    EXPECT_TRUE(log.waitForLine('E', prefix("1") + " Unknown or out of sequence packet 10940"));
}

// In data mode the stream is already there, so the flush takes effect at once and does not wait as
// it does before standby.
TEST_F(quil2SourceStream, aFlushInDataModeClearsTheCachedMetadata) {
    streamData* s = streaming();
    s->addKx1MetadataAtCurrentPosition("Song");
    EXPECT_EQ(ask(0x1006, ""), "ACK");
    EXPECT_EQ(s->getKx1Metadata(s->getKx1RingBuffer().pos).metadata, uniString::utf8(""));
}

// An upload starts with a name, in upper or lower case, and the number of bytes to come. It ends
// by itself when that many have arrived; there is no closing message.
TEST_F(quil2SourceStream, introAndBackupUploadsReplaceTheStreamsFiles) {
    streamData* s = streaming();
    EXPECT_EQ(ask(0x1050, "Intro:10"), "ACK");
    kxtest::logCapture log;
    // Twelve bytes arrive for the ten announced: the first message brings six, the second fills
    // the remaining four with 789A, and B and C are dropped.
    encoderSends(quilFrame(0x1051, "123456") + quilFrame(0x1051, "789ABC"));
    settle();
    EXPECT_TRUE(log.waitForLine('W', prefix("1") + " Received too many bytes during special file "
                                                   "transfer for intro. Data will be truncated"));
    EXPECT_TRUE(log.waitForLine('I', prefix("1") + " intro file transfer complete."));
    const std::string ten = "123456789A";
    EXPECT_EQ(file(s->getIntroFile()), std::vector<unsigned char>(ten.begin(), ten.end()));
    std::vector<unsigned char> messages;
    s->getIntroFile().getKx2Data(messages);
    // The two upload messages come back as one message of ten bytes, so the file is framed anew
    // and does not keep the boundaries of the upload.
    EXPECT_EQ(std::string(messages.begin(), messages.end()), quilFrame(0x7000, ten));

    EXPECT_EQ(ask(0x1050, "backup:3"), "ACK");
    encoderSends(quilFrame(0x1051, "BCK"));
    settle();
    EXPECT_EQ(file(s->getBackupFile()), std::vector<unsigned char>({'B', 'C', 'K'}));
    EXPECT_TRUE(received.empty()) << "upload bytes are not answered";

    // A size of 0 clears the file right away, with no upload message needed.
    EXPECT_EQ(ask(0x1050, "INTRO:0"), "ACK");
    EXPECT_TRUE(log.waitForLine('I', prefix("1") + " Clearing intro file."));
    EXPECT_TRUE(file(s->getIntroFile()).empty());
}

// A start message with a missing size or an unknown name is refused before it touches the transfer
// under way. The backup file has two of its four bytes at that point, and "cd" still completes it.
TEST_F(quil2SourceStream, badUploadStartsAreRefusedAndAnOpenTransferGoesOn) {
    configure({"maxspecialfilesize=100"});
    streamData* s = streaming();
    kxtest::logCapture log;
    EXPECT_EQ(ask(0x1050, "backup:4"), "ACK");
    encoderSends(quilFrame(0x1051, "ab"));
    EXPECT_EQ(ask(0x1050, "intro"), "NAK:Parse Error");
    EXPECT_TRUE(log.waitForLine('E', prefix("1") + " Bad quil packet 4176. Parse error."));
    EXPECT_EQ(ask(0x1050, "logo:5"), "NAK:Type Error");
    EXPECT_TRUE(log.waitForLine(
        'E', prefix("1") + " Bad quil packet 4176 Special file type (logo) is not supported"));
    encoderSends(quilFrame(0x1051, "cd"));
    settle();
    EXPECT_EQ(file(s->getBackupFile()), std::vector<unsigned char>({'a', 'b', 'c', 'd'}));

    // The limit is set to 100, so 101 is too large, and -1 is read as 4294967295 and fails the
    // same check.
    EXPECT_EQ(ask(0x1050, "intro:101"), "NAK:Size Error");
    EXPECT_EQ(ask(0x1050, "intro:-1"), "NAK:Size Error");
    EXPECT_TRUE(log.waitForLine('E', prefix("1") + " Bad special file size 4294967295. Parse "
                                                   "error."));
    encoderSends(quilFrame(0x1051, "ignored"));
    settle();
    EXPECT_TRUE(file(s->getIntroFile()).empty()) << "no transfer is open after a size refusal";
}

// Uploads need a 2.1 login. After the refusal no transfer is open, so the upload bytes that follow
// must leave the intro file empty.
TEST_F(quil2SourceStream, a20SourceMayNotUpload) {
    streamData* s = streaming(false);
    EXPECT_EQ(ask(0x1050, "intro:3"), "NAK:Version Error");
    encoderSends(quilFrame(0x1051, "abc"));
    settle();
    EXPECT_TRUE(file(s->getIntroFile()).empty());
}

TEST_F(quil2SourceStream, leavingGivesTheStreamUpAndAKillEndsTheSource) {
    streamData* s = streaming();
    encoderSends(quilFrame(0x7000, "x"));
    settle();
    // Closing the encoder's end makes the next step throw. The stream is given up only when the
    // source object is destroyed, which is why reset() comes before the check that no source is
    // connected.
    kxtest::closeIfOpen(pair.client);
    const kxtest::stepOutcome_t outcome = settle();
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix("1") + " Remote socket closed while waiting for data");
    source.reset();
    EXPECT_FALSE(streamData::isSourceConnected(s));

    kxtest::connectedPair next;
    std::swap(pair.client, next.client);
    std::swap(pair.server, next.server);
    received.clear();
    loggedIn21(1);
    EXPECT_EQ(ask(0x1004, ""), "ACK:Data transfer mode") << "a new source takes the stream over";
    // The kill does not reach into the source; the source notices it on its next step and reports
    // that it is done.
    streamData::killStreamByID(1);
    EXPECT_TRUE(kxtest::stepOnce(*source).done);
}

} // namespace
