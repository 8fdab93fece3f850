// The v1 relay feeder over loopback sockets, stepped on the test thread: the stream it creates,
// exactly the audio between the metadata blocks, the titles at their positions, intervals it
// takes as none, odd blocks, and how it ends (upstream gone, silence, a local source already
// there). What every feeder shares (the stream killed, given back once, the silence limit's row)
// is the feeder shell's typed test.
#include "protocols/relay/protocol_relay_larkspan.h"

#include "config/config.h"
#include "relayFeederFixture.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/scriptedUpstream.h"
#include "support/streamPeers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using headers_t = std::map<uniString::utf8, uniString::utf8>;

// The fixture for the whole v1 feeder suite: open builds the feeder, upstreamSends plays the
// upstream on the client end, and the static helpers read the resulting stream. The outcome of the
// latest stepping stays in last, so a test can check or print it after a helper returns.
class relayV1FeederTest : public kxtest::relayFeederFixture<protocol_relay_larkspan> {
protected:
    // Only constructs the feeder; no step is run here, so a test must send or drive before it
    // looks for the stream or for a failure to create it.
    protocol_relay_larkspan& open(const headers_t& headers,
                                  const char* relayURL = "http://upstream.example:8000/live") {
        const config::streamConfig stream(1, "", "/", relayURL, 0, "", "", "", true, true);
        feeder = std::make_unique<protocol_relay_larkspan>(pair.server, stream, "upstream.example",
                                                           "127.0.0.1", 8000, "/live", headers);
        // The feeder has taken the socket, and -1 keeps the pair from naming a descriptor that is
        // no longer its own.
        pair.server = -1;
        return *feeder;
    }

    // Sends the bytes in pieces of the given sizes (cycled), stepping the feeder after each.
    void upstreamSends(const std::string& bytes, const std::vector<size_t>& pieces = {65536}) {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); ++i) {
            // The size is clipped to what is left, so the final send is exact. With pieces {1,
            // 7000, 3} and 7002 bytes the sends are 1, 7000 and 1.
            const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
            // A send that took fewer bytes would move the cuts and break the comparison with the
            // expected audio, so it must be taken whole.
            ASSERT_EQ(send(pair.client, bytes.data() + at, n, MSG_NOSIGNAL),
                      static_cast<ssize_t>(n));
            at += n;
            last = kxtest::drive(*feeder, 3, 2);
            // A fatal assertion in a helper leaves the helper alone, not the test that called it.
            // The caller therefore runs on, and its own checks have to hold up the result.
            ASSERT_FALSE(last.threw) << last.error;
        }
    }

    // Steps until the stream's kx1 ring holds at least n bytes.
    void stepUntilRingHolds(uint32_t n) {
        // The wait asserts nothing, so callers compare ringPosition() themselves afterwards. That
        // comparison also catches bytes beyond n, which would end this wait just as well.
        last = kxtest::driveUntil(
            *feeder, [&] { return ringPosition() >= n; }, 400, 5);
    }

    // Gives 0 while there is no stream, so it can serve as a wait condition before the feeder has
    // created one.
    static uint32_t ringPosition() {
        streamData* s = stream();
        return s ? s->getKx1RingBuffer().pos : 0;
    }
    // The stream must exist: unlike ringPosition, this does not look for a missing one. The
    // position counts audio bytes, without the metadata blocks between them.
    static std::string titleAt(uint32_t position) {
        return stream()->getKx1Metadata(position).metadata.hideAsString();
    }
};

TEST_F(relayV1FeederTest, passesExactlyTheAudioBetweenBlocksAndRecordsEachTitleWhereItCame) {
    kxtest::logCapture log;
    open({{"icy-metaint", "8192"}, {"icy-name", "Upstream Radio"}, {"icy-br", "128"}});
    last = kxtest::drive(*feeder, 2, 2);
    ASSERT_NE(stream(), nullptr) << last.error;
    EXPECT_TRUE(log.waitForLine('I', prefix + " Relay connected using Larkspan protocol"));
    EXPECT_EQ(stream()->streamName(), uniString::utf8("Upstream Radio"));

    // Five whole intervals and 1000 bytes more, 41960 in all, so the feed ends within an interval
    // and not at a metadata point.
    const std::string audio = kxtest::randomBytes(5 * 8192 + 1000);
    const std::map<size_t, std::string> blocks = {
        {0, "StreamTitle='First Song';"},
        {2, "StreamUrl='http://u/';StreamTitle='Second Song';StreamUrl='x';"}};
    // Block n follows interval n, so block 0 belongs at audio position 8192 and block 2 at 3 *
    // 8192 = 24576. Blocks without an entry in the map are sent empty.
    const std::string body = kxtest::icyInterleaved(audio, 8192, [&](size_t n) {
        const auto found = blocks.find(n);
        return found == blocks.end() ? std::string() : found->second;
    });
    // Pieces that cut blocks and length bytes anywhere.
    upstreamSends(body, {1, 7000, 3, 1500, 16, 9000, 2});
    // The last steps inside upstreamSends may leave received bytes unread, so the feeder is
    // stepped on until the audio has arrived.
    stepUntilRingHolds(static_cast<uint32_t>(audio.size()));
    ASSERT_EQ(ringPosition(), audio.size());
    EXPECT_TRUE(kx1Bytes() == audio) << "exactly the audio bytes reach the stream";
    // Position 8191 is the last audio byte before the first block; the title must not reach back
    // to it.
    EXPECT_EQ(titleAt(8191), "");
    EXPECT_EQ(titleAt(8192), "StreamTitle='First Song';");
    EXPECT_EQ(titleAt(24575), "StreamTitle='First Song';") << "an empty block changes nothing";
    // Of the three fields in the block, just the StreamTitle part is stored, whichever place it
    // has among the others.
    EXPECT_EQ(titleAt(24576), "StreamTitle='Second Song';");
}

// One set of answer headers that must lead to no metadata interval within the bytes sent; name
// says which one in a failure.
struct noMetadataRow_t {
    const char* name;
    headers_t headers;
};

// googletest finds this by argument-dependent lookup, so it has to sit in the namespace of the row
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const noMetadataRow_t& row, std::ostream* out) {
    *out << row.name;
}

class relayV1FeederPureAudio : public relayV1FeederTest,
                               public ::testing::WithParamInterface<noMetadataRow_t> {};

TEST_P(relayV1FeederPureAudio, takesEveryByteAsAudio) {
    // The headers are the one thing that differs between rows; the bytes sent and the expectations
    // are the same.
    open(GetParam().headers);
    // Bytes that would read as metadata blocks if an interval were taken.
    const std::string audio = kxtest::icyInterleaved(
        kxtest::randomBytes(70000), 8192, [](size_t) { return std::string("StreamTitle='No';"); });
    // The variable named audio holds the blocks as well, since here they must come through as if
    // they were sound. The eight blocks in these 70000 random bytes would be cut out, and the
    // comparison below would fail, if 8192 were used.
    upstreamSends(audio, {40000});
    stepUntilRingHolds(static_cast<uint32_t>(audio.size()));
    ASSERT_EQ(ringPosition(), audio.size());
    EXPECT_TRUE(kx1Bytes() == audio);
    // Asked at the very end of the ring, so a title recorded at any earlier position would show up
    // here.
    EXPECT_EQ(titleAt(static_cast<uint32_t>(audio.size())), "");
}

INSTANTIATE_TEST_SUITE_P(
    rows, relayV1FeederPureAudio,
    ::testing::Values(noMetadataRow_t{"absent", {}},
                      noMetadataRow_t{"zero", {{"icy-metaint", "0"}}},
                      noMetadataRow_t{"text", {{"icy-metaint", "lots"}}},
                      noMetadataRow_t{"negative", {{"icy-metaint", "-8192"}}},
                      // Taken as the largest interval: no block within these bytes.
                      noMetadataRow_t{"huge", {{"icy-metaint", "99999999999"}}}));

// Intervals at, just past and far past the receive buffer: each is the upstream's, read in
// receives that never cross a metadata point.
class relayV1FeederInterval : public relayV1FeederTest,
                              public ::testing::WithParamInterface<size_t> {};

TEST_P(relayV1FeederInterval, anyPositiveIntervalSeparatesAudioAndTitles) {
    // The same interval goes into the header and into the body below; the two must agree, or the
    // feeder would read audio as a length byte.
    const size_t interval = GetParam();
    open({{"icy-metaint", std::to_string(interval)}});
    // Two blocks where the ring holds them, else one: the ring keeps 1 MiB.
    const size_t audioSize = interval <= 65536 ? 3 * interval + 1000 : interval + 20000;
    // An interval of 8192 gives 25576 bytes and one of 1000000 gives 1020000, which is still below
    // the ring's 1048576, so the whole audio can be compared from the start.
    const std::string audio = kxtest::randomBytes(audioSize);
    const std::string body = kxtest::icyInterleaved(
        audio, interval, [](size_t n) { return "StreamTitle='Song " + std::to_string(n) + "';"; });
    // The single byte and the 17 bytes make cuts close to each other between the large sends, and
    // the sizes share no step with the intervals, so metadata points fall at varying places within
    // a send.
    upstreamSends(body, {65536, 1, 30000, 17});
    stepUntilRingHolds(static_cast<uint32_t>(audio.size()));
    ASSERT_EQ(ringPosition(), audio.size()) << last.error;
    EXPECT_TRUE(kx1Bytes() == audio) << "exactly the audio bytes reach the stream";
    const uint32_t at = static_cast<uint32_t>(interval);
    // The pair of positions around the block pins the title to the exact byte: one less has none,
    // the interval itself has Song 0.
    EXPECT_EQ(titleAt(at - 1), "");
    EXPECT_EQ(titleAt(at), "StreamTitle='Song 0';");
    // Holds for the rows up to 65536, where 2 * 65536 = 131072 lies within 197608 bytes. For
    // 1000000 the audio ends at 1020000, before a second block.
    if (2 * interval <= audioSize) {
        EXPECT_EQ(titleAt(2 * at - 1), "StreamTitle='Song 0';");
        EXPECT_EQ(titleAt(2 * at), "StreamTitle='Song 1';");
    }
}

INSTANTIATE_TEST_SUITE_P(rows, relayV1FeederInterval,
                         ::testing::Values(8192, 32768, 32769, 65536, 1000000));

// The relayed stream names the upstream as its source and keeps the relay URL (the
// administration tells relayed streams by it); its directory key is the one configured now.
TEST_F(relayV1FeederTest, theStreamNamesTheUpstreamAsItsSourceAndKeepsTheRelayURL) {
    // Loaded before the feeder exists, so that the key is in force when the stream is created. The
    // suffix _1 ties it to stream id 1, the one open uses.
    kxtest::loadConfigLines({"relayreconnecttime=5", "streamid_1=1", "streamauthhash_1=key"});
    open({{"icy-name", "Upstream Radio"}});
    last = kxtest::drive(*feeder, 2, 2);
    ASSERT_NE(stream(), nullptr) << last.error;
    streamData::streamInfo info;
    stream()->getAllInfo(info);
    EXPECT_EQ(info.sourceAddress, uniString::utf8("upstream.example"));
    EXPECT_EQ(info.sourcePort, 8000);
    EXPECT_EQ(info.relayURL, uniString::utf8("http://upstream.example:8000/live"));
    EXPECT_EQ(info.authHash, uniString::utf8("key"));
    EXPECT_EQ(info.streamURL.getPath(), uniString::utf8("/"));
    EXPECT_TRUE(info.allowPublicRelay);
    EXPECT_TRUE(streamData::streamHasSourceInfo(1));
}

// The stream shows its relay URL to the directory service: an upstream password in it is
// masked there, as in the log.
TEST_F(relayV1FeederTest, theStreamKeepsTheRelayURLWithItsPasswordMasked) {
    // The second argument replaces the default relay URL. The parameter after the password shows
    // where the masking has to stop: type must come through unchanged.
    open({{"icy-name", "Upstream Radio"}},
         "http://upstream.example:8000/live?pass=upsecret&type=.mp3");
    last = kxtest::drive(*feeder, 2, 2);
    ASSERT_NE(stream(), nullptr) << last.error;
    streamData::streamInfo info;
    stream()->getAllInfo(info);
    EXPECT_EQ(info.relayURL, uniString::utf8("http://upstream.example:8000/live?pass=*&type=.mp3"));
}

TEST_F(relayV1FeederTest, readsALongestBlockAndDropsOneWithoutATitle) {
    kxtest::logCapture log;
    open({{"icy-metaint", "100"}});
    // The length byte counts units of 16, so the longest block is 255 * 16 = 4080 bytes. The text
    // around the title takes 13 + 2 = 15 of them, which leaves 4065 for the letters.
    const std::string longTitle = "StreamTitle='" + std::string(4080 - 15, 'L') + "';";
    // Confirms that the block really has the highest length byte. Compared as char, since 255 is
    // negative where char is signed.
    ASSERT_EQ(kxtest::icyMetadataBlock(longTitle)[0], static_cast<char>(255));
    const std::string audio = kxtest::randomBytes(300);
    // With an interval of 100 the long block stands at 100, the one without a title at 200, and a
    // lone zero byte at 300 is the empty block that closes the last interval.
    const std::string body = audio.substr(0, 100) + kxtest::icyMetadataBlock(longTitle) +
                             audio.substr(100, 100) + kxtest::icyMetadataBlock("Junk='x';") +
                             audio.substr(200, 100) + std::string(1, '\0');
    // The long block is larger than four of these sends, so the feeder has to gather it over
    // several receives.
    upstreamSends(body, {1000});
    stepUntilRingHolds(300);
    ASSERT_EQ(ringPosition(), 300u);
    EXPECT_TRUE(kx1Bytes() == audio) << "the audio after a bad block is still written";
    // Position 150 lies behind the long block and 250 behind the bad one. Equal titles at both
    // mean that the bad block neither replaced nor cleared the title in force.
    EXPECT_EQ(titleAt(150), "StreamTitle='" + std::string(4080 - 15, 'L') + "';");
    EXPECT_EQ(titleAt(250), titleAt(150)) << "the bad block is dropped";
    EXPECT_TRUE(log.waitForLine('E', prefix + " Bad metadata string [Junk='x';]"));
}

TEST_F(relayV1FeederTest, setsTheStreamsPublicFlagFromItsOwnSetting) {
    // The upstream asks not to be public, but its icy-pub has no say; the relay's own setting
    // decides.
    open({{"icy-pub", "0"}});
    kxtest::drive(*feeder, 2, 2);
    ASSERT_NE(stream(), nullptr);
    EXPECT_TRUE(stream()->streamPublic()) << "allowpublicrelay is 1 by default";
    // The feeder goes before the streams are killed, so the second half starts with stream id 1
    // free and nothing feeding it.
    feeder.reset();
    streamData::killAllStreams();

    // The setting of the stream itself (0) must win over the general one (1), and over the icy-pub
    // of 1 that the second upstream sends.
    kxtest::loadConfigLines({"allowpublicrelay=1", "streamallowpublicrelay_1=0"});
    // The first pair's server end went to the first feeder, so the second one needs a connection
    // of its own.
    kxtest::connectedPair second;
    kxtest::makeNonBlocking(second.server);
    const config::streamConfig config(1, "", "/", "http://h:1/", 0, "", "", "", true, true);
    feeder = std::make_unique<protocol_relay_larkspan>(second.server, config, "h", "127.0.0.1", 1,
                                                       "/", headers_t{{"icy-pub", "1"}});
    second.server = -1;
    kxtest::drive(*feeder, 2, 2);
    ASSERT_NE(stream(), nullptr);
    EXPECT_FALSE(stream()->streamPublic());
}

TEST_F(relayV1FeederTest, anUpstreamThatClosesEndsTheFeedAndGivesTheStreamUp) {
    kxtest::logCapture log;
    open({{"icy-metaint", "8192"}});
    upstreamSends(kxtest::randomBytes(1000));
    // Takes a listener's hold on the stream, so that it can still be examined after the feeder has
    // given it up. The streamClientLost at the end returns that hold.
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    close(pair.client);
    pair.client = -1;
    last = kxtest::drive(*feeder, 5, 5);
    // The end of the upstream reaches the caller as an exception from a step; its text and the
    // disconnect line in the log are checked apart.
    EXPECT_TRUE(last.threw);
    EXPECT_EQ(last.error, prefix + " Remote socket closed while waiting for stream data");
    EXPECT_TRUE(log.waitForLine('I', prefix + " Relay disconnected"));
    EXPECT_FALSE(streamData::isSourceConnected(s));
    streamData::streamClientLost(s);
}

TEST_F(relayV1FeederTest, silenceForTheSourceTimeLimitEndsTheFeedAlsoInsideABlock) {
    kxtest::fakeClock clock(time(nullptr));
    // The first text stops within the audio. The second fills one interval and then announces a
    // block of 2 * 16 = 32 bytes, of which six arrive, so the feeder waits inside the block.
    for (const std::string& sent : {std::string("abc"), std::string(8192, 'a') + "\x02Stream"}) {
        kxtest::connectedPair link;
        kxtest::makeNonBlocking(link.server);
        const config::streamConfig config(1, "", "/", "http://h:1/", 0, "", "", "", true, true);
        // Local to the loop, so each feeder is gone before the next turn asks for the same stream
        // id.
        protocol_relay_larkspan quiet(link.server, config, "h", "127.0.0.1", 1, "/",
                                      headers_t{{"icy-metaint", "8192"}});
        link.server = -1;
        send(link.client, sent.data(), sent.size(), MSG_NOSIGNAL);
        // The bytes must be read before the clock moves: the silence is counted from the last
        // progress, and both sends should count as progress at the present time.
        auto outcome = kxtest::drive(quiet, 5, 5);
        ASSERT_FALSE(outcome.threw) << outcome.error;
        // Nine seconds are still within the limit and the tenth reaches it, so the feed ends at
        // exactly 10 seconds and not one step later.
        clock.advance(9);
        EXPECT_FALSE(kxtest::stepOnce(quiet).threw);
        clock.advance(1);
        outcome = kxtest::stepOnce(quiet);
        EXPECT_TRUE(outcome.threw);
        // Spelled out in full because this feeder relays h:1, not the upstream that the fixture's
        // prefix names.
        EXPECT_EQ(outcome.error, "[RELAY h:1/ sid=1] Timeout waiting for stream data");
    }
}

// A limit of one second is one second of silence, measured below the second: a 128 kbit/s
// upstream writing every 256 ms stays however the second boundaries fall between its writes.
TEST_F(relayV1FeederTest, aOneSecondLimitKeepsAnUpstreamWritingEvery256ms) {
    globalConfig.setOption("autodumpsourcetime", "1");
    kxtest::fakeClock clock;
    // Moves the writes off the whole seconds. The first comes at 900 + 256 = 1156 ms from the
    // start, so a count of whole seconds could take that quarter second for a full one.
    clock.advanceMilliseconds(900);
    open({{"icy-metaint", "8192"}});
    // Twelve times 4096 bytes are six intervals of audio. The empty blocks add a few bytes, so the
    // loop below makes twelve full sends and a short one.
    const std::string body = kxtest::icyInterleaved(kxtest::randomBytes(12 * 4096), 8192,
                                                    [](size_t) { return std::string(); });
    for (size_t at = 0; at < body.size(); at += 4096) {
        // Time moves before each send, so the feeder sees a quiet spell of 256 ms, never near the
        // limit, although the whole feed lasts over three seconds.
        clock.advanceMilliseconds(256);
        upstreamSends(body.substr(at, 4096));
    }
    // Counted from the last send: 999 ms keep the feed and one more makes the full second that
    // ends it.
    clock.advanceMilliseconds(999);
    EXPECT_FALSE(kxtest::stepOnce(*feeder).threw);
    clock.advanceMilliseconds(1);
    const auto outcome = kxtest::stepOnce(*feeder);
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error, prefix + " Timeout waiting for stream data");
}

TEST_F(relayV1FeederTest, aStreamThatHasASourceAlreadyIsNotTaken) {
    // Stands in for a local source that holds stream 1 before the relay comes.
    streamData* source =
        streamData::createNewStream(1, "", {{"icy-name", "Local"}}, "127.0.0.1", 1,
                                    urlUtils::urlBuilder("", "8000", "/"), "", 0, true);
    ASSERT_NE(source, nullptr);
    open({});
    // The refusal comes from these steps, not from the construction in open, and it ends the
    // feeder for good.
    const auto outcome = kxtest::drive(*feeder, 2, 2);
    EXPECT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.error,
              prefix + " Could not create stream, a source is probably already connected.");
    // A feeder that gets no stream must still close the socket it took, or the upstream would go
    // on sending to nobody.
    EXPECT_TRUE(kxtest::peerClosed(pair.client));
    EXPECT_EQ(source->streamName(), uniString::utf8("Local"));
    // The stream was made by hand here, so no feeder gives it back; the test has to do it.
    streamData::streamSourceLost(source);
}

} // namespace
