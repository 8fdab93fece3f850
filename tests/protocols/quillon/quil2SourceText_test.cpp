// The Quillon 2 source's message texts read without a socket: payload texts, the login fields,
// numbers, pairs, the upload announcement, the name formats and quoted peer text.
#include "protocols/quillon/quil2SourceText.h"

#include "service/stream/quilMessage.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The payload's size is passed on its own, so a payload with zero bytes inside is framed whole
// instead of being cut at the first one.
std::vector<unsigned char> frameOf(const std::string& payload) {
    std::vector<unsigned char> frame;
    formMessage(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), 0x1001,
                frame);
    return frame;
}

std::string text(const uniString::utf8& u) {
    return u.hideAsString();
}

// The end of the text is whichever comes first: a zero byte, the length the frame announces, or
// the last byte the frame really holds.
TEST(quil2SourceText, payloadTextEndsAtTheFirstZeroByteOrThePayload) {
    EXPECT_EQ(text(quil2SourceText::payloadText(frameOf("2.1"))), "2.1");
    // The explicit 5 keeps the bytes after the zero; built from the literal alone, the string
    // would already end at "ab" and the case would prove nothing.
    EXPECT_EQ(text(quil2SourceText::payloadText(frameOf(std::string("ab\0cd", 5)))), "ab");
    EXPECT_EQ(text(quil2SourceText::payloadText(frameOf(""))), "");
    std::vector<unsigned char> cut = frameOf("abcdef");
    // Eight bytes are the six of the header and "ab", while the length field still says 6.
    cut.resize(8); // a frame shorter than its length field says: read no further than it holds
    EXPECT_EQ(text(quil2SourceText::payloadText(cut)), "ab");
}

struct login_t {
    std::string text;
    int fieldsFound;
    std::string version;
    uint32_t streamID;
    std::string userID;
    std::string password;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// login_t; a failing row is then named by its input text.
void PrintTo(const login_t& row, std::ostream* out) {
    *out << "[" << row.text << "]";
}

class quil2SourceLogin : public ::testing::TestWithParam<login_t> {};

TEST_P(quil2SourceLogin, splitsAtTheFirstThreeColons) {
    const login_t& row = GetParam();
    const quil2SourceText::loginFields_t fields = quil2SourceText::readLogin(row.text);
    EXPECT_EQ(fields.fieldsFound, row.fieldsFound);
    EXPECT_EQ(fields.version, row.version);
    EXPECT_EQ(fields.streamID, row.streamID);
    EXPECT_EQ(text(fields.userID), row.userID);
    EXPECT_EQ(text(fields.password), row.password);
}

// A field before the password counts as stored only once a colon ends it: "2:1" finds two fields
// but leaves the stream at 0, and "2" finds one but leaves the version empty. The password is
// whatever follows the third colon, further colons included, and may be empty. Blanks around the
// version are dropped, "7x" reads as 7, and -1 wraps to 4294967295 in the unsigned stream id.
INSTANTIATE_TEST_SUITE_P(table, quil2SourceLogin,
                         ::testing::Values(login_t{"2:1:dj:secret", 4, "2", 1, "dj", "secret"},
                                           login_t{" 2 : 7x:u:p", 4, "2", 7, "u", "p"},
                                           login_t{"2.1:3:u:a:b:c", 4, "2.1", 3, "u", "a:b:c"},
                                           login_t{"2:1:u:", 4, "2", 1, "u", ""},
                                           login_t{"2:-1:u:p", 4, "2", 4294967295u, "u", "p"},
                                           login_t{"2:1:u", 3, "2", 1, "", ""},
                                           login_t{"2:1", 2, "2", 0, "", ""},
                                           login_t{"2", 1, "", 0, "", ""},
                                           login_t{"", 1, "", 0, "", ""}));

struct number_t {
    std::string text;
    int value;
};

void PrintTo(const number_t& row, std::ostream* out) {
    *out << "[" << row.text << "]";
}

class quil2SourceNumber : public ::testing::TestWithParam<number_t> {};

TEST_P(quil2SourceNumber, readsAsAtoiWithoutOverflow) {
    EXPECT_EQ(quil2SourceText::readNumber(GetParam().text), GetParam().value);
}

// Reading stops at the first character that is no digit, so "12abc" gives 12, and a sign parted
// from its digits, as in "- 3", gives 0. Values beyond the range of int stop at its ends.
INSTANTIATE_TEST_SUITE_P(table, quil2SourceNumber,
                         ::testing::Values(number_t{"128000", 128000}, number_t{"  \t42", 42},
                                           number_t{"+5", 5}, number_t{"-1", -1},
                                           number_t{"12abc", 12}, number_t{"abc", 0},
                                           number_t{"", 0}, number_t{"- 3", 0},
                                           number_t{"99999999999999999999", INT_MAX},
                                           number_t{"-99999999999999999999", INT_MIN}));

TEST(quil2SourceText, pairsSplitAtTheFirstColon) {
    // No input here yields -7, so an untouched variable can be told from one set to 0.
    int a = -7;
    int b = -7;
    EXPECT_FALSE(quil2SourceText::readPair("128000", a, b));
    EXPECT_EQ(a, -7) << "nothing is stored without a colon";
    EXPECT_TRUE(quil2SourceText::readPair("abc:7", a, b));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 7);
    // The second number is read from "2:3" and stops at the colon.
    EXPECT_TRUE(quil2SourceText::readPair("1:2:3", a, b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

TEST(quil2SourceText, specialFileStartLowersTheKindAndReadsTheSizeUnsigned) {
    std::string kind;
    uint32_t size = 0;
    EXPECT_FALSE(quil2SourceText::readSpecialFileStart("intro", kind, size));
    // A size of 0 is still read successfully, so a caller that minds empty uploads has to check
    // for it.
    ASSERT_TRUE(quil2SourceText::readSpecialFileStart("Intro:0", kind, size));
    EXPECT_EQ(kind, "intro");
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(quil2SourceText::readSpecialFileStart("BACKUP:-1", kind, size));
    EXPECT_EQ(kind, "backup");
    EXPECT_EQ(size, 4294967295u);
}

TEST(quil2SourceText, formatsPutTheReceivedTextInTheFirstSlot) {
    EXPECT_EQ(text(quil2SourceText::applyFormat("", "Jazz")), "Jazz");
    // Only the first %s is a slot; the second stays as literal text.
    EXPECT_EQ(text(quil2SourceText::applyFormat("[%s] (%s)", "Jazz")), "[Jazz] (%s)");
    // Without a slot the format stands alone and the received text is dropped.
    EXPECT_EQ(text(quil2SourceText::applyFormat("Jazz FM", "Rock")), "Jazz FM");
}

TEST(quil2SourceText, quotedTextHasNoControlBytesAndIsCut) {
    // Each control byte becomes its own question mark, so "\r\n" gives two.
    EXPECT_EQ(text(quil2SourceText::forLog("a\tb\r\nc")), "a?b??c");
    EXPECT_EQ(quil2SourceText::forLog(std::string(200, 'x')).size(),
              quil2SourceText::quotedTextLength);
}

} // namespace
