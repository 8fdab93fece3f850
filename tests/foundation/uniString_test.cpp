// Tests of the text types: byte-exact construction, concatenation, comparison and order,
// the bounded length and digit tests, atoi, and XML escaping for all three widths.
#include "foundation/uniString.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using uniString::utf16;
using uniString::utf32;
using uniString::utf8;

namespace {

// Takes a list of byte values because a zero or a byte above 0x7F is awkward in a literal: a zero
// would end the text when it is read through a plain pointer.
utf8 bytes(std::vector<unsigned char> const& b) {
    return utf8(b.begin(), b.end());
}

TEST(uniString, constructorsCopyBytesWithoutConversion) {
    // The zero in the middle shows that the given length, not a terminator, decides the size.
    unsigned char const raw[] = {0xFF, 0x00, 0x80};
    utf8 const text(raw, 3ul);
    ASSERT_EQ(text.size(), 3u);
    // The count 3 is needed here too, since std::string built from the bare literal would stop
    // after 0xFF.
    EXPECT_EQ(text.hideAsString(), std::string("\xFF\x00\x80", 3));

    // A bare pointer is read up to the first zero, so the size is 2. The std::string further down
    // carries its own length and keeps its zero, giving 3.
    EXPECT_EQ(utf8("ab\0cd").size(), 2u);
    EXPECT_EQ(utf8(reinterpret_cast<unsigned char const*>("xyz")), bytes({'x', 'y', 'z'}));
    EXPECT_EQ(utf8(3ul, 0xE9), bytes({0xE9, 0xE9, 0xE9}));
    EXPECT_EQ(utf8(2, 'q'), utf8("qq")); // two ints still mean count and byte
    EXPECT_EQ(utf8(std::string("a\0b", 3)).size(), 3u);
    std::vector<unsigned char> const v = {1, 2, 3};
    EXPECT_EQ(utf8(v.cbegin(), v.cend()), bytes({1, 2, 3}));
    char const* range = "hello";
    // The range is half open: offsets 1 to 3 of "hello" are taken and offset 4 is not.
    EXPECT_EQ(utf8(range + 1, range + 4), utf8("ell"));
    std::basic_string<unsigned char> const plain(2, 0x41);
    EXPECT_EQ(utf8(plain), utf8("AA"));
    EXPECT_TRUE(utf8(static_cast<char const*>(nullptr)).empty());
}

TEST(uniString, concatenationAppendsBytesInOrder) {
    utf8 const a("ab");
    EXPECT_EQ(a + utf8("cd"), utf8("abcd"));
    EXPECT_EQ(a + "cd", utf8("abcd"));
    EXPECT_EQ(a + std::string("c\0d", 3), bytes({'a', 'b', 'c', 0, 'd'}));
    EXPECT_EQ(a + 'c', utf8("abc"));
    EXPECT_EQ(a + static_cast<unsigned char>(0xF0), bytes({'a', 'b', 0xF0}));
    EXPECT_EQ("x" + a, utf8("xab"));
    EXPECT_EQ(std::string("y") + a, utf8("yab"));
    // A null pointer appends nothing, just as it constructs an empty text above.
    EXPECT_EQ(a + static_cast<char const*>(nullptr), a);

    utf8 b("1");
    b += utf8("2");
    b += '3';
    // 0x34 is the ASCII code of '4', so the byte is appended as it is and not as the decimal text
    // 52.
    b += static_cast<unsigned char>(0x34);
    b += "5";
    b += std::string("6");
    b += reinterpret_cast<unsigned char const*>("7");
    b += std::basic_string<unsigned char>(1, '8');
    b += static_cast<char const*>(nullptr);
    EXPECT_EQ(b, utf8("12345678"));
    // The result must be the object itself and not a copy, so that appends can be chained.
    EXPECT_EQ(&(b += "9"), &b);
}

TEST(uniString, equalityIsExactAndOrderIsUnsignedBytes) {
    EXPECT_TRUE(utf8("abc") == "abc");
    EXPECT_FALSE(utf8("abc") == "ab");
    EXPECT_FALSE(utf8("ab") == "abc");
    EXPECT_TRUE(utf8("") == "");
    char const s[] = "abcd";
    // s + 1 to s + 3 covers "bc". The longer "bcd" must fail even though it begins with the same
    // two bytes.
    EXPECT_TRUE(utf8("bc").equals(s + 1, s + 3));
    EXPECT_FALSE(utf8("bcd").equals(s + 1, s + 3));

    // As signed chars 0x80 would be -128 and sort before 0x7F, so this fails if the comparison
    // ever uses plain char on such a platform.
    EXPECT_LT(bytes({0x7F}), bytes({0x80}));
    // A text that is a prefix of another sorts first, even when the extra byte is zero.
    EXPECT_LT(bytes({0x41}), bytes({0x41, 0x00}));
    EXPECT_LT(utf8("Z"), utf8("a"));
    // The entries are given in descending order, so 1, 2, 3 can come only from the map's sorting.
    // A signed comparison would move 0xC3 to the front.
    std::map<utf8, int> const ordered = {{bytes({0xC3}), 3}, {utf8("b"), 2}, {utf8("a"), 1}};
    std::vector<int> order;
    for (auto const& entry : ordered) {
        order.push_back(entry.second);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(uniString, strlenStopsAtZeroMaximumOrNull) {
    unsigned char const text[] = {'a', 'b', 'c', 0, 'd'};
    // 0xD800 is half of a surrogate pair, yet it counts as one unit: the length is in units, not
    // characters.
    unsigned short const units[] = {0x41, 0xD800, 0, 0x42};
    EXPECT_EQ(uniString::strlen("abc"), 3u);
    EXPECT_EQ(uniString::strlen(static_cast<char const*>(nullptr)), 0u);
    EXPECT_EQ(uniString::strlen(static_cast<unsigned char const*>(nullptr)), 0u);
    EXPECT_EQ(uniString::strlen(text), 3u);
    EXPECT_EQ(uniString::strlen(text, 0), 0u);
    EXPECT_EQ(uniString::strlen(text, 2), 2u);
    EXPECT_EQ(uniString::strlen(text, 10), 3u);
    EXPECT_EQ(uniString::strlen(static_cast<unsigned char const*>(nullptr), 5), 0u);
    EXPECT_EQ(uniString::strlen(units, 4), 2u);
    EXPECT_EQ(uniString::strlen(units, 1), 1u);
    EXPECT_EQ(uniString::strlen(static_cast<unsigned short const*>(nullptr), 4), 0u);
}

TEST(uniString, isANumberOnlyForAsciiDigits) {
    // The range goes past one byte to catch a test that narrows its argument: 0x130 cut to eight
    // bits is 0x30, the digit '0'.
    for (unsigned v = 0; v < 0x200; ++v) {
        bool const digit = v >= 0x30 && v <= 0x39;
        EXPECT_EQ(uniString::is_a_number(v), digit) << v;
        if (v < 0x100) {
            EXPECT_EQ(uniString::is_a_number(static_cast<unsigned char>(v)), digit) << v;
        }
    }
    EXPECT_FALSE(uniString::is_a_number(0x130u));
}

TEST(uniString, atoiReadsTheLeadingNumber) {
    struct Case {
        char const* text;
        int expected;
    };
    // Leading blanks and a sign are accepted, reading stops at the first other character, and a
    // text without leading digits gives 0.
    Case const cases[] = {{"42", 42},    {"  -17x", -17}, {"+8", 8},
                          {"12abc", 12}, {"abc", 0},      {"", 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(atoi(utf8(c.text)), c.expected) << c.text;
        EXPECT_EQ(atoi(reinterpret_cast<unsigned char const*>(c.text)), c.expected) << c.text;
    }
}

// The five markup characters become entities; what XML forbids (a control byte, bytes that
// are no UTF-8) becomes U+FFFD; UTF-8 characters and line ends stay.
TEST(uniString, escapeXmlReplacesTheFiveCharactersAndWhatXmlForbids) {
    // Five bytes become entities, and 0x01, 0x80 and 0xFF each become their own U+FFFD. 0xC3 0xA9
    // passes because the two bytes form one character.
    utf8 const text = bytes({'<', 'a', '>', '&', '\'', '"', 0x01, 0x0A, 0x80, 0xC3, 0xA9, 0xFF});
    EXPECT_EQ(text.escapeXML(),
              utf8("&lt;a&gt;&amp;&apos;&quot;") +
                  bytes({0xEF, 0xBF, 0xBD, 0x0A, 0xEF, 0xBF, 0xBD, 0xC3, 0xA9, 0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(utf8("plain").escapeXML(), utf8("plain"));
    EXPECT_TRUE(utf8().escapeXML().empty());
    EXPECT_EQ(uniString::xmlEscapes<utf8>::table().size(), 5u);
}

TEST(uniString, escapeServesWideTextWithItsOwnTable) {
    utf32 wide;
    wide.push_back('<');
    wide.push_back(0x20AC);
    wide.push_back(0x13C); // its low byte is '<' but it is another character
    utf32 const escaped = uniString::escape(wide, uniString::xmlEscapes<utf32>::table());
    // The expected bytes are UTF-8: 0x20AC is E2 82 AC and 0x13C is C4 BC.
    EXPECT_EQ(escaped.toUtf8(false), utf8("&lt;\xE2\x82\xAC\xC4\xBC"));

    // Both bytes of 0x2626 equal '&' (0x26), so a search by bytes instead of whole units would
    // wrongly escape it.
    unsigned short const units[] = {'"', 0x2626, '&', 0};
    utf16 const escaped16 = uniString::escape(utf16(units), uniString::xmlEscapes<utf16>::table());
    unsigned short const expected[] = {'&', 'q', 'u', 'o', 't', ';', 0x2626,
                                       '&', 'a', 'm', 'p', ';', 0};
    EXPECT_EQ(escaped16, utf16(expected));
}

TEST(uniString, wideTypesBuildFromZeroTerminatedUnitsAndReversedRanges) {
    unsigned int const points[] = {1, 0x1F600, 3, 0, 9};
    utf32 const text(points);
    ASSERT_EQ(text.size(), 3u);
    // Reverse iterators are no pointers, so this range constructor has to work with iterators in
    // general.
    utf32 const reversed(text.rbegin(), text.rend());
    EXPECT_EQ(reversed, utf32(std::basic_string<unsigned int>{3, 0x1F600, 1}));
    // A unit with all bits set is ordinary content. The zero alone ends the text.
    unsigned short const units[] = {0xFFFF, 0};
    EXPECT_EQ(utf16(units).size(), 1u);
    EXPECT_TRUE(utf16(static_cast<unsigned short const*>(nullptr)).empty());
}

} // namespace
