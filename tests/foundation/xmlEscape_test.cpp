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

TEST(xmlEscape, textFormReplacesTheTableCharactersAndWhatXmlForbids) {
    std::vector<escapeCase> const cases = {
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"\"x\">", "&quot;x&quot;&gt;"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\t\x07\r\n", "\t\xEF\xBF\xBD\r\n"},
        {"<\xFF>", "&lt;\xEF\xBF\xBD&gt;"},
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
        // A reference to a control character is not allowed in XML either.
        {"\x07", "&#65533;"},
        {"\x01\x08\x0B\x0C\x0E\x1F", "&#65533;&#65533;&#65533;&#65533;&#65533;&#65533;"},
        {"\t\n\r", "\t\n\r"},
        {std::string("a\0b", 3), "a&#65533;b"},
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

// Each maximal part that is no UTF-8 becomes one U+FFFD; well-formed characters pass.
TEST(xmlEscape, safeCharactersReplaceWhatIsNoXmlCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    std::vector<escapeCase> const cases = {
        {"plain <b>", "plain <b>"}, // markup is not its business
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
        {fffd, fffd}, // U+FFFD itself
        {"a\x80"
         "b",
         "a" + fffd + "b"},                              // a stray continuation byte
        {"\xC0\x80", fffd + fffd},                       // an overlong NUL
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // an overlong slash
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xE2\x82", fffd},                              // cut short at the end
        {"\xE2\x82x", fffd + "x"},                       // cut short by a plain byte
        {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd},       // U+FFFE and U+FFFF
        {"\xFF\xFE", fffd + fffd},
        {std::string("\0\x1B\t\x7F", 4), fffd + fffd + "\t\x7F"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8(c.expected), xmlSafeCharacters(utf8(c.input))) << c.input;
    }
}

} // namespace
