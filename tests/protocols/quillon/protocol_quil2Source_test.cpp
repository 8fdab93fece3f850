// The Quillon 2 source over loopback sockets, stepped on the test thread: the cipher exchange
// and both logins with every refusal, the message reader (frame limits, stray bytes, a peer that
// goes silent or leaves mid-message) and the reply frames.
#include "quil2SourceFixture.h"

#include "support/fakeClock.h"
#include "support/logCapture.h"

#include <ostream>

namespace {

using kxtest::quilTextFrame;

// Adds nothing to the shared fixture; it gives the tests that need no table their own suite name.
// The two parameterised classes further down derive from the same base.
class quil2SourceLogin : public kxtest::quil2SourceTest {};

// The login tests build their good passwords with the test's own encipherment, so that helper is
// checked against known answers first. If it were wrong, the failures below would look like faults
// of the source.
TEST_F(quil2SourceLogin, publishedVectorChecksTheTestEncipherment) {
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t block[2] = {0x41424344, 0x45464748};
    kxtest::xteaEncipher(block, key, 32);
    EXPECT_EQ(block[0], 0x497df3d0u);
    EXPECT_EQ(block[1], 0x72612cb5u);
    // Eight characters fill one 64-bit block, which comes out as sixteen lower-case hexadecimal
    // digits, two for a byte.
    EXPECT_EQ(kxtest::encipherPassword("hackme12", "quodle"), "9f0e8d928bdf8727");
}

// The login is the first message here, with no key exchange before it, and it carries the password
// as it is typed. The last argument of open marks the encoder as a 2.0 one.
TEST_F(quil2SourceLogin, a20EncoderLogsInWithItsClearPassword) {
    kxtest::logCapture log;
    open(quilTextFrame(0x1001, "2:1:dj:sourcepass"), true);
    const kxtest::quilMessage_t answer = reply();
    EXPECT_EQ(answer.type, 0x1001);
    // The length is given because the text holds a zero byte at its end: 11 characters and the
    // zero make 12. Without it the string would stop at the zero and the check would miss the last
    // byte.
    EXPECT_EQ(answer.payload, std::string("ACK:2:Allow\0", 12)) << "the text and one zero byte";
    EXPECT_EQ(answer.flags, 0);
    EXPECT_TRUE(log.waitForLine('I', prefix() + " Quillon source connection."));
    EXPECT_TRUE(log.waitForLine('I', prefix() + " password accepted. Stream id is 1"));
    // From now on the prefix names the stream.
    EXPECT_EQ(ask(0x1234, ""), "NAK:Sequence Error");
    // The log writes the message type in decimal: 0x1234 is 4660.
    EXPECT_TRUE(log.waitForLine('E', prefix("1") + " Unknown or out of sequence packet 4660"));
}

// The 2.1 login takes two messages: 0x1009 fetches the key, then 0x1001 brings the password
// enciphered with that key. The order matters, since the encoder learns the key from the first
// answer.
TEST_F(quil2SourceLogin, a21EncoderGetsTheKeyAndLogsInEnciphered) {
    kxtest::logCapture log;
    open(quilTextFrame(0x1009, "2.1"), false);
    EXPECT_EQ(reply().text(), "ACK:quodle");
    EXPECT_TRUE(log.waitForLine('I', prefix() + " Larkspan 2 source connection."));
    EXPECT_EQ(ask(0x1001, "2.1:4:dj:" + kxtest::encipherPassword("sourcepass", "quodle")),
              "ACK:2.1:Allow");
    EXPECT_TRUE(log.waitForLine('I', prefix() + " password accepted. Stream id is 4"));
    // Goes through the captured lines to see that the clear password, which the source must work
    // out or compare somewhere, does not reach the log.
    for (const kxtest::logLine_t& line : log.lines()) {
        EXPECT_EQ(line.text.find("sourcepass"), std::string::npos) << line.text;
    }
}

// The key has 19 characters, more than the 16 bytes of an XTEA key and no multiple of a block. It
// must come back just as configured, neither cut nor filled up, because the encoder enciphers with
// the text it was sent.
TEST_F(quil2SourceLogin, theCipherAnswerCarriesTheConfiguredKeyUnpadded) {
    configure({"quilcipherkey=0123456789abcdefXYZ"});
    open(quilTextFrame(0x1009, "2.1"), false);
    EXPECT_EQ(reply().text(), "ACK:0123456789abcdefXYZ");
    EXPECT_EQ(
        ask(0x1001, "2.1:1:dj:" + kxtest::encipherPassword("sourcepass", "0123456789abcdefXYZ")),
        "ACK:2.1:Allow");
}

// The 0x1009 message carries a version and no stream id, so the source cannot know yet that stream
// 1 has a key of its own. It answers with the general one.
TEST_F(quil2SourceLogin, theStreamsOwnKeyDoesNotApplyBeforeTheLoginNamesTheStream) {
    configure({"streamid_1=1", "streamquilcipherkey_1=ownkey"});
    open(quilTextFrame(0x1009, "2.1"), false);
    EXPECT_EQ(reply().text(), "ACK:quodle");
}

// The reply is far longer than the usual few bytes. Its frame is 4000 key characters, 4 for
// "ACK:", 1 zero byte and 7 of framing, 4012 in all, and nothing may follow it.
TEST_F(quil2SourceLogin, aLongReplyIsSentAsExactlyItsFrame) {
    const std::string longKey(4000, 'k');
    configure({"quilcipherkey=" + longKey});
    open(quilTextFrame(0x1009, "2.1"), false);
    const kxtest::quilMessage_t answer = reply();
    EXPECT_EQ(answer.payload, "ACK:" + longKey + std::string(1, '\0'));
    EXPECT_EQ(answer.frame.size(), 4000u + 4 + 1 + 7);
    EXPECT_TRUE(received.empty()) << received.size() << " bytes beyond the frame";
}

// A wrong version in the cipher request is answered with a NAK but does not end the connection.
// The login that follows, enciphered with the general key, is still accepted.
TEST_F(quil2SourceLogin, aBadCipherVersionIsRefusedButTheLoginMayFollow) {
    kxtest::logCapture log;
    open(quilTextFrame(0x1009, "2.0"), false);
    EXPECT_EQ(reply().text(), "NAK:Version Error");
    EXPECT_TRUE(log.waitForLine('E', prefix() + " Cipher request has bad version (2.0)"));
    EXPECT_EQ(ask(0x1001, "2.1:1:dj:" + kxtest::encipherPassword("sourcepass", "quodle")),
              "ACK:2.1:Allow");
}

// After the cipher answer the source waits for 0x1001 and nothing else. Another type gets a NAK
// that names version 2.1, and the source then finishes by itself, without an exception.
TEST_F(quil2SourceLogin, anotherMessageInPlaceOfTheLoginIsASequenceError) {
    open(quilTextFrame(0x1009, "2.1"), false);
    // Takes the cipher answer out of the way, so that the next comparison is made with the reply
    // to 0x1002.
    reply();
    EXPECT_EQ(ask(0x1002, "128:128"), "NAK:2.1:Sequence Error");
    EXPECT_TRUE(settle().done);
}

// One refused login: the settings, what the encoder sends, and the answer and log line that must
// come back.
struct refusal_t {
    std::vector<std::string> config;
    // A text that starts with "type:" is sent as message 0x1002 without that prefix; any other
    // text is the payload of a 0x1001 login.
    std::string login;
    bool quillon20;
    std::string answer;
    std::string logLine; // after the prefix
};

// GoogleTest finds this function through the namespace of the row type and uses it to name the row
// in a failure. Without it the row would be printed as raw bytes.
void PrintTo(const refusal_t& row, std::ostream* out) {
    *out << "[" << row.login << "] " << row.answer;
}

class quil2SourceRefusal : public kxtest::quil2SourceTest,
                           public ::testing::WithParamInterface<refusal_t> {};

// The settings must be in place before open, and so must the log capture, or the refusal could be
// logged before anything listens for it.
TEST_P(quil2SourceRefusal, answersWithTheNAKAndCloses) {
    const refusal_t& row = GetParam();
    configure(row.config);
    kxtest::logCapture log;
    // Searching backwards from position 0 is a test for a prefix. For "type:128:128" the type
    // becomes 0x1002 and the payload "128:128".
    const uint16_t type = row.login.rfind("type:", 0) == 0 ? 0x1002 : 0x1001;
    const std::string text = type == 0x1002 ? row.login.substr(5) : row.login;
    open(quilTextFrame(type, text), row.quillon20);
    const kxtest::quilMessage_t answer = reply();
    EXPECT_EQ(answer.text(), row.answer);
    // The NAK carries the type of the message it refuses, also when that type was the wrong one.
    EXPECT_EQ(answer.type, type);
    EXPECT_TRUE(settle().done) << "closed after the NAK";
    EXPECT_TRUE(log.waitForLine('E', prefix() + row.logLine));
    // The source is destroyed before the client's end is looked at, so the close is checked once
    // nothing of the source is left to hold the socket.
    source.reset();
    EXPECT_TRUE(kxtest::peerClosed(pair.client));
}

// The rows show that the admin password does not open a source, that a stream's own password
// replaces the general one, and that an empty configured password refuses even an empty login.
// Then come a 2.1 login on a 2.0 connection, a missing field at each position, and a wrong type.
// The last row has a carriage return and a line feed in the user name; each is logged as a
// question mark, so a peer cannot start a log line of its own. In the logs 4097 is 0x1001 and 4098
// is 0x1002.
INSTANTIATE_TEST_SUITE_P(
    table, quil2SourceRefusal,
    ::testing::Values(
        refusal_t{{},
                  "2:1:dj:wrong",
                  true,
                  "NAK:2:Deny",
                  " connection denied for user (dj) on stream 1. Bad password."},
        refusal_t{{},
                  "2:1:dj:adminpass",
                  true,
                  "NAK:2:Deny",
                  " connection denied for user (dj) on stream 1. Bad password."},
        refusal_t{{"streamid_1=1", "streampassword_1=own"},
                  "2:1:dj:sourcepass",
                  true,
                  "NAK:2:Deny",
                  " connection denied for user (dj) on stream 1. Bad password."},
        refusal_t{{"password=", "adminpassword=a"},
                  "2:1:dj:",
                  true,
                  "NAK:2:Deny",
                  " connection denied for user (dj) on stream 1. No source password is "
                  "configured."},
        refusal_t{{},
                  "2.1:1:dj:sourcepass",
                  true,
                  "NAK:2:Version Error",
                  " Quil version of type 2.1 is not accepted. Expecting 2"},
        refusal_t{
            {}, "no colon", true, "NAK:2:Parse Error", " Bad quil packet 4097. No version field."},
        refusal_t{{}, "2:1", true, "NAK:2:Parse Error", " Bad quil packet 4097. No SID field."},
        refusal_t{{}, "2:1:dj", true, "NAK:2:Parse Error", " Bad quil packet 4097. No UID field."},
        refusal_t{{},
                  "type:128:128",
                  true,
                  "NAK:2:Sequence Error",
                  " Out of sequence quil packet. Got 4098 but expected 4097"},
        refusal_t{{},
                  "2:1:d\r\nj:wrong",
                  true,
                  "NAK:2:Deny",
                  " connection denied for user (d??j) on stream 1. Bad password."}));

// Two logins, one for a stream with a password of its own and one for a stream without. The fields
// are read leniently: spaces around the version and a letter after the stream number do not spoil
// the login.
TEST_F(quil2SourceLogin, theStreamPasswordWinsAndTheGlobalOneStandsInWhenItIsEmpty) {
    configure({"streamid_2=2", "streampassword_2=own"});
    open(quilTextFrame(0x1001, " 2 :2:dj:own"), true);
    EXPECT_EQ(reply().text(), "ACK:2:Allow");
    // The first source must be gone before its sockets are swapped for a fresh pair, since it
    // still works on the old server end. The second open then starts on a connection without
    // history.
    source.reset();
    kxtest::connectedPair other;
    std::swap(pair.client, other.client);
    std::swap(pair.server, other.server);
    open(quilTextFrame(0x1001, "2:7x:dj:sourcepass"), true);
    EXPECT_EQ(reply().text(), "ACK:2:Allow") << "stream 7 has no password of its own";
}

// The first three colons separate version, stream and user; what follows is the password whole.
// Here "2:1:dj:a:b:c" gives "a:b:c", where splitting at each colon would leave just "a".
TEST_F(quil2SourceLogin, aPasswordMayHoldColons) {
    configure({"password=a:b:c"});
    open(quilTextFrame(0x1001, "2:1:dj:a:b:c"), true);
    EXPECT_EQ(reply().text(), "ACK:2:Allow");
}

// --- the message reader ---

TEST_F(quil2SourceLogin, aFirstMessageAboveTheBufferIsRefusedAtOnce) {
    // 16378 payload bytes and 7 of framing make 16385, one byte more than 16384.
    const std::string big = kxtest::quilFrame(0x1001, std::string(16378, 'x'));
    kxtest::makeNonBlocking(pair.server);
    try {
        // The constructor is called directly because the refusal is an exception thrown from it.
        // The whole message is handed over here, so its size is known before anything is read from
        // the socket.
        protocol_quil2Source s(pair.server, "h", "127.0.0.1", 1,
                               reinterpret_cast<const unsigned char*>(big.data()), big.size(),
                               true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "protocol_quil2Source Initial data packet too large (16385)");
    }
}

// The frame has unusual values in its flags and its last byte, 0x7F and 0xEE, and is answered like
// any other. Payload and zero byte are spelled out because this helper, unlike the text one, adds
// no zero.
TEST_F(quil2SourceLogin, flagsAndTrailerBytesAreNotLookedAt) {
    loggedIn20();
    encoderSends(kxtest::quilFrame(0x1100, std::string("Name\0", 5), 0x7F, 0xEE));
    EXPECT_EQ(reply().text(), "ACK");
}

TEST_F(quil2SourceLogin, strayBytesAreDroppedInPiecesUntilOneBeginsWithTheSyncByte) {
    loggedIn20();
    // Seven stray bytes make one dropped piece; the message after them is read.
    encoderSends(std::string(7, 'g') + quilTextFrame(0x1100, "Name"));
    EXPECT_EQ(reply().text(), "ACK");
    // Three stray bytes eat into the next message's first piece, which is lost with them; reading
    // finds its footing again at the first piece that begins with the sync byte (here after
    // 3 + 12 + 6 bytes, three pieces of 7).
    const std::string lost = quilTextFrame(0x1101, "lost"); // 12 bytes
    // Traced in pieces of 7: three stray bytes with the first 4 of the lost message, its next 7,
    // then its last byte with the six stray ones. The fourth piece begins with the sync byte of
    // "Jazz".
    encoderSends(std::string(3, 'g') + lost + std::string(6, 'g') + quilTextFrame(0x1101, "Jazz"));
    const kxtest::quilMessage_t answer = reply();
    EXPECT_EQ(answer.type, 0x1101);
    EXPECT_EQ(answer.text(), "ACK");
    // Both messages are of type 0x1101, so the type alone does not tell which was answered. That
    // no second reply is waiting shows that the first message was lost.
    EXPECT_TRUE(received.empty());
}

TEST_F(quil2SourceLogin, aFrameAboveTheLimitEndsTheConnectionBeforeItsPayloadIsRead) {
    loggedIn20();
    // Lowers the payload limit from its starting value to 256, so that 257 is already too much.
    EXPECT_EQ(ask(0x1008, "256:256"), "ACK:256");
    kxtest::logCapture log;
    // Only the header and one byte: the announced length alone is refused.
    encoderSends(kxtest::quilFrame(0x7000, std::string(257, 'a')).substr(0, 7));
    const kxtest::stepOutcome_t outcome = settle();
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix("1") + " quil packet is too large");
    // The network thread logs the failure; the source does not log it a second time.
    log.stop();
    // The exception's text begins with the prefix already. Had the source logged it as well, under
    // its usual prefix, the line would hold the prefix twice, and that is the line counted here.
    EXPECT_EQ(log.count('E', prefix("1") + " " + prefix("1") + " quil packet is too large"), 0u);
}

// Both sides of the starting limit: a payload of 16376 characters and a zero is 16377 and passes,
// 16378 does not. Of the second frame 100 bytes are sent, enough for the header, so the source
// must refuse without waiting for the rest.
TEST_F(quil2SourceLogin, aFrameOfExactlyTheLimitIsAccepted) {
    loggedIn20();
    encoderSends(kxtest::quilFrame(0x1100, std::string(16376, 'n') + std::string(1, '\0')));
    EXPECT_EQ(reply().text(), "ACK");
    encoderSends(kxtest::quilFrame(0x1100, std::string(16378, 'n')).substr(0, 100));
    const kxtest::stepOutcome_t outcome = settle();
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix("1") + " quil packet is too large");
}

// The length field reads 0xFFFF, 65535. With the 7 framing bytes that is 65542, which would wrap
// to 6 in sixteen bits and look like a tiny message, so the sum must not be made in that width.
TEST_F(quil2SourceLogin, theLargestLengthFieldIsRefused) {
    loggedIn20();
    encoderSends(std::string("\x5A\x00\x70\x00\xFF\xFF\x00", 7));
    const kxtest::stepOutcome_t outcome = settle();
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix("1") + " quil packet is too large");
}

// Nine bytes are the header and three of the payload. The source knows that more is due when the
// socket closes, and reports an error instead of a normal end.
TEST_F(quil2SourceLogin, anEncoderThatLeavesMidMessageIsReported) {
    loggedIn20();
    encoderSends(quilTextFrame(0x1100, "a long name").substr(0, 9));
    kxtest::closeIfOpen(pair.client);
    const kxtest::stepOutcome_t outcome = settle();
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix("1") + " Remote socket closed while waiting for data");
}

// The encoder is on stream 2, whose own limit is 100 seconds, and the general limit is 30. Neither
// counts: the 5 seconds of stream 1 decide, so it is still there after 4 seconds and gone after 5.
TEST_F(quil2SourceLogin, aSilentEncoderIsDroppedAfterStreamOnesTimeLimit) {
    configure({"streamid_1=1", "streamautodumpsourcetime_1=5", "autodumpsourcetime=30",
               "streamid_2=2", "streamautodumpsourcetime_2=100"});
    kxtest::fakeClock clock(time(nullptr));
    loggedIn20(2);
    // Four bytes are less than a header, so the source is left waiting in the middle of a message.
    // The steps after this let it read them before the clock moves.
    encoderSends(quilTextFrame(0x1100, "half").substr(0, 4));
    settle(3);
    clock.advance(4);
    EXPECT_FALSE(settle(2).threw);
    clock.advance(1);
    const kxtest::stepOutcome_t outcome = settle(2);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix("2") + " Timeout waiting for data");
}

// Before the login is accepted the read limit counts from the accept, not from the last byte:
// a peer that trickles its login, or stray bytes, a byte a second is dropped when the limit
// since the accept is up, as the front door drops a slow head.
struct trickle_t {
    // Becomes part of the test's name, so it may hold letters, digits and underscores but no
    // spaces.
    const char* name;
    long long acceptedMsAgo; // how long the sniffer took for the first message
    // Sent one byte at a time; it must hold at least as many bytes as the loop has steps, five
    // when nothing has passed since the accept.
    std::string trickled;
};

void PrintTo(const trickle_t& row, std::ostream* out) {
    *out << row.name;
}

class quil2SourceTrickle : public kxtest::quil2SourceTest,
                           public ::testing::WithParamInterface<trickle_t> {};

TEST_P(quil2SourceTrickle, isDroppedAtTheLimitCountedFromTheAccept) {
    const trickle_t& row = GetParam();
    configure({"autodumpsourcetime=5"});
    kxtest::fakeClock clock;
    // Moves the clock first, so that the accept time handed to open lies in the past by the same
    // amount. The source then starts with part of its limit used up.
    clock.advanceMilliseconds(row.acceptedMsAgo);
    open(quilTextFrame(0x1009, "2.1"), false,
         serviceSteadyNow() - std::chrono::milliseconds(row.acceptedMsAgo));
    ASSERT_EQ(reply().text(), "ACK:quodle");
    long long elapsedMs = row.acceptedMsAgo;
    // Each round sends a byte, lets the source read it, and moves the clock. From 0 the bytes go
    // out at 0, 1000, 2000, 3000 and 4000 ms; from 3000 there are just two.
    for (size_t sent = 0; elapsedMs < 4999; ++sent) {
        ASSERT_LT(sent, row.trickled.size());
        encoderSends(row.trickled.substr(sent, 1));
        const kxtest::stepOutcome_t outcome = settle(2);
        ASSERT_FALSE(outcome.threw) << "at " << elapsedMs << " ms: " << outcome.error;
        // The last step is cut to 999 ms, so the loop stops at 4999, one millisecond short of the
        // limit, with the source still connected.
        const long long step = std::min(1000LL, 4999 - elapsedMs);
        clock.advanceMilliseconds(step);
        elapsedMs += step;
    }
    // Of the 5000 ms 4999 are gone, so no further wait is passed. The test below, which counts
    // from a fresh last byte, passes 4999 at the same call.
    expectTimeoutAfter(clock, 0);
}

// A login that would be accepted if it came whole, so the drop is due to the time and not to the
// contents. At most five bytes of it are sent, less than its 6-byte header.
const std::string trickledLogin =
    quilTextFrame(0x1001, "2.1:1:dj:" + kxtest::encipherPassword("sourcepass", "quodle"));

// The second row has 3 of its 5 seconds used before the source begins. In the third the stray
// bytes sent stay below seven, so they do not even fill one piece to be dropped.
INSTANTIATE_TEST_SUITE_P(
    beforeTheLogin, quil2SourceTrickle,
    ::testing::Values(trickle_t{"theLogin", 0, trickledLogin},
                      trickle_t{"theLoginAfterASlowFirstMessage", 3000, trickledLogin},
                      trickle_t{"strayBytes", 0, std::string(64, 'g')}),
    [](const ::testing::TestParamInfo<trickle_t>& info) { return std::string(info.param.name); });

// A login complete just before the limit is accepted; from then on the limit is the silence
// since the last byte, as for any source.
TEST_F(quil2SourceLogin, aLoginJustInTimeIsAcceptedAndConfigurationHasItsOwnSilenceLimit) {
    configure({"autodumpsourcetime=5"});
    kxtest::fakeClock clock;
    open(quilTextFrame(0x1009, "2.1"), false);
    ASSERT_EQ(reply().text(), "ACK:quodle");
    clock.advanceMilliseconds(4999);
    ASSERT_EQ(ask(0x1001, "2.1:1:dj:" + kxtest::encipherPassword("sourcepass", "quodle")),
              "ACK:2.1:Allow");
    // Each gap is just under the limit, yet together with the wait before the login they add up to
    // 19996 ms. This passes only if a login ends the count from the accept and each message starts
    // the silence anew.
    for (int message = 0; message < 3; ++message) {
        clock.advanceMilliseconds(4999);
        ASSERT_EQ(ask(0x1100, "Name"), "ACK") << message;
    }
    expectTimeoutAfter(clock, 4999, "1");
}

TEST_F(quil2SourceLogin, garbageAloneNeverHoldsTheThread) {
    loggedIn20();
    // 7142 whole pieces of 7 bytes. A number that is no multiple of 7 would let the garbage eat
    // into the message sent afterwards, which must be answered.
    encoderSends(std::string(7 * 7142, 'g'));
    // Each slice drops a bounded number of pieces and returns to its thread.
    const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*source);
    EXPECT_FALSE(outcome.threw) << outcome.error;
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(ask(0x1100, "Name"), "ACK") << "the message after the garbage is read";
}

} // namespace
