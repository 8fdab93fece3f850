// The v1 source over loopback sockets, stepped on the test thread: the login answers, the
// header lines and their refusals, the stream it creates and the audio it writes, and how it
// ends.
#include "protocols/v1/protocol_larkspanSource.h"

#include "config/config.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The exact answer to a correct password: the accepting line, one capability line and the empty
// line that ends it. The tests compare it byte for byte, so a change to the server's answer has to
// be made here too.
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";

// The tests play the encoder on pair.client while the source under test owns the other end and
// runs only when a test steps it. open() has to come first, since it fills source, port and
// prefix; loggedIn() builds on it and leaves the source past its header or ended. Streams and
// configuration are process-wide, so both are reset around each test.
class v1SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        kxtest::loadConfigLines({"password=sourcepass", "adminpassword=adminpass"});
    }
    void TearDown() override {
        // The source goes first, while its stream and the configuration it was built under still
        // exist; then the streams are killed and the options cleared for the next test.
        source.reset();
        streamData::killAllStreams();
        globalConfig.clearAll();
    }

    // Builds the source on the server end of the pair, as if the password line had already been
    // read from the socket. The port is the client's real one, because the source puts it into the
    // prefix of its messages and the tests compare those in full.
    protocol_larkspanSource& open(const std::string& passwordLine) {
        kxtest::makeNonBlocking(pair.server);
        port = kxtest::boundPortOf(pair.client);
        prefix = "[SRC 127.0.0.1:" + std::to_string(port) + " sid=1]";
        source = std::make_unique<protocol_larkspanSource>(pair.server, "localhost", "127.0.0.1",
                                                           port, passwordLine);
        // The source owns the descriptor from here on; clearing it keeps the pair from referring
        // to it as well.
        pair.server = -1;
        return *source;
    }

    // Expects the whole text to be taken by a single send. An ASSERT in a helper leaves only the
    // helper, so the calling test goes on after a failure. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test program.
    void encoderSends(const std::string& text) {
        ASSERT_EQ(send(pair.client, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    // Logs in with the right password and sends the header; the answer is checked. Steps
    // until stream 1 has its source or the source ended.
    kxtest::stepOutcome_t loggedIn(const std::string& header) {
        // Fixed password: a test that loads its own configuration before calling this must keep
        // password=sourcepass and give stream 1 no password of its own.
        open("sourcepass");
        kxtest::drive(*source, 3, 5);
        EXPECT_EQ(kxtest::readAvailable(pair.client, 20), ok2);
        // Sent only after the login answer has been read, so the answer can be checked alone.
        encoderSends(header);
        return kxtest::driveUntil(*source, streamOneFed, 400, 5);
    }

    // The stop condition for driveUntil, static so that it can be passed as a plain function.
    // accessStream takes a reference that streamClientLost gives back, so the state is read in
    // between; without the release each poll would leave one more listener on the stream.
    static bool streamOneFed() {
        streamData* s = streamData::accessStream(1);
        const bool fed = s && streamData::isSourceConnected(s);
        if (s) {
            streamData::streamClientLost(s);
        }
        return fed;
    }

    // Stream 1's name as listeners see it; empty when there is no stream 1.
    static std::string streamOneName() {
        streamData* s = streamData::accessStream(1);
        if (!s) {
            // A stream whose name is empty gives the same result, so a comparison with an empty
            // string shows a missing stream only where a created one would have had a name.
            return std::string();
        }
        // Copied before the reference is given back, after which the stream may no longer be
        // touched.
        const std::string name = s->streamName().hideAsString();
        streamData::streamClientLost(s);
        return name;
    }

    kxtest::connectedPair pair;
    std::unique_ptr<protocol_larkspanSource> source;
    std::string prefix;
    int port = 0;
};

// Follows one source from login to its end. The header mixes letter case and puts a space before
// one value, so the name check also covers case-blind keys and trimming.
TEST_F(v1SourceTest, answersTheRightPasswordAndCreatesStreamOne) {
    // Encoders send their contact fields empty, icy-icq and icy-aim among them.
    const auto outcome = loggedIn("ICY-Name: My Radio\r\nicy-genre:Jazz\r\nicy-irc:\r\n"
                                  "icy-parley:\r\nicy-pagerly:\r\nicy-icq:\r\nicy-aim:\r\n"
                                  "icy-br:128\r\n\r\n");
    ASSERT_FALSE(outcome.threw) << outcome.error;
    EXPECT_EQ(streamOneName(), "My Radio");
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    streamData::streamInfo info;
    s->getAllInfo(info);
    // Contact fields sent empty get placeholders, and these differ: "N/A" for two of them, "0" for
    // the third.
    EXPECT_EQ(info.irc, uniString::utf8("N/A"));
    EXPECT_EQ(info.parleyContact, uniString::utf8("N/A"));
    EXPECT_EQ(info.pagerlyContact, uniString::utf8("0"));
    EXPECT_EQ(info.genre, uniString::utf8("Jazz"));
    EXPECT_TRUE(streamData::isSourceConnected(s));

    std::string audio(100000, '\0'); // more than one receive buffer
    for (size_t i = 0; i < audio.size(); ++i) {
        // Gives neighbouring bytes different values, so lost or swapped bytes show in the
        // comparison. The pattern repeats every 256 bytes; the check on pos covers a loss of whole
        // repeats.
        audio[i] = static_cast<char>(i * 7);
    }
    // Nothing reads while this runs on the test thread, so the amount has to fit into the socket
    // buffers.
    encoderSends(audio);
    // The pass limit lets a source that stalls fail at the check on pos instead of hanging the
    // test.
    for (int i = 0; i < 200 && s->getKx1RingBuffer().pos < audio.size(); ++i) {
        kxtest::drive(*source, 1, 5);
    }
    const streamData::ringBuffer_t ring = s->getKx1RingBuffer();
    ASSERT_EQ(ring.pos, audio.size());
    // Comparing from the start of the ring works because the stream is new and its position equals
    // the bytes sent, so nothing has wrapped yet.
    EXPECT_EQ(std::string(ring.data, ring.data + audio.size()), audio);

    source.reset(); // the listener's reference keeps the stream
    EXPECT_FALSE(streamData::isSourceConnected(s));
    EXPECT_FALSE(s->isDead()) << "the stream stays without autodumpusers";
    streamData::streamClientLost(s);
}

// One refused login: the configuration in force, the line the encoder sends, and the log text that
// follows the prefix, leading space included. Rows that leave out the level get 'E'.
struct refusedLogin_t {
    std::vector<std::string> config;
    std::string passwordLine;
    std::string logLine;
    char level = 'E'; // libshout's probe is no error
};

// The row as a test name shows it.
void PrintTo(const refusedLogin_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << "password line [" << p.passwordLine << "]";
}

class v1SourceRefusedLogin : public v1SourceTest,
                             public ::testing::WithParamInterface<refusedLogin_t> {};

// A refused password is a normal end: the source reports done and does not throw. The encoder gets
// the answer, the connection closes and no stream appears.
TEST_P(v1SourceRefusedLogin, answersInvalidPasswordAndCloses) {
    // Replaces what SetUp loaded; the row without a source password depends on that.
    kxtest::loadConfigLines(GetParam().config);
    kxtest::logCapture log;
    open(GetParam().passwordLine);
    const auto outcome = kxtest::drive(*source);
    ASSERT_TRUE(outcome.done) << outcome.error;
    source.reset();
    EXPECT_EQ(kxtest::readAvailable(pair.client), "invalid password\r\n");
    EXPECT_TRUE(kxtest::peerClosed(pair.client));
    EXPECT_TRUE(log.waitForLine(GetParam().level, prefix + GetParam().logLine));
    EXPECT_EQ(streamOneName(), "");
}

// The third row shows that a stream's own password takes the place of the general one, which is
// then refused for that stream. The probe gets the same answer as a wrong password but is logged
// at information level.
INSTANTIATE_TEST_SUITE_P(
    table, v1SourceRefusedLogin,
    ::testing::Values(refusedLogin_t{{"password=sourcepass", "adminpassword=a"},
                                     "wrong",
                                     " connection denied. Bad password."},
                      refusedLogin_t{{"password=sourcepass", "adminpassword=a"},
                                     "adminpass",
                                     " connection denied. Bad password."},
                      refusedLogin_t{{"password=sourcepass", "adminpassword=a", "streamid_1=1",
                                      "streampassword_1=own"},
                                     "sourcepass",
                                     " connection denied. Bad password."},
                      refusedLogin_t{{"password=sourcepass", "adminpassword=a"},
                                     "!POKE",
                                     " Protocol probe (\"!POKE\", as libshout sends before its "
                                     "login) answered as a wrong password",
                                     'I'},
                      refusedLogin_t{{"adminpassword=a"},
                                     "",
                                     " connection denied. No source password is configured."}));

// The accepting side of the table's third row: same configuration, but the stream's own password
// is sent.
TEST_F(v1SourceTest, acceptsTheStreamsOwnPassword) {
    kxtest::loadConfigLines(
        {"password=sourcepass", "adminpassword=a", "streamid_1=1", "streampassword_1=own"});
    open("own");
    kxtest::drive(*source, 3, 5);
    EXPECT_EQ(kxtest::readAvailable(pair.client, 20), ok2);
}

struct badIcyHeader_t {
    std::string header;
    std::string error;
};

// The row as a test name shows it.
void PrintTo(const badIcyHeader_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.error;
}

class v1SourceBadHeader : public v1SourceTest,
                          public ::testing::WithParamInterface<badIcyHeader_t> {};

// The login succeeds here, so the refusal comes from the header. Unlike a refused password it ends
// in an exception, whose text starts with the source's prefix.
TEST_P(v1SourceBadHeader, endsTheConnectionWithoutAStream) {
    kxtest::logCapture log;
    const auto outcome = loggedIn(GetParam().header);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + GetParam().error);
    // The network thread logs the failure; the source itself does not log it a second time.
    log.stop();
    // The exception text already carries the prefix, so a line logged by the source itself would
    // show it twice; that doubled form is what must not occur.
    EXPECT_EQ(log.count('E', prefix + " " + prefix + GetParam().error), 0u);
    EXPECT_EQ(streamOneName(), "");
}

// A line without a colon, a line with nothing before the colon, and a line of 9 + 2100 characters
// before its line end. No row has the closing empty line, so each refusal happens at the line
// itself and not at the end of the header.
INSTANTIATE_TEST_SUITE_P(
    table, v1SourceBadHeader,
    ::testing::Values(badIcyHeader_t{"garbage\r\n",
                                     " connection rejected. Bad icy header string [garbage]"},
                      badIcyHeader_t{":x\r\n", " connection rejected. Bad icy header string [:x]"},
                      badIcyHeader_t{"icy-name:" + std::string(2100, 'n') + "\r\n",
                                     " protocol header line is too large"}));

// A field sent without a value, as encoders send the fields they were not given: the source is
// let in and the field is empty (the contact fields get their placeholder).
struct emptyIcyValue_t {
    std::string header;
    std::string name;
    std::string genre;
    std::string url;
    std::string irc;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside the type;
// without it a failing row would print as raw bytes.
void PrintTo(const emptyIcyValue_t& p, std::ostream* out) {
    *out << "header [" << p.header << "]";
}

class v1SourceEmptyValue : public v1SourceTest,
                           public ::testing::WithParamInterface<emptyIcyValue_t> {};

TEST_P(v1SourceEmptyValue, isStoredAsAnEmptyValue) {
    const auto outcome = loggedIn(GetParam().header);
    ASSERT_FALSE(outcome.threw) << outcome.error;
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    streamData::streamInfo info;
    s->getAllInfo(info);
    // The details were copied into info, so the reference can go before the checks.
    streamData::streamClientLost(s);
    EXPECT_EQ(info.name.hideAsString(), GetParam().name);
    EXPECT_EQ(info.genre.hideAsString(), GetParam().genre);
    EXPECT_EQ(info.url.hideAsString(), GetParam().url);
    EXPECT_EQ(info.irc.hideAsString(), GetParam().irc);
}

// The first row ends its lines with a bare line feed. Rows that send no icy-irc expect an empty
// field, so the placeholder belongs to a field that was sent empty, not to one left out. Blanks
// and tabs alone count as empty, and in the last row the later empty genre replaces "Jazz".
INSTANTIATE_TEST_SUITE_P(
    table, v1SourceEmptyValue,
    ::testing::Values(
        // What a libshout encoder with no genre, name or contacts sends, line ends and all.
        emptyIcyValue_t{"icy-name:\nicy-url:http://www.icecast.org/\nicy-irc:\nicy-aim:\n"
                        "icy-icq:\nicy-pub:0\nicy-genre:\nicy-br:0\n\n",
                        "", "", "http://www.icecast.org/", "N/A"},
        emptyIcyValue_t{"icy-name:a\r\nicy-genre:\r\n\r\n", "a", "", "", ""},
        emptyIcyValue_t{"icy-genre: \t \r\nicy-name:Radio\r\n\r\n", "Radio", "", "", ""},
        emptyIcyValue_t{"icy-name:Radio\r\nicy-url:\r\nicy-description:\r\nicy-br:\r\n\r\n",
                        "Radio", "", "", ""},
        emptyIcyValue_t{"icy-genre:Jazz\r\nicy-genre:\r\nicy-name:R\r\n\r\n", "R", "", "", ""}));

// A close before the header is complete is an error and throws, unlike a close once audio is
// flowing. The half line has no line end, so it must not be taken as a field.
TEST_F(v1SourceTest, reportsAnEncoderThatClosesMidHeader) {
    open("sourcepass");
    kxtest::drive(*source, 3, 5);
    EXPECT_EQ(kxtest::readAvailable(pair.client, 20), ok2);
    encoderSends("icy-name:half");
    kxtest::closeIfOpen(pair.client);
    const auto outcome = kxtest::drive(*source);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Remote socket closed while waiting for data");
}

// Test audio in which a shift shows. The i / 251 term breaks the 256-byte repeat of i * seed: with
// seed 7, byte 0 is 0 and byte 256 is 1792 + 1, which is 1 in its low eight bits.
std::string audioPattern(size_t n, unsigned seed) {
    std::string audio(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        audio[i] = static_cast<char>(i * seed + i / 251);
    }
    return audio;
}

// Encoders send their first audio right behind the empty line; those bytes arrive in the same
// read as the header and must reach the stream, first and in order.
TEST_F(v1SourceTest, audioThatCameWithTheHeaderReachesTheStreamFirst) {
    const std::string first = audioPattern(5000, 7);
    ASSERT_FALSE(loggedIn("icy-name:x\r\n\r\n" + first).threw);
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    // Another seed than the first block's, so the two blocks cannot be mistaken for each other in
    // the joined comparison.
    const std::string more = audioPattern(3000, 11);
    encoderSends(more);
    for (int i = 0; i < 100 && s->getKx1RingBuffer().pos < first.size() + more.size(); ++i) {
        kxtest::drive(*source, 1, 5);
    }
    const streamData::ringBuffer_t ring = s->getKx1RingBuffer();
    ASSERT_EQ(ring.pos, first.size() + more.size());
    EXPECT_EQ(std::string(ring.data, ring.data + ring.pos), first + more);
    streamData::streamClientLost(s);
}

// A source sending faster than real time gets a bounded share of one pass, then gives its
// network thread back (waiting on its socket, which is readable: the next pass comes at once).
TEST_F(v1SourceTest, takesABoundedAmountOfAudioPerPass) {
    ASSERT_FALSE(loggedIn("icy-name:x\r\n\r\n").threw);
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> allSent{false};
    // Sent from a second thread because 600000 bytes may not fit into the socket buffers: the send
    // can block until the source, stepped on this thread, has read enough.
    std::thread sender([this, &allSent] {
        encoderSends(audioPattern(600000, 3));
        allSent = true;
    });
    // Waits for readable audio before the first measured pass.
    kxtest::waitOn(kxtest::stepOnce(*source).last, 1000);
    unsigned long before = s->getKx1RingBuffer().pos;
    for (int pass = 0; pass < 5; ++pass) {
        const kxtest::stepOutcome_t outcome = kxtest::stepOnce(*source);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        const unsigned long now = s->getKx1RingBuffer().pos;
        EXPECT_LE(now - before, protocol_larkspanSource::maxAudioPerSlice);
        // The pass hands back just its one socket to wait on and does not ask to be run again at
        // once, which is what lets other connections on the thread have their turn.
        EXPECT_EQ(outcome.last.readSet.size(), 1u);
        EXPECT_FALSE(outcome.last.runAgain);
        before = now;
        kxtest::waitOn(outcome.last, 1000);
    }
    // Keeps draining the socket so that the sender's send can return; join() would wait for it
    // otherwise.
    for (int pass = 0; pass < 2000 && !allSent; ++pass) {
        kxtest::waitOn(kxtest::stepOnce(*source).last, 5);
    }
    sender.join();
    streamData::streamClientLost(s);
}

// Together with the next test this fixes the boundary: 99 lines plus the closing empty line pass,
// 100 do not. Repeating one key does not save any of the allowance.
TEST_F(v1SourceTest, countsEveryHeaderLineAgainstTheLimit) {
    std::string header;
    for (int i = 0; i < 99; ++i) {
        header += "icy-name:v\r\n";
    }
    EXPECT_FALSE(loggedIn(header + "\r\n").threw);
}

TEST_F(v1SourceTest, refusesTheHundredthLineOfARepeatedKey) {
    std::string header;
    for (int i = 0; i < 100; ++i) {
        header += "icy-name:v\r\n";
    }
    const auto outcome = loggedIn(header + "\r\n");
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Max icy header lines exceeded");
}

// The same refusal with 100 different keys, icy-0 to icy-99, so lines with keys of no known
// meaning count too.
TEST_F(v1SourceTest, refusesTheLineAfterTheHundredthKey) {
    std::string header;
    for (int i = 0; i < 100; ++i) {
        header += "icy-" + std::to_string(i) + ":v\r\n";
    }
    const auto outcome = loggedIn(header + "\r\n");
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Max icy header lines exceeded");
}

// The header here lacks its closing empty line; the test appends it.
struct format_t {
    std::string titleFormat;
    std::string header;
    std::string name;
};

// The row as a test name shows it.
void PrintTo(const format_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << "titleformat " << p.titleFormat;
}

class v1SourceTitleFormat : public v1SourceTest, public ::testing::WithParamInterface<format_t> {};

TEST_P(v1SourceTitleFormat, namesTheStream) {
    kxtest::loadConfigLines(
        {"password=sourcepass", "adminpassword=a", "titleformat=" + GetParam().titleFormat});
    ASSERT_FALSE(loggedIn(GetParam().header + "\r\n").threw);
    EXPECT_EQ(streamOneName(), GetParam().name);
}

// "%s" stands for the icy-name value. A format without it replaces the encoder's name outright,
// and with no icy-name sent it becomes nothing, leaving "Radio " with its trailing blank.
INSTANTIATE_TEST_SUITE_P(table, v1SourceTitleFormat,
                         ::testing::Values(format_t{"%s (relayed)", "icy-name:Jazz\r\n",
                                                    "Jazz (relayed)"},
                                           format_t{"Jazz FM", "icy-name:Rock\r\n", "Jazz FM"},
                                           format_t{"Radio %s", "icy-genre:x\r\n", "Radio "}));

// The second encoder still gets the accepting answer to its password; the conflict comes up only
// when its header is complete and the stream is to be created. The first source keeps the stream
// and its name.
TEST_F(v1SourceTest, refusesASecondSourceAfterItsHeader) {
    ASSERT_FALSE(loggedIn("icy-name:first\r\n\r\n").threw);
    kxtest::connectedPair other;
    kxtest::makeNonBlocking(other.server);
    // Built by hand because the fixture holds one source. 4242 is not the socket's real port; it
    // appears only in the expected message.
    protocol_larkspanSource second(other.server, "localhost", "127.0.0.1", 4242, "sourcepass");
    other.server = -1;
    kxtest::drive(second, 3, 5);
    EXPECT_EQ(kxtest::readAvailable(other.client, 20), ok2);
    // 19 is the length of the text: 15 characters and two line ends of two bytes.
    send(other.client, "icy-name:second\r\n\r\n", 19, MSG_NOSIGNAL);
    const auto outcome = kxtest::drive(second, 20, 5);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, "[SRC 127.0.0.1:4242 sid=1] Could not create stream, a source is "
                             "probably already connected.");
    EXPECT_EQ(streamOneName(), "first");
}

// The password alone is accepted, as loggedIn() checks; the missing streamid_1 entry matters only
// once the header has been read.
TEST_F(v1SourceTest, refusesAnUnconfiguredStreamWhenConfigurationsAreRequired) {
    kxtest::loadConfigLines({"password=sourcepass", "adminpassword=a", "requirestreamconfigs=1"});
    const auto outcome = loggedIn("icy-name:x\r\n\r\n");
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Source rejected. Stream 1 must be defined in config file");
}

// Without the autodumpsourcetime option the limit is 30 seconds: at 29 the source stays, at 30 it
// throws. The step at 29 brings no audio and so does not restart the count.
TEST_F(v1SourceTest, dropsASilentSourceAndTheStreamLosesIt) {
    kxtest::fakeClock clock(time(nullptr));
    ASSERT_FALSE(loggedIn("icy-name:x\r\n\r\n").threw);
    // This reference keeps the stream alive after the source is gone, so its state can still be
    // asked for.
    streamData* listener = streamData::accessStream(1);
    clock.advance(29);
    EXPECT_FALSE(kxtest::stepOnce(*source).threw);
    clock.advance(1);
    const auto outcome = kxtest::stepOnce(*source);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Timeout waiting for stream data");
    source.reset();
    EXPECT_FALSE(streamData::isSourceConnected(listener));
    streamData::streamClientLost(listener);
}

// A limit of one second is one second of silence, measured below the second: a 128 kbit/s
// encoder writing every 256 ms stays however the second boundaries fall between its writes.
TEST_F(v1SourceTest, aOneSecondLimitKeepsAnEncoderWritingEvery256ms) {
    kxtest::fakeClock clock;
    clock.advanceMilliseconds(900); // the writes straddle second boundaries
    globalConfig.setOption("autodumpsourcetime", "1");
    ASSERT_FALSE(loggedIn("icy-name:x\r\n\r\n").threw);
    // At 128 kbit/s, or 16000 bytes a second, 4096 bytes last 256 ms. Twelve writes cover 3072 ms,
    // so the run crosses several second boundaries.
    for (int write = 0; write < 12; ++write) {
        clock.advanceMilliseconds(256);
        encoderSends(std::string(4096, 'a'));
        const auto outcome = kxtest::stepOnce(*source);
        ASSERT_FALSE(outcome.threw) << "write " << write << ": " << outcome.error;
        // The timeout counts from the audio just read, so after each write the full limit is
        // available again.
        EXPECT_EQ(outcome.last.timeout.tv_sec, 1) << "a whole second of silence is allowed";
    }
    // With 999 ms of silence the source stays and asks to wait exactly the remainder, 1000
    // microseconds; one millisecond more reaches the limit and ends it.
    clock.advanceMilliseconds(999);
    const auto waiting = kxtest::stepOnce(*source);
    ASSERT_FALSE(waiting.threw) << waiting.error;
    EXPECT_EQ(waiting.last.timeout.tv_sec, 0);
    EXPECT_EQ(waiting.last.timeout.tv_usec, 1000) << "the millisecond left";
    clock.advanceMilliseconds(1);
    const auto outcome = kxtest::stepOnce(*source);
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Timeout waiting for stream data");
}

// An encoder that closes its connection ends its stream: logged at information level, no error.
TEST_F(v1SourceTest, reportsAnEncoderThatLeavesDuringAudio) {
    ASSERT_FALSE(loggedIn("icy-name:x\r\n\r\n").threw);
    kxtest::logCapture log;
    kxtest::closeIfOpen(pair.client);
    const auto outcome = kxtest::drive(*source);
    EXPECT_FALSE(outcome.threw) << outcome.error;
    EXPECT_TRUE(outcome.done);
    EXPECT_TRUE(
        log.waitForLine('I', prefix + " Source disconnected: the encoder closed the connection"));
}

// The encoder sends nothing and stays connected, so the source has to notice the kill by itself,
// on its very next step.
TEST_F(v1SourceTest, endsWhenItsStreamIsKilled) {
    ASSERT_FALSE(loggedIn("icy-name:x\r\n\r\n").threw);
    streamData::killStreamByID(1);
    EXPECT_TRUE(kxtest::stepOnce(*source).done);
}

} // namespace
