// The relay classes' socket-free texts: the request, status lines, the feeder choice, which
// redirects are followed, the metadata interval and block titles, and the Quillon headers.
#include "protocols/relay/relayText.h"

#include "protocols/quillon/quil2SourceText.h"

#include <gtest/gtest.h>

#include <climits>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using text = uniString::utf8;

// The comparison is byte for byte, so the order of the headers, the space left after the
// User-Agent value and the blank closing line are all fixed here. The host is written as it is
// given: a port shows up only when the caller puts it into that argument.
TEST(relayText, theRequestHasExactlyItsLinesWithoutAPortInHost) {
    EXPECT_EQ(
        relayText::request("/stream/2?x=1", "radio.example", "kx_rado2 Quillon/2.1 Larkspan 1 2"),
        text("GET /stream/2?x=1 HTTP/1.1\r\nHost: radio.example\r\nUser-Agent: kx_rado2 "
             "Quillon/2.1 Larkspan 1 2 \r\nQuillon transport type: TCP\r\nAccept: "
             "*/*\r\nicy-metadata: 1\r\n\r\n"));
}

// When wellFormed is false the code is not compared, so the 0 in those rows is only filler.
struct statusRow_t {
    const char* line;
    bool wellFormed;
    int code;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the row type. Without it a failing row would be shown as raw bytes instead of its status line.
void PrintTo(const statusRow_t& row, std::ostream* out) {
    *out << "[" << row.line << "]";
}

class relayStatusLine : public ::testing::TestWithParam<statusRow_t> {};

TEST_P(relayStatusLine, givesItsCodeOrIsBadlyFormed) {
    // No row expects -1, so a well-formed line whose code was never written fails the comparison
    // below.
    int code = -1;
    EXPECT_EQ(relayText::statusCode(GetParam().line, code), GetParam().wellFormed);
    if (GetParam().wellFormed) {
        EXPECT_EQ(code, GetParam().code);
    }
}

// A line needs something after its second word: "HTTP/1.1 200" is refused, while "WHATEVER abc
// def" passes and its unreadable number gives 0. The first word is not checked, a run of spaces
// separates like a single one, and a number too large for an int stops at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    rows, relayStatusLine,
    ::testing::Values(statusRow_t{"ICY 200 OK", true, 200},
                      statusRow_t{"HTTP/1.0 200 OK", true, 200},
                      statusRow_t{"HTTP/1.1 302 Found", true, 302},
                      statusRow_t{"ICY 401 Service Unavailable", true, 401},
                      statusRow_t{"HTTP/1.1 503 Server limit reached", true, 503},
                      statusRow_t{"WHATEVER abc def", true, 0},
                      statusRow_t{"HTTP/1.1   200   OK", true, 200},
                      statusRow_t{"HTTP/1.1 99999999999999 Big", true, 2147483647},
                      statusRow_t{"HTTP/1.1 200", false, 0}, statusRow_t{"ICY", false, 0},
                      statusRow_t{"HTTP/1.1 ", false, 0}));

// The match is case-sensitive and the parenthesis must follow at once: a space before it, a
// parameter or one letter more sends the stream to the v1 feeder, as does an empty content type.
TEST(relayText, theQuillonFeederTakesItsContentTypeAloneOrWithAMimeTypeInParentheses) {
    EXPECT_EQ(relayText::feederFor("misc/quillon"), relayText::feeder_t::quillon);
    EXPECT_EQ(relayText::feederFor("misc/quillon(audio/aacp)"), relayText::feeder_t::quillon);
    for (const char* other : {"audio/mpeg", "", "Misc/Quillon", "misc/quillon; x", "misc/quillonx",
                              "misc/quillon (audio/mpeg)", "misc/quillo"}) {
        EXPECT_EQ(relayText::feederFor(other), relayText::feeder_t::v1) << other;
    }
}

// The result is true for the 2.0 flavour, so the two false rows are the 2.1 upstreams. The mark
// may stand anywhere in the header but its case and slash count, and an empty header means 2.0.
TEST(relayText, onlyAServerHeaderWithQuillonSlash21MeansThe21Flavour) {
    EXPECT_FALSE(relayText::quillon20Upstream("Quillon/2.1"));
    EXPECT_FALSE(relayText::quillon20Upstream("Foo Quillon/2.1 Bar"));
    EXPECT_TRUE(relayText::quillon20Upstream("Quillon 2.1/Larkspan 2.0"));
    EXPECT_TRUE(relayText::quillon20Upstream("quillon/2.1"));
    EXPECT_TRUE(relayText::quillon20Upstream(""));
}

TEST(relayText, redirectsAreFollowedOnlyToPlainHttpLocations) {
    for (const char* followed :
         {"http://127.0.0.1:8001/", "HTTP://radio.example/stream", "http://a"}) {
        EXPECT_TRUE(relayText::followableLocation(followed)) << followed;
    }
    for (const char* refused :
         {"https://radio.example/", "ftp://radio.example/", "/relative/path", "", "http://",
          "file:///etc/passwd", "http://a b/", "http://a/\tx", "http://a/\x7f", "gopher://x"}) {
        EXPECT_FALSE(relayText::followableLocation(refused)) << refused;
    }
}

// An absolute location comes back untouched, even an https one, which leaves the refusal to
// followableLocation. An empty one stays empty and does not become the URL asked. A relative name
// replaces what follows the last slash of the path once its query is cut: "b.mp3" against
// "/live/a.mp3?x=1" gives "/live/b.mp3". Dot segments are kept as they are.
TEST(relayText, aRelativeRedirectIsResolvedAgainstTheURLAsked) {
    const struct {
        const char* location;
        const char* path; // asked of h:8000
        const char* resolved;
    } rows[] = {
        {"http://other:9000/x", "/live", "http://other:9000/x"},
        {"https://other/x", "/live", "https://other/x"},
        {"", "/live", ""},
        {"//other:9000/x", "/live", "http://other:9000/x"},
        {"/moved?y=1", "/live/a?x=1", "http://h:8000/moved?y=1"},
        {"b.mp3", "/live/a.mp3?x=1", "http://h:8000/live/b.mp3"},
        {"b/c", "/live", "http://h:8000/b/c"},
        {"b", "/", "http://h:8000/b"},
        {"?y=2", "/live/a?x=1", "http://h:8000/live/a?y=2"},
        {"../up", "/live/a", "http://h:8000/live/../up"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(relayText::resolvedLocation(row.location, "h", 8000, row.path),
                  text(row.resolved))
            << row.location << " from " << row.path;
    }
}

// The map sorts by name, so content-type comes out first although icy-name is given first. An
// empty map gives an empty text, without a lone line feed.
TEST(relayText, headersAreListedOneALineInMapOrder) {
    EXPECT_EQ(relayText::headersText({{"icy-name", "A"}, {"content-type", "audio/mpeg"}}),
              text("content-type: audio/mpeg\nicy-name: A\n"));
    EXPECT_EQ(relayText::headersText({}), text());
}

// What relaydebug writes: the request without the password its path carries, and the upstream's
// header lines quoted (no line feed or escape byte of its own, no credential).
TEST(relayText, debugTextsMaskPasswordsAndQuoteTheUpstream) {
    // A real request is fed in, so the two functions are tested together. The mask ends at the
    // ampersand, which keeps the type parameter readable; carriage returns and the blank last line
    // are dropped.
    EXPECT_EQ(relayText::requestForLog(relayText::request("/live?pass=secret&type=.mp3",
                                                          "up.example:8000", "kx_rado2/1")),
              text("GET /live?pass=*&type=.mp3 HTTP/1.1\nHost: up.example:8000\n"
                   "User-Agent: kx_rado2/1 \nQuillon transport type: TCP\nAccept: */*\n"
                   "icy-metadata: 1\n"));
    // Each control byte becomes one question mark, so a value with a line feed cannot start a log
    // line of its own. Names are quoted just like values. In a URL only the user part and the pass
    // value are masked, while an authorization value is hidden whole.
    const struct {
        const char* name;
        const char* value;
        const char* shown;
    } rows[] = {
        {"icy-name", "A\n2099-01-01 00:00:00\tE\tforged",
         "icy-name: A?2099-01-01 00:00:00?E?forged\n"},
        {"icy-url", "http://u:pw@radio.example/?pass=x",
         "icy-url: http://*@radio.example/?pass=*\n"},
        {"authorization", "Basic c2VjcmV0", "authorization: *\n"},
        {"x\x1b[2Jname", "v", "x?[2Jname: v\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(relayText::headersText({{row.name, row.value}}), text(row.shown)) << row.name;
    }
}

// A result of 0 stands for no usable interval, which covers zero, negative, empty and non-numeric
// values. The rows from 32768 to 1000000 show that the size of the receive buffer is no upper
// limit; a number beyond int is held at INT_MAX.
TEST(relayText, anyPositiveMetadataIntervalIsTakenAndNothingElse) {
    const struct {
        const char* value;
        int interval;
    } rows[] = {{"8192", 8192},
                {" 16000", 16000},
                {"1", 1},
                {"32768", 32768},
                {"32769", 32769},
                {"65536", 65536},
                {"1000000", 1000000},
                {"99999999999999", INT_MAX},
                {"0", 0},
                {"-1", 0},
                {"-8192", 0},
                {"abc", 0},
                {"", 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(relayText::metadataInterval(row.value), row.interval) << row.value;
    }
}

// The block is a std::string and not a character pointer because its padding consists of zero
// bytes, which would end a C string early.
struct blockRow_t {
    std::string block;
    bool hasTitle;
    std::string title;
};

// Cuts the padding off the printed row. Where the block has no zero byte, find gives npos and
// substr takes all of it; a block of nothing but padding prints as "[]".
void PrintTo(const blockRow_t& row, std::ostream* out) {
    *out << "[" << row.block.substr(0, row.block.find('\0')) << "]";
}

class relayMetadataBlock : public ::testing::TestWithParam<blockRow_t> {};

TEST_P(relayMetadataBlock, yieldsTheTextBetweenItsTitleMarks) {
    // The starting text lets the row with an empty title prove something: the title must really be
    // overwritten with "", not merely left alone. What it holds after a false result is not
    // tested.
    text title("unchanged");
    EXPECT_EQ(relayText::titleFromMetadataBlock(text(GetParam().block), title),
              GetParam().hasTitle);
    if (GetParam().hasTitle) {
        EXPECT_EQ(title.hideAsString(), GetParam().title);
    }
}

// A title ends at the first quote followed by a semicolon, not at the first quote: "It's here"
// survives whole, while "A';B" is cut to "A". The key is found in any case and at any place in the
// block. The first row is padded to 32 bytes (19 of text and 13 zeros), as blocks come in
// multiples of 16.
INSTANTIATE_TEST_SUITE_P(
    rows, relayMetadataBlock,
    ::testing::Values(
        blockRow_t{std::string("StreamTitle='Song';") + std::string(13, '\0'), true, "Song"},
        blockRow_t{"StreamTitle='';", true, ""},
        blockRow_t{"StreamUrl='http://x/';StreamTitle='Artist - Title';", true, "Artist - Title"},
        blockRow_t{"StreamTitle='It's here';", true, "It's here"},
        blockRow_t{"StreamTitle='A';B';", true, "A"},
        blockRow_t{"streamtitle='lower';", true, "lower"}, blockRow_t{"StreamUrl='x';", false, ""},
        blockRow_t{"StreamTitle='open", false, ""}, blockRow_t{std::string(32, '\0'), false, ""}));

TEST(relayText, aBadBlockIsQuotedUpToItsPaddingAndShort) {
    EXPECT_EQ(
        relayText::metadataBlockForLog(text(std::string("Junk\x01;") + std::string(10, '\0'))),
        text("Junk?;"));
    // The 200 characters have to stay above quotedTextLength, or this would no longer test the
    // cut.
    EXPECT_EQ(relayText::metadataBlockForLog(text(std::string(200, 'x'))).size(),
              quil2SourceText::quotedTextLength);
}

// Both parentheses must be present and the type must not be empty. The order matters less: with
// the closing one in front, as in "a)b(audio/mpeg", the type runs to the end of the text, and what
// follows a closing one in its usual place is ignored.
TEST(relayText, theMimeTypeComesFromTheParentheses) {
    struct row_t {
        const char* contentType;
        bool found;
        const char* mimeType;
    };
    for (const row_t& row :
         {row_t{"misc/quillon(audio/aacp)", true, "audio/aacp"},
          row_t{"misc/quillon(audio/mpeg)x", true, "audio/mpeg"},
          row_t{"a)b(audio/mpeg", true, "audio/mpeg"}, row_t{"misc/quillon", false, ""},
          row_t{"misc/quillon()", false, ""}, row_t{"misc/quillon(audio", false, ""},
          row_t{"misc/quillon)(", false, ""}, row_t{"x)y(", false, ""}}) {
        // Made anew for each row, so a type found earlier cannot satisfy a later row.
        text mime;
        EXPECT_EQ(relayText::mimeTypeFromContentType(row.contentType, mime), row.found)
            << row.contentType;
        if (row.found) {
            EXPECT_EQ(mime, text(row.mimeType)) << row.contentType;
        }
    }
}

// The text of the failure that reading the headers throws, or "" when they are accepted.
std::string configFailure(const relayText::headerMap_t& headers, int dataType) {
    try {
        relayText::quilConfigFromHeaders(headers, dataType, "[P]");
        return "";
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error is turned into text; an exception of another kind leaves this
        // helper and fails the calling test.
        return e.what();
    }
}

// The data type is handed through to config.type: 2 goes with the 2.1 flavour and 1 with 2.0. The
// size 16377 is the largest accepted, since the next test sees 16378 refused.
TEST(relayText, quillonHeadersDescribeTheStream) {
    const auto config =
        relayText::quilConfigFromHeaders({{"content-type", "misc/quillon(audio/aacp)"},
                                          {"quillon-max-msg", "16377"},
                                          {"quillon-avg-bitrate", "96000"},
                                          {"quillon-max-bitrate", "128000"},
                                          {"quillon-title", "Name"},
                                          {"quillon-genre", "Genre"},
                                          {"quillon-url", "http://u/"}},
                                         2, "[P]");
    EXPECT_EQ(config.type, 2);
    EXPECT_EQ(config.mimeType, text("audio/aacp"));
    EXPECT_EQ(config.maxPayloadSize, 16377);
    EXPECT_EQ(config.avgBitrate, 96000);
    EXPECT_EQ(config.maxBitrate, 128000);
    EXPECT_EQ(config.icyName, text("Name"));
    EXPECT_EQ(config.icyGenre, text("Genre"));
    EXPECT_EQ(config.icyURL, text("http://u/"));
    // No header above supplies these two, so they must come out as 0 and not be left unset.
    EXPECT_EQ(config.desiredBufferSize, 0);
    EXPECT_EQ(config.icyPub, 0);

    // The least a 2.0 head needs: no mime type, the smallest accepted message size and a single
    // bitrate.
    const auto flat = relayText::quilConfigFromHeaders(
        {{"content-type", "misc/quillon"}, {"quillon-max-msg", "1"}, {"quillon-bitrate", "128"}}, 1,
        "[P]");
    EXPECT_EQ(flat.type, 1);
    EXPECT_EQ(flat.mimeType, text());
    EXPECT_EQ(flat.maxPayloadSize, 1);
    EXPECT_EQ(flat.avgBitrate, 128) << "the one bitrate replaces both";
    EXPECT_EQ(flat.maxBitrate, 128);

    const auto named = relayText::quilConfigFromHeaders(
        {{"content-type", "misc/quillon(audio/aacp)"}, {"quillon-max-msg", "1"}}, 1, "[P]");
    EXPECT_EQ(named.mimeType, text("audio/aacp")) << "a 2.0 head may name its type too";
}

TEST(relayText, badQuillonHeadersFailWithTheirTexts) {
    const relayText::headerMap_t good = {{"content-type", "misc/quillon(audio/mpeg)"},
                                         {"quillon-max-msg", "4096"},
                                         {"quillon-bitrate", "128000"}};
    // Both helpers change a copy, so each case differs from the accepted headers in one entry and
    // its failure can come from nothing else.
    auto with = [&](const char* name, const char* value) {
        relayText::headerMap_t h = good;
        h[name] = value;
        return h;
    };
    auto without = [&](const char* name) {
        relayText::headerMap_t h = good;
        h.erase(name);
        return h;
    };
    // The unchanged headers must pass first, or the failures below would prove nothing about the
    // header each one changes.
    EXPECT_EQ(configFailure(good, 2), "");
    EXPECT_EQ(configFailure(with("content-type", "misc/quillon"), 2),
              "[P] Bad mime-type [misc/quillon]");
    EXPECT_EQ(configFailure(with("content-type", "misc/quillon"), 1), "")
        << "the 2.0 flavour reads no mime type";
    EXPECT_EQ(configFailure(without("quillon-max-msg"), 2), "[P] Missing Quillon-Max-Msg header");
    // The accepted sizes run from 1 to 16377. The message shows the number as it was read, not the
    // header's text, which is why "lots" is reported as 0 further down.
    EXPECT_EQ(configFailure(with("quillon-max-msg", "0"), 2), "[P] Bad Quillon-Max-Msg value 0");
    EXPECT_EQ(configFailure(with("quillon-max-msg", "16378"), 2),
              "[P] Bad Quillon-Max-Msg value 16378");
    EXPECT_EQ(configFailure(with("quillon-max-msg", "lots"), 2), "[P] Bad Quillon-Max-Msg value 0");
    EXPECT_EQ(configFailure(with("quillon-max-msg", "-5"), 2), "[P] Bad Quillon-Max-Msg value -5");
    EXPECT_EQ(configFailure(without("quillon-bitrate"), 2), "") << "no bitrate: unknown";
    EXPECT_EQ(configFailure(with("quillon-bitrate", "0"), 2), "")
        << "what an upstream of ours says when its encoder named none";
    // The single bitrate has to go first, because it would replace both of the rates set here.
    // With both negative, the message tells which one is tested first.
    relayText::headerMap_t negative = without("quillon-bitrate");
    negative["quillon-avg-bitrate"] = "-1";
    negative["quillon-max-bitrate"] = "-2";
    EXPECT_EQ(configFailure(negative, 2), "[P] Bad avg bitrate specified (-1)")
        << "the average is tested first";
    // With a valid average the check gets as far as the maximum, which is still -2.
    negative["quillon-avg-bitrate"] = "64000";
    EXPECT_EQ(configFailure(negative, 2), "[P] Bad max bitrate specified (-2)");
}

} // namespace
