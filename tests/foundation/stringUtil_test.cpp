// Tests of the string utilities: number to text, splitting, trimming, ASCII-only classes and
// case folding (bytes of 0x80 and above untouched), the comparison of secrets, and typed reads
// from a map of texts.
#include "foundation/stringUtil.h"

#include <gtest/gtest.h>

#include <climits>

#include <vector>

using uniString::utf32;
using uniString::utf8;

namespace {

// Checks the string utilities mainly through tables of input and expected output, often running
// one row through several string types so that the overloads must agree. Many rows hold bytes of
// 0x80 and above or invalid UTF-8, which have to come through unchanged. The later tests build on
// the earlier ideas: reading a leading number, converting text to a type, and mapGet, which
// applies such conversions to map values. The enums declared first serve only as input for the
// number-to-text test.
enum plainMarker { plainZero, plainOne, plainSeven = 7 };
// A scoped enum does not convert to an integer by itself, so tos has to do it explicitly. The
// value 17 could not be mistaken for the enumerator's position, which is 1.
enum class scopedMarker { first = 3, second = 17 };

TEST(stringUtil, tosWritesAsADefaultStream) {
    EXPECT_EQ(stringUtil::tos(true), "1");
    EXPECT_EQ(stringUtil::tos(false), "0");
    EXPECT_EQ(stringUtil::tos(0.5), "0.5");
    // A default stream keeps six significant digits and turns to exponent form once the exponent
    // reaches 6 or drops below -4. So 1000000 becomes 1e+06 while 123456 stays plain, and 0.0001
    // stays plain while 0.00001 becomes 1e-05.
    EXPECT_EQ(stringUtil::tos(1000000.0), "1e+06");
    EXPECT_EQ(stringUtil::tos(123456.0), "123456");
    EXPECT_EQ(stringUtil::tos(0.0001), "0.0001");
    EXPECT_EQ(stringUtil::tos(0.00001), "1e-05");
    EXPECT_EQ(stringUtil::tos(2.0), "2");
    // An unsigned char is written as a character, not as a number: 65 gives "A".
    EXPECT_EQ(stringUtil::tos(static_cast<unsigned char>(65)), "A");
    EXPECT_EQ(stringUtil::tos(-7), "-7");
    EXPECT_EQ(stringUtil::tos(-1234567L), "-1234567");
    EXPECT_EQ(stringUtil::tos(4294967295u), "4294967295");
    EXPECT_EQ(stringUtil::tos(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(stringUtil::tos(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(stringUtil::tos(plainSeven), "7");
    EXPECT_EQ(stringUtil::tos(scopedMarker::second), "17");
    int object = 0;
    std::string const pointer = stringUtil::tos(static_cast<void*>(&object));
    // The address differs from run to run, so only its form is checked: "0x" followed by
    // lower-case hex digits.
    EXPECT_EQ(pointer.substr(0, 2), "0x");
    EXPECT_EQ(pointer.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_EQ(stringUtil::eol(), "\n");
}

TEST(stringUtil, tokenizerDropsEmptyPieces) {
    struct Case {
        char const* text;
        std::vector<std::string> pieces;
    };
    // Splitting ",a,,b," at each comma would give five pieces, of which the first, third and last
    // are empty; only "a" and "b" remain. Text made of separators alone therefore gives no pieces
    // at all.
    Case const cases[] = {
        {",a,,b,", {"a", "b"}},
        {"", {}},
        {",,,", {}},
        {"abc", {"abc"}},
        {"a,b", {"a", "b"}},
        {"\xC3\xA9,\xFF", {"\xC3\xA9", "\xFF"}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> fromText;
        for (auto const& piece : stringUtil::tokenizer(utf8(c.text), ',')) {
            // Each utf8 piece is turned into a std::string so that both overloads can be compared
            // with the same expected list.
            fromText.push_back(piece.hideAsString());
        }
        EXPECT_EQ(fromText, c.pieces) << c.text;
        EXPECT_EQ(stringUtil::tokenizer(std::string(c.text), ','), c.pieces) << c.text;
    }
    std::vector<unsigned char> const answer = {'o', 'k', '\n', '\n', 'x'};
    auto const lines = stringUtil::tokenizer(answer, static_cast<unsigned char>('\n'));
    // The two adjacent line feeds enclose an empty piece, which is dropped, so the "x" is at index
    // 1 and not 2.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::vector<unsigned char>{'x'});
    // safe_is_space is called with several character types in these tests; the lambda fixes the
    // argument to char, so the predicate has one clear signature.
    auto const words = stringUtil::tokenizer_if(
        std::string("a b\tc"), [](char c) { return stringUtil::safe_is_space(c); });
    EXPECT_EQ(words, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(stringUtil, stripWhitespaceTrimsOnlyAsciiSpace) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Bytes such as 0xA0 and 0x85 count as spaces in some single-byte character sets, but in UTF-8
    // they can be part of a longer character, so trimming must stop at them. The control byte 0x01
    // stops it as well, which keeps the space behind it.
    Case const cases[] = {
        {" \t a b \r\n", "a b"},
        {"   ", ""},
        {"x", "x"},
        {"", ""},
        {"\v\fy\v\f", "y"},
        {"\xA0 x \xA0", "\xA0 x \xA0"},
        {" \x85", "\x85"},
        {"\x01 x", "\x01 x"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(stringUtil::stripWhitespace(c.text), c.expected) << c.text;
        EXPECT_EQ(stringUtil::stripWhitespace(utf8(c.text)), utf8(c.expected)) << c.text;
        std::basic_string<unsigned char> const raw(c.text.begin(), c.text.end());
        EXPECT_EQ(stringUtil::stripWhitespace(raw),
                  std::basic_string<unsigned char>(c.expected.begin(), c.expected.end()));
    }
    utf32 wide;
    wide.push_back(' ');
    wide.push_back(0x3000); // a wide space, not ASCII: kept
    wide.push_back('\t');
    // The range from begin() + 1 to begin() + 2 holds just the middle character, so the blank
    // before it and the tab after it must both go.
    EXPECT_EQ(stringUtil::stripWhitespace(wide), utf32(wide.begin() + 1, wide.begin() + 2));
}

TEST(stringUtil, stripItemHonoursFrontAndBack) {
    auto isDash = [](char c) { return c == '-'; };
    // A lambda without captures converts to a plain function pointer, and this gives stripItem one
    // with a definite type.
    bool (*dash)(char) = isDash;
    // The two flags choose the front and the back in that order, and with both false the text
    // comes back unchanged.
    EXPECT_EQ(stringUtil::stripItem(std::string("--a--"), dash, true, false), "a--");
    EXPECT_EQ(stringUtil::stripItem(std::string("--a--"), dash, false, true), "--a");
    EXPECT_EQ(stringUtil::stripItem(std::string("--a--"), dash, false, false), "--a--");
    // When every character matches, stripping from one side alone must empty the string and stop
    // at its end.
    EXPECT_EQ(stringUtil::stripChar(std::string("----"), dash, false, true), "");
    EXPECT_EQ(stringUtil::stripChar(std::string("----"), dash, true, false), "");
}

TEST(stringUtil, characterClassesIgnoreHighBytes) {
    for (int v = 0; v < 256; ++v) {
        auto const byte = static_cast<unsigned char>(v);
        // Where char is signed, values from 128 up become negative here. Passing those straight to
        // the <cctype> functions would be undefined, so the char overloads are tested over the
        // whole range too.
        auto const c = static_cast<char>(v);
        // The range from '\t' to '\r' covers codes 9 to 13: tab, line feed, vertical tab, form
        // feed and carriage return.
        bool const space = v == ' ' || (v >= '\t' && v <= '\r');
        bool const alpha = (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z');
        // Upper and lower case ASCII letters are 32 apart, so 'A' at 65 becomes 'a' at 97.
        unsigned char const lower = (v >= 'A' && v <= 'Z') ? byte + 32 : byte;
        bool const hex = (v >= '0' && v <= '9') || (v >= 'a' && v <= 'f') || (v >= 'A' && v <= 'F');
        // std::stoul throws on text that is not a number, so it is called for hex digits only.
        // Other bytes are expected to give 0, the same as '0', so a caller needs isHexDigit to
        // tell the two apart.
        unsigned const hexValue = hex ? std::stoul(std::string(1, c), nullptr, 16) : 0;
        EXPECT_EQ(stringUtil::safe_is_space(byte), space) << v;
        EXPECT_EQ(stringUtil::safe_is_space(c), space) << v;
        EXPECT_EQ(stringUtil::safe_is_space(static_cast<unsigned int>(v)), space) << v;
        EXPECT_EQ(stringUtil::myspace(byte), space) << v;
        EXPECT_EQ(stringUtil::myspace(c), space) << v;
        EXPECT_EQ(stringUtil::safe_is_alpha(byte), alpha) << v;
        EXPECT_EQ(stringUtil::safe_is_alpha(c), alpha) << v;
        EXPECT_EQ(stringUtil::safe_to_lower(byte), lower) << v;
        EXPECT_EQ(stringUtil::safe_to_lower(c), static_cast<char>(lower)) << v;
        EXPECT_EQ(stringUtil::isHexDigit(byte), hex) << v;
        EXPECT_EQ(stringUtil::hexDigitValue(byte), hexValue) << v;
    }
    EXPECT_FALSE(stringUtil::myspace(0x120u)); // low byte is a space, the value is not
}

TEST(stringUtil, toLowerFoldsAsciiLettersOnly) {
    EXPECT_EQ(stringUtil::toLower(utf8("AbC-\xC3\x84")), utf8("abc-\xC3\x84"));
    // 0xC4 is an upper-case letter in Latin-1, as is 0xD6 below, yet both must stay as they are.
    EXPECT_EQ(stringUtil::toLower(std::string("MiXeD 123 \xC4")), "mixed 123 \xC4");
    std::basic_string<unsigned char> const raw = {'Q', 0xD6};
    EXPECT_EQ(stringUtil::toLower(raw), (std::basic_string<unsigned char>{'q', 0xD6}));
}

TEST(stringUtil, compareStringsWithoutCaseNeedsEqualLength) {
    using stringUtil::compareStringsWithoutCase;
    EXPECT_TRUE(compareStringsWithoutCase(utf8("Content-Type"), utf8("content-type")));
    EXPECT_FALSE(compareStringsWithoutCase(utf8("abc"), utf8("abcd")));
    // The second bytes, 0x84 and 0xA4, differ by 32 just as ASCII letters of different case do, so
    // folding without a check for the ASCII range would wrongly call these equal.
    EXPECT_FALSE(compareStringsWithoutCase(utf8("\xC3\x84"), utf8("\xC3\xA4")));
    EXPECT_TRUE(compareStringsWithoutCase(utf8(""), utf8("")));
}

TEST(stringUtil, readLeadingNumberRefusesWhatDoesNotFit) {
    // The flag tells whether the number fits the range, not whether there was one: "abc" and ""
    // give true with 0. 4294967298 is 2^32 + 2, which would pass as 2 if it were cut to 32 bits,
    // and the last row exceeds even 64 bits.
    const struct {
        const char* text;
        bool fits;
        long long value;
    } rows[] = {
        {"42", true, 42},
        {" -7x", true, -7},
        {"abc", true, 0},
        {"", true, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"4294967298", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& row : rows) {
        // No row expects 99, so the check on value proves it is written each time, including the 0
        // stored when the number is refused.
        long long value = 99;
        EXPECT_EQ(stringUtil::readLeadingNumber(uniString::utf8(row.text), INT_MIN, INT_MAX, value),
                  row.fits)
            << row.text;
        EXPECT_EQ(value, row.value) << row.text;
    }
}

TEST(stringUtil, constantTimeEqualsIsPlainByteEquality) {
    using stringUtil::constantTimeEquals;
    EXPECT_TRUE(constantTimeEquals("secret", "secret"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
    EXPECT_FALSE(constantTimeEquals("secret", "secret2"));
    EXPECT_FALSE(constantTimeEquals("secret", ""));
    // The explicit length keeps the zero byte inside each string. Both differ only after it, so a
    // comparison that stopped at the zero would find them equal.
    EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(stringUtil, stringToTypeForBool) {
    struct Case {
        char const* text;
        bool expected;
    };
    // Case folding is shown only for the first letter of "No" and "False". "0x1" is false in spite
    // of its nonzero hex value, and " false" is true because the leading space is not trimmed
    // before the comparison.
    Case const cases[] = {{"", false},      {"no", false},  {"No", false},  {"false", false},
                          {"False", false}, {"0", false},   {"0x1", false}, {"1", true},
                          {"yes", true},    {"true", true}, {"on", true},   {" false", true}};
    for (auto const& c : cases) {
        EXPECT_EQ(stringToType<bool>(utf8(c.text)), c.expected) << c.text;
    }
    // The number is read up to the first character that does not belong to it, so the "x" is
    // ignored.
    EXPECT_EQ(stringToType<int>(utf8("-12x")), -12);
    EXPECT_EQ(stringToType<std::string>(utf8("\xFF")), "\xFF");
}

TEST(stringUtil, mapGetConvertsPresentValuesAndDefaultsMissingOnes) {
    std::map<utf8, utf8> const values = {
        {"num", "12abc"}, {"empty", ""}, {"flag", "yes"}, {"Name", "Radio"}};
    EXPECT_EQ(mapGet(values, "num", 5), 12);
    EXPECT_EQ(mapGet(values, "missing", 5), 5);
    // The default stands in for a missing key only. A key with an empty value is converted like
    // any other, giving 0 here, false for the flag below and "" instead of "d" in the last check.
    EXPECT_EQ(mapGet(values, "empty", 5), 0);
    EXPECT_TRUE(mapGet(values, "flag", false));
    EXPECT_FALSE(mapGet(values, "empty", true));
    EXPECT_TRUE(mapGet(values, "nothing", true));
    EXPECT_EQ(mapGet(values, "Name", utf8("x")), utf8("Radio"));
    EXPECT_EQ(mapGet(values, "name", utf8("x")), utf8("x")); // keys match exactly
    EXPECT_EQ(mapGet(values, "Name", std::string()), "Radio");
    EXPECT_EQ(mapGet(values, "empty", std::string("d")), "");
}

} // namespace
