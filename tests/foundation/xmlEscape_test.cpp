// Page-text XML escaping: the entity table and both escape forms.
#include "foundation/xmlEscape.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

struct escapeCase {
    std::string input;
    std::string expected;
};

TEST(xmlEscape, tableHoldsExactlyTheFiveEntities) {
    std::map<char, std::string> const expected = {
        {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};
    EXPECT_EQ(expected, xmlEscapes);
}

TEST(xmlEscape, textFormReplacesOnlyTheTableCharacters) {
    std::vector<escapeCase> const cases = {
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"\"x\">", "&quot;x&quot;&gt;"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\t\x07\r\n", "\t\x07\r\n"},
        {"", ""},
        {"&lt;", "&amp;lt;"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8(c.expected), escapeXML(utf8(c.input))) << c.input;
    }
}

TEST(xmlEscape, stringFormAddsNumericReferencesByteByByte) {
    std::vector<escapeCase> const cases = {
        {"\xC3\xA9", "&#195;&#169;"},
        {"\x07", "&#7;"},
        {"\x01\x08\x0B\x0C\x0E\x1F", "&#1;&#8;&#11;&#12;&#14;&#31;"},
        {"\t\n\r", "\t\n\r"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\x7F\x80\xFF", "\x7F&#128;&#255;"},
        {"\"", "&quot;"},
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"", ""},
        {"&lt;", "&amp;lt;"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected, escapeXML(c.input)) << c.input;
    }
}

} // namespace
