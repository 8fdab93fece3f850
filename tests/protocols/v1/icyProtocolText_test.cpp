// The v1 listener's reply heads and ICY metadata blocks, byte for byte.
#include "protocols/v1/icyProtocolText.h"

#include "service/cannedResponses.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

using icyProtocolText::maxMetadataTextLength;

std::string asText(const uniString::utf8& t) {
    return t.hideAsString();
}

// The interval is filled in but wantsMetadata keeps its default, so a test has to set that flag
// before icy-metaint shows up in the reply.
icyProtocolText::okReplyFields_t jazzStream() {
    icyProtocolText::okReplyFields_t f;
    f.name = "Jazz FM";
    f.genre = "Jazz";
    f.url = "http://jazz.example/";
    f.contentType = "audio/mpeg";
    f.isPublic = true;
    f.metaint = 8192;
    f.bitrate = 128;
    return f;
}

TEST(okReply, withAndWithoutMetadataInterval) {
    icyProtocolText::okReplyFields_t f = jazzStream();
    // Both replies share this head; the interval line goes between icy-pub and icy-br, so the
    // bitrate stays last.
    const std::string head =
        std::string(MSG_ICY_200) +
        "icy-name:Jazz FM\r\nicy-genre:Jazz\r\nicy-url:http://jazz.example/\r\n"
        "content-type:audio/mpeg\r\nicy-pub:1\r\n";
    EXPECT_EQ(asText(icyProtocolText::okReply(f)), head + "icy-br:128\r\n\r\n");
    f.wantsMetadata = true;
    EXPECT_EQ(asText(icyProtocolText::okReply(f)), head + "icy-metaint:8192\r\nicy-br:128\r\n\r\n");
}

// With CR and LF gone, the rest of the name stays on the icy-name line and cannot become a header
// of its own. The tab in the genre is dropped too, not replaced by a space.
TEST(okReply, dropsControlBytesFromSourceTexts) {
    icyProtocolText::okReplyFields_t f = jazzStream();
    f.name = "Jazz\r\nSet-Cookie: x";
    f.genre = "a\tb";
    f.isPublic = false;
    const std::string reply = asText(icyProtocolText::okReply(f));
    EXPECT_NE(reply.find("icy-name:JazzSet-Cookie: x\r\nicy-genre:ab\r\n"), std::string::npos);
    EXPECT_NE(reply.find("icy-pub:0\r\n"), std::string::npos);
}

TEST(redirectReply, namesTheServerTwiceWhateverItsLength) {
    // The 2000 extra characters would show a cut by a fixed-size buffer. The line end added in the
    // call below must be missing from both places where the address appears.
    const std::string server = "http://backup.example:8000/" + std::string(2000, 'x');
    const std::string reply = asText(icyProtocolText::redirectReply(server + "\r\n"));
    EXPECT_EQ(reply,
              "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\n"
              "Location: " +
                  server +
                  "\r\n\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\"" +
                  server + "\">HERE</a> for redirect.</BODY></HTML>");
}

// The length byte counts units of 16 bytes and does not count itself, so blockSize is 1 + 16 *
// lengthByte: a length byte of 2 gives 33.
struct block_t {
    size_t textLength;
    unsigned char lengthByte;
    size_t blockSize;
};

// The row as a test name shows it.
void PrintTo(const block_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.textLength << " text bytes";
}

class buildsMetadataBlock : public ::testing::TestWithParam<block_t> {};

TEST_P(buildsMetadataBlock, withAtLeastOneNul) {
    const uniString::utf8 text(GetParam().textLength, 'a');
    std::vector<unsigned char> block;
    icyProtocolText::metadataBlock(text, block);
    // This has to stop the test on a wrong size, since the checks below read the block by index
    // and by the text's length.
    ASSERT_EQ(block.size(), GetParam().blockSize);
    EXPECT_EQ(block[0], GetParam().lengthByte);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), block.begin() + 1));
    for (size_t i = 1 + text.size(); i < block.size(); ++i) {
        EXPECT_EQ(block[i], 0) << "byte " << i;
    }
}

// A text that is not empty takes textLength / 16 + 1 units, which leaves room for a NUL: 15 bytes
// fit one unit, 16 need two. 4079 is 255 * 16 - 1, the longest text one length byte can describe.
// An empty text is the lone byte 0.
INSTANTIATE_TEST_SUITE_P(table, buildsMetadataBlock,
                         ::testing::Values(block_t{0, 0, 1}, block_t{15, 1, 17}, block_t{16, 2, 33},
                                           block_t{31, 2, 33}, block_t{4079, 255, 4081}));

// An empty title is not an empty text: its 15 characters and one NUL fill one unit, plus the
// length byte.
TEST(metadataBlock, emptyTitleTextGivesSeventeenBytes) {
    std::vector<unsigned char> block;
    icyProtocolText::metadataBlock("StreamTitle='';", block);
    const std::vector<unsigned char> expected = {1,   'S', 't', 'r', 'e',  'a',  'm', 'T', 'i',
                                                 't', 'l', 'e', '=', '\'', '\'', ';', 0};
    EXPECT_EQ(block, expected);
}

TEST(metadataTextThatFits, keepsShortTextsAndClosesCutOnes) {
    // The 15 bytes taken off are the 13 of the opening "StreamTitle='" and the 2 of the closing
    // "';", so this text has exactly the greatest length and must come back unchanged.
    const uniString::utf8 fits = "StreamTitle='" + uniString::utf8(4079 - 15, 'x') + "';";
    ASSERT_EQ(fits.size(), maxMetadataTextLength);
    EXPECT_EQ(icyProtocolText::metadataTextThatFits(fits), fits);

    const uniString::utf8 longText = "StreamTitle='" + uniString::utf8(6000, 'y') + "';";
    const uniString::utf8 cut = icyProtocolText::metadataTextThatFits(longText);
    EXPECT_EQ(cut.size(), maxMetadataTextLength);
    EXPECT_EQ(asText(cut).substr(0, 14), "StreamTitle='y");
    // The closing quote and semicolon count towards the limit: 4077 bytes of the long text are
    // kept and these two follow.
    EXPECT_EQ(asText(cut).substr(cut.size() - 3), "y';");
}

TEST(metadataTextThatFits, cutsBeforeAWholeCharacter) {
    // Two-byte characters from offset 13 on: the cut at 4077 falls inside one.
    uniString::utf8 text = "StreamTitle='";
    while (text.size() < 5000) {
        text += "\xc3\xa9";
    }
    text += "';";
    const uniString::utf8 cut = icyProtocolText::metadataTextThatFits(text);
    // An upper bound and not an exact size, as keeping characters whole may leave the text a byte
    // short.
    ASSERT_LE(cut.size(), maxMetadataTextLength);
    // Takes off the 13 opening and 2 closing bytes; an even rest made of intact pairs shows that
    // no half character was left.
    const std::string body = asText(cut).substr(13, cut.size() - 15);
    ASSERT_EQ(body.size() % 2, 0u);
    for (size_t i = 0; i < body.size(); i += 2) {
        ASSERT_EQ(body.substr(i, 2), "\xc3\xa9") << "at " << i;
    }
    EXPECT_EQ(asText(cut).substr(cut.size() - 2), "';");
}

// The title ends at its own closing quote, not at the last one in the text, hence "a" when
// StreamUrl follows. An unclosed title and a text without StreamTitle both give an empty result,
// the same as a title that is really empty.
TEST(kx1MetadataToTitle, betweenTheQuotes) {
    EXPECT_EQ(icyProtocolText::kx1MetadataToTitle("StreamTitle='Artist - Song';"),
              uniString::utf8("Artist - Song"));
    EXPECT_EQ(icyProtocolText::kx1MetadataToTitle("StreamTitle='';"), uniString::utf8());
    EXPECT_EQ(icyProtocolText::kx1MetadataToTitle("StreamTitle='unclosed"), uniString::utf8());
    EXPECT_EQ(icyProtocolText::kx1MetadataToTitle("nothing"), uniString::utf8());
    EXPECT_EQ(icyProtocolText::kx1MetadataToTitle("StreamTitle='a';StreamUrl='b';"),
              uniString::utf8("a"));
}

} // namespace
