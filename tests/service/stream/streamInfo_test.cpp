// Stream information: the fill from v1 headers and from a Quillon configuration, the public
// override, the Quillon data type, the format comparison of a returning source, the log text.
#include "support/streamTestHelpers.h"

#include "support/logCapture.h"

#include <cstdint>
#include <ios>
#include <string>

namespace {

using namespace streamtest;

class streamInfoFill : public streamFixture {
protected:
    // Creates stream 21, reads its record and gives the source back. The record is read before the
    // source leaves, because without listeners nothing else is sure to keep the stream. The public
    // flag tests rely on the number 21 for their per-stream rule.
    streamData::streamInfo infoFromHeaders(streamData::headerMap_t const& headers) {
        streamData* s = createV1(21, headers);
        EXPECT_NE(s, nullptr);
        streamData::streamInfo info;
        s->getAllInfo(info);
        streamData::streamSourceLost(s);
        return info;
    }
};

struct contentTypeCase {
    char const* header; // null: no content-type header
    // The content type expected in the record, which need not be the text of the header.
    char const* contentType;
    int dataType;
};

class contentTypes : public streamInfoFill,
                     public ::testing::WithParamInterface<contentTypeCase> {};

TEST_P(contentTypes, giveContentAndDataType) {
    contentTypeCase const& c = GetParam();
    streamData::headerMap_t headers;
    // A null pointer leaves the header out of the map altogether, which is a different case from a
    // header with an empty value.
    if (c.header) {
        headers["content-type"] = c.header;
    }
    streamData::streamInfo const info = infoFromHeaders(headers);
    EXPECT_EQ(info.contentType.hideAsString(), c.contentType);
    EXPECT_EQ(info.quilDataType, c.dataType);
}

// A missing header counts as MPEG, and the short forms "mp3" and "audio/mp3" are recorded as
// "audio/mpeg".
INSTANTIATE_TEST_SUITE_P(table, contentTypes,
                         ::testing::Values(contentTypeCase{nullptr, "audio/mpeg", 0x7000},
                                           contentTypeCase{"mp3", "audio/mpeg", 0x7000},
                                           contentTypeCase{"audio/mp3", "audio/mpeg", 0x7000},
                                           contentTypeCase{"audio/mpeg", "audio/mpeg", 0x7000},
                                           contentTypeCase{"audio/aacp", "audio/aacp", 0x8003}));

// The one mapping between a content type and the type of the Quillon audio messages, read both
// ways: a v1-fed stream's messages, and the content type a Quillon feeder takes from its first
// audio message. Only MPEG and AAC audio types name a content type.
TEST(quilAudioType, contentTypeAndMessageTypeMapBothWays) {
    struct row {
        const char* contentType; // null: this row reads only the message type
        int messageType;
        const char* named; // the content type the message type names
    };
    // The way from content type to message type is many to one. The empty text and "audio/mp3"
    // share 0x7000 with "audio/mpeg", and "audio/ogg" gives 0x8003, which in turn names
    // "audio/aacp".
    const row rows[] = {
        {"", 0x7000, "audio/mpeg"},
        {"audio/mp3", 0x7000, "audio/mpeg"},
        {"audio/mpeg", 0x7000, "audio/mpeg"},
        {"audio/aacp", 0x8003, "audio/aacp"},
        {"audio/ogg", 0x8003, "audio/aacp"},
        {nullptr, 0x7001, ""},
        {nullptr, 0x8000, ""},
        {nullptr, 0xFFFF, ""},
        {nullptr, 0x5000, ""},
    };
    for (const row& r : rows) {
        const uint16_t type = static_cast<uint16_t>(r.messageType);
        EXPECT_EQ(streamDataTypes::contentTypeOfQuilAudio(type).hideAsString(), r.named)
            << std::hex << r.messageType;
        // These message types name no content type, so there is no way back to test: 0x7001 gives
        // the empty text, and that would lead to 0x7000.
        if (r.contentType == nullptr) {
            continue;
        }
        EXPECT_EQ(streamDataTypes::quilDataTypeFor(uniString::utf8(r.contentType)), r.messageType)
            << r.contentType;
        // The round trip starts from the message type. Starting from the content type would fail
        // for "audio/ogg", which comes back as "audio/aacp".
        EXPECT_EQ(streamDataTypes::quilDataTypeFor(streamDataTypes::contentTypeOfQuilAudio(type)),
                  r.messageType)
            << "the named content type leads back to the same message type";
    }
}

TEST_F(streamInfoFill, headersFillTextsBitratesAndFlags) {
    streamData::streamInfo const info = infoFromHeaders({{"icy-name", "Name"},
                                                         {"icy-genre", "Genre"},
                                                         {"icy-url", "http://u.invalid/"},
                                                         {"icy-parley", "parley"},
                                                         {"icy-pagerly", "pagerly"},
                                                         {"icy-irc", "#irc"},
                                                         {"icy-br", "128"},
                                                         {"icy-reset", "1"},
                                                         {"icy-prebuffer", "7"}});
    EXPECT_EQ(info.name, "Name");
    EXPECT_EQ(info.genre, "Genre");
    EXPECT_EQ(info.url, "http://u.invalid/");
    EXPECT_EQ(info.parleyContact, "parley");
    EXPECT_EQ(info.pagerlyContact, "pagerly");
    EXPECT_EQ(info.irc, "#irc");
    EXPECT_EQ(info.bitrate, 128);
    // The header gives kilobits per second, the two other rates are in bits per second: 128 *
    // 1000.
    EXPECT_EQ(info.avgBitrate, 128000);
    EXPECT_EQ(info.maxBitrate, 128000);
    // No header sets this limit. It is the payload that fits a message of 16384 bytes after 7
    // bytes of framing.
    EXPECT_EQ(info.maxPayloadSize, 16377);
    // A stream made from v1 headers has source type 0; one made from a Quillon configuration has
    // 2.
    EXPECT_EQ(info.sourceType, 0);
    EXPECT_TRUE(info.reset);
    EXPECT_EQ(info.prebuffer, 7);
    // The address, port and key do not come from the headers above but from the source description
    // that createV1 passes along.
    EXPECT_EQ(info.sourceAddress, "127.0.0.1");
    EXPECT_EQ(info.sourcePort, 40000);
    EXPECT_EQ(info.authHash, "hash");
}

// Every value a source tells of itself reaches the record, from either form of announcement,
// and a source taking the stream over replaces them; the thin forms with the values one by one
// give the same record.
TEST_F(streamInfoFill, theSourceDescriptionReachesTheRecordFromEitherFormAndOnTakeover) {
    streamData::sourceDescription_t source;
    source.authHash = "key";
    source.sourceAddress = "10.1.2.3";
    source.sourcePort = 8123;
    source.streamURL = urlUtils::urlBuilder(uniString::utf8("host.invalid"), "8000", "/live");
    source.relayURL = "http://up.invalid:8010/";
    source.maxUsers = 42;
    source.allowPublicRelay = false;
    // The lambda holds source by reference, so after the changes below the same checks compare
    // against the new values. A failed ASSERT in it ends the lambda, not the test.
    auto expectDescribed = [&source](streamData* s) {
        ASSERT_NE(s, nullptr);
        streamData::streamInfo info;
        s->getAllInfo(info);
        EXPECT_EQ(info.authHash, source.authHash);
        EXPECT_EQ(info.sourceAddress, source.sourceAddress);
        EXPECT_EQ(info.sourcePort, source.sourcePort);
        EXPECT_EQ(info.streamURL.toString(), source.streamURL.toString());
        EXPECT_EQ(info.relayURL, source.relayURL);
        EXPECT_EQ(info.maxUsers, source.maxUsers);
        EXPECT_EQ(info.allowPublicRelay, source.allowPublicRelay);
    };

    streamData* v1 = streamData::createNewStream(27, mpegHeaders(), source);
    expectDescribed(v1);
    // Without this reference the stream could go with its source, and the second announcement
    // would make a new one instead of taking over.
    streamData* const held = streamData::accessStream(27);
    streamData::streamSourceLost(v1);
    source.sourceAddress = "10.9.9.9";
    source.sourcePort = 9000;
    // An emptied value must replace the old one too; a takeover that skipped empty texts would
    // keep the earlier relay URL.
    source.relayURL.clear();
    source.maxUsers = 7;
    source.allowPublicRelay = true;
    // The overload with separate values gets the same fields as the description, so
    // expectDescribed can check both forms.
    streamData* again = streamData::createNewStream(
        27, source.authHash, mpegHeaders(), source.sourceAddress, source.sourcePort,
        source.streamURL, source.relayURL, source.maxUsers, source.allowPublicRelay);
    EXPECT_EQ(again, v1) << "taken over";
    expectDescribed(again);
    streamData::streamSourceLost(again);
    streamData::streamClientLost(held);

    // Another ID, so this is a new stream made from a Quillon configuration and not a third source
    // on stream 27.
    streamData* quil = streamData::createNewStream(28, quilConfig(), source);
    expectDescribed(quil);
    streamData::streamSourceLost(quil);
}

TEST_F(streamInfoFill, hugeBitrateSaturatesInsteadOfOverflowing) {
    // The header holds the largest 32-bit signed number. Multiplying it by 1000 does not fit an
    // int, so the average rate has to stop at that same maximum.
    streamData::streamInfo const info = infoFromHeaders({{"icy-br", "2147483647"}});
    EXPECT_EQ(info.avgBitrate, 2147483647);
}

struct publicCase {
    char const* icyPub; // null: absent
    // Rule for this stream alone and, below it, the one for the whole server; null leaves the rule
    // unset.
    char const* streamRule;
    char const* globalRule;
    bool expected;
};

class publicFlag : public streamInfoFill, public ::testing::WithParamInterface<publicCase> {};

TEST_P(publicFlag, followsHeaderAndOverride) {
    publicCase const& c = GetParam();
    if (c.streamRule) {
        // Both rules are put in place before infoFromHeaders creates stream 21, so the new stream
        // is filled with them in force.
        globalConfig.assign_stream_publicServer(21, c.streamRule);
    }
    if (c.globalRule) {
        set("publicserver", c.globalRule);
    }
    streamData::headerMap_t headers;
    if (c.icyPub) {
        headers["icy-pub"] = c.icyPub;
    }
    globalConfig.setOption(uniString::utf8("yp2"), std::string("0"));
    EXPECT_EQ(infoFromHeaders(headers).isPublic, c.expected);
}

// Without a rule the header decides: "1" and "yes" make the stream public, while "no", "0", an
// empty value and a missing header do not. Rules are matched without regard to case. A stream rule
// of "default" leaves the choice to the header and keeps the server's rule out, so "1" with
// "default" and "never" is public.
INSTANTIATE_TEST_SUITE_P(
    table, publicFlag,
    ::testing::Values(
        publicCase{nullptr, nullptr, nullptr, false}, publicCase{"1", nullptr, nullptr, true},
        publicCase{"yes", nullptr, nullptr, true}, publicCase{"no", nullptr, nullptr, false},
        publicCase{"0", nullptr, nullptr, false}, publicCase{"", nullptr, nullptr, false},
        publicCase{"0", "AlWaYs", nullptr, true}, publicCase{"1", nullptr, "never", false},
        publicCase{"1", "default", "never", true}, // the stream's own rule wins
        publicCase{"0", nullptr, "ALWAYS", true}));

TEST_F(streamInfoFill, quillonConfigurationFillsAndClampsMaxPayload) {
    // 20000 is above the limit of 16377, so the record must show the lower number.
    streamData::quilConfigData_t c = quilConfig(20000);
    c.avgBitrate = 128 * 1000 - 1;
    streamData* s = createQuil(22, c);
    streamData::streamInfo info;
    s->getAllInfo(info);
    // The rate in kilobits is cut, not rounded: 127999 / 1000 gives 127.
    EXPECT_EQ(info.bitrate, 127);
    EXPECT_EQ(info.avgBitrate, 127999);
    EXPECT_EQ(info.maxPayloadSize, 16377);
    EXPECT_EQ(info.sourceType, 2);
    EXPECT_EQ(info.contentType, "audio/aacp");
    EXPECT_EQ(info.quilDataType, 0x8003);
    EXPECT_EQ(info.name, "Test");

    // the same announcement, clamped the same way, takes the stream over
    streamData* listener = streamData::accessStream(22);
    streamData::streamSourceLost(s);
    // The comparison has to use the clamped limit on both sides. Setting the announced 20000
    // against the stored 16377 would look like a change and end the listeners.
    EXPECT_EQ(createQuil(22, c), s);
    streamData::streamSourceLost(s);
    streamData::streamClientLost(listener);
}

TEST_F(streamInfoFill, quillonFillClearsContactTexts) {
    streamData* s = createQuil(23, quilConfig());
    streamData::streamInfo info;
    s->getAllInfo(info);
    // The contact texts belong to the v1 headers; a stream filled from a Quillon configuration
    // leaves them empty, while the URL and the genre do come from that configuration.
    EXPECT_TRUE(info.parleyContact.empty());
    EXPECT_TRUE(info.pagerlyContact.empty());
    EXPECT_EQ(info.url, "http://example.invalid/");
    EXPECT_EQ(info.genre, "Genre");
    streamData::streamSourceLost(s);
}

struct reconnectCase {
    // Becomes part of the test's name, so it may hold letters and digits but no spaces or dashes.
    char const* name;
    char const* firstType; // null: no header
    char const* secondType;
    // Kept as text because it goes into a header; the test turns it into a number for the final
    // comparison.
    char const* secondBitrate;
    bool sameStream;
    char const* typeAfter; // the stream's content type once the second source is on
};

class reconnects : public streamInfoFill, public ::testing::WithParamInterface<reconnectCase> {};

// Only two different known content types are a change of format; a source that names none
// (most v1 encoders) or changes its bitrate keeps the stream and its listeners.
TEST_P(reconnects, changeTheStreamOnlyForAnotherKnownContentType) {
    reconnectCase const& c = GetParam();
    streamData::headerMap_t first = {{"icy-br", "128"}};
    if (c.firstType) {
        first["content-type"] = c.firstType;
    }
    streamData::headerMap_t second = {{"icy-br", c.secondBitrate}};
    if (c.secondType) {
        second["content-type"] = c.secondType;
    }
    streamData* s = createV1(24, first);
    // Keeps the first stream in existence after its source has left. It also makes the pointer
    // comparison below reliable, since a new stream cannot be given the address of one that still
    // exists.
    streamData* listener = streamData::accessStream(24);
    streamData::streamSourceLost(s);
    streamData* again = createV1(24, second);
    EXPECT_EQ(again == s, c.sameStream);
    EXPECT_EQ(listener->isDead(), !c.sameStream) << "a change of format ends the listeners";
    EXPECT_EQ(again->streamContentType().hideAsString(), c.typeAfter);
    EXPECT_EQ(again->streamQuilDataType(),
              streamDataTypes::quilDataTypeFor(uniString::utf8(c.typeAfter)));
    // The bitrate follows the newest source even when the stream is kept: in "otherBitrate" it
    // goes from 128 to 64 on the same stream.
    EXPECT_EQ(again->streamBitrate(), std::stoi(c.secondBitrate));
    // Returns the second source's reference on whichever stream it ended up with; the first source
    // has already returned its own.
    streamData::streamSourceLost(again);
    streamData::streamClientLost(listener);
}

// A second source that names no type leaves the recorded one alone, so "aacThenNoType" stays AAC.
// A first source that names none is recorded as MPEG, and that counts as known: "noTypeThenAac" is
// a change of format. "mp3" and "audio/mpeg" are the same type here.
INSTANTIATE_TEST_SUITE_P(
    table, reconnects,
    ::testing::Values(
        reconnectCase{"sameType", "audio/mpeg", "audio/mpeg", "128", true, "audio/mpeg"},
        reconnectCase{"otherBitrate", "audio/mpeg", "audio/mpeg", "64", true, "audio/mpeg"},
        reconnectCase{"noTypeEitherTime", nullptr, nullptr, "128", true, "audio/mpeg"},
        reconnectCase{"mp3EitherTime", "mp3", "mp3", "128", true, "audio/mpeg"},
        reconnectCase{"mp3ThenMpeg", "mp3", "audio/mpeg", "128", true, "audio/mpeg"},
        reconnectCase{"noTypeThenMpeg", nullptr, "audio/mpeg", "128", true, "audio/mpeg"},
        reconnectCase{"emptyTypeThenMpeg", "", "audio/mpeg", "128", true, "audio/mpeg"},
        reconnectCase{"aacTwice", "audio/aacp", "audio/aacp", "128", true, "audio/aacp"},
        reconnectCase{"aacThenNoType", "audio/aacp", nullptr, "128", true, "audio/aacp"},
        reconnectCase{"aacThenEmptyType", "audio/aacp", "", "128", true, "audio/aacp"},
        reconnectCase{"mpegThenAac", "audio/mpeg", "audio/aacp", "128", false, "audio/aacp"},
        reconnectCase{"noTypeThenAac", nullptr, "audio/aacp", "128", false, "audio/aacp"},
        reconnectCase{"aacThenMp3", "audio/aacp", "mp3", "128", false, "audio/mpeg"}),
    [](const ::testing::TestParamInfo<reconnectCase>& info) { return info.param.name; });

struct quilReconnectCase {
    char const* name;
    char const* secondType;
    // The payload limit and the rate of the second announcement. The first one comes from
    // quilConfig() unchanged, so a row that is to keep the stream must repeat its values.
    int secondMaxPayload;
    int secondBitrate;
    bool sameStream;
    // The content type of whichever stream the second source is on, be it the old one or a new
    // one.
    char const* typeAfter;
};

class quilReconnects : public streamInfoFill,
                       public ::testing::WithParamInterface<quilReconnectCase> {};

// A Quillon source that names no mime type (a relay of a Quillon 2.0 upstream) keeps the stream
// and its type; its payload limit and bitrates, which its listeners were told, must not change.
TEST_P(quilReconnects, changeTheStreamForAnotherTypeLimitOrBitrate) {
    quilReconnectCase const& c = GetParam();
    streamData* s = createQuil(27, quilConfig());
    streamData* listener = streamData::accessStream(27);
    streamData::streamSourceLost(s);
    streamData::quilConfigData_t second = quilConfig(c.secondMaxPayload);
    second.mimeType = c.secondType;
    // Average and maximum are set together, so a row changes both rates at once.
    second.avgBitrate = second.maxBitrate = c.secondBitrate;
    streamData* again = createQuil(27, second);
    EXPECT_EQ(again == s, c.sameStream);
    EXPECT_EQ(again->streamContentType().hideAsString(), c.typeAfter);
    streamData::streamSourceLost(again);
    streamData::streamClientLost(listener);
}

// In "otherLimit" and "otherBitrate" the second source names no type and a new stream is made.
// Nothing is inherited from the old stream, so the type stays empty there, while "noType" keeps
// AAC. A v1 source may change its bitrate; here that alone makes a new stream.
INSTANTIATE_TEST_SUITE_P(
    table, quilReconnects,
    ::testing::Values(quilReconnectCase{"sameType", "audio/aacp", 16377, 64000, true, "audio/aacp"},
                      quilReconnectCase{"noType", "", 16377, 64000, true, "audio/aacp"},
                      quilReconnectCase{"otherType", "audio/mpeg", 16377, 64000, false,
                                        "audio/mpeg"},
                      quilReconnectCase{"otherLimit", "", 8000, 64000, false, ""},
                      quilReconnectCase{"otherBitrate", "", 16377, 128000, false, ""}),
    [](const ::testing::TestParamInfo<quilReconnectCase>& info) { return info.param.name; });

TEST_F(streamInfoFill, emptyContentTypeIsWarnedAbout) {
    // Set up before the stream is created, because the warning is awaited from the creation.
    kxtest::logCapture log;
    streamData::quilConfigData_t c = quilConfig();
    c.mimeType = "";
    streamData* s = createQuil(25, c);
    // With an empty content type the audio messages get the MPEG type, as quilDataTypeFor gives
    // for an empty text.
    EXPECT_EQ(s->streamQuilDataType(), 0x7000);
    streamData::streamSourceLost(s);
    EXPECT_TRUE(log.waitForLine(
        'W', "Content type of stream 25 is empty. Intro and backup files may not work."));
}

TEST_F(streamInfoFill, setMimeTypeAndAccessors) {
    streamData* s = createQuil(26, quilConfig());
    // Replaces the content type alone; the name, genre and rates checked below must still be those
    // of the configuration.
    s->streamSetMimeType("audio/mpeg");
    EXPECT_EQ(s->streamContentType(), "audio/mpeg");
    EXPECT_EQ(s->streamName(), "Test");
    EXPECT_EQ(s->streamGenre(), "Genre");
    EXPECT_EQ(s->streamAvgBitrate(), 64000);
    EXPECT_EQ(s->streamMaxBitrate(), 64000);
    // In kilobits: 64000 / 1000.
    EXPECT_EQ(s->streamBitrate(), 64);
    EXPECT_TRUE(s->allowPublicRelay());
    EXPECT_FALSE(s->streamReset());
    streamData::streamSourceLost(s);
}

TEST(quilConfigData, logStringListsElevenItems) {
    streamData::quilConfigData_t c = quilConfig(16000);
    // The number is written out as a word: 1 as "Quillon" and, further down, 2 as "Larkspan 2".
    c.type = 1;
    c.desiredBufferSize = 5;
    c.minimumBufferSize = 6;
    c.icyPub = 1;
    // Items are separated by line feeds and none follows the last, so the order and the end of the
    // text are both part of this check.
    EXPECT_EQ(c.toLogString().hideAsString(),
              "type=Quillon\nmimeType=audio/aacp\nmaxPayloadSize=16000\navgBitrate=64000\n"
              "maxBitrate=64000\ndesiredBufferSize=5\nminimumBufferSize=6\nicyName=Test\n"
              "icyGenre=Genre\nicyURL=http://example.invalid/\nicyPub=1");
    c.type = 2;
    // Sixteen characters are the whole first line with its line feed, so extra text after the 2
    // would fail as well.
    EXPECT_EQ(c.toLogString().hideAsString().substr(0, 16), "type=Larkspan 2\n");
    // The texts come from a source or an upstream: a line feed in one cannot start a line.
    c.icyName = "Evil\nicyPub=0";
    // The line feed inside the name comes out as a question mark. The search includes the line
    // feeds on both sides, which shows that the name still takes up a single line and cannot pass
    // for an icyPub item.
    EXPECT_NE(c.toLogString().hideAsString().find("\nicyName=Evil?icyPub=0\n"), std::string::npos);
}

} // namespace
