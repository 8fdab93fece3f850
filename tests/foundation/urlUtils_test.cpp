// URL escaping, unescaping, query strings and URL text forms, as tables of cases.
#include "foundation/urlUtils.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace urlUtils;
using uniString::utf8;

// The fields are std::string and not char pointers because some cases contain zero bytes.
struct textCase {
    std::string input;
    std::string expected;
};

TEST(urlUtils, escapeURIEscapesEverythingButTheUnreservedSet) {
    std::string const unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
    // Escaping works on bytes, so the two bytes of one UTF-8 character give two escapes. The hex
    // digits are upper case, with a leading zero where needed.
    std::vector<textCase> const cases = {
        {"", ""},
        {unreserved, unreserved},
        {"%", "%25"},
        {"a b/c", "a%20b%2Fc"},
        {"\xC3\xA9", "%C3%A9"},
        {"!*'()", "%21%2A%27%28%29"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"\x1F?", "%1F%3F"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected, escapeURI(utf8(c.input))) << c.input;
    }
}

TEST(urlUtils, escapeRulesAndSets) {
    EXPECT_EQ("%0A", hexEscape('\n'));
    // Where char is signed, 0xFE is negative. It must still give two digits and not a
    // sign-extended value.
    EXPECT_EQ("%FE", hexEscape('\xFE'));
    // The argument includes the percent sign. 0x4A is 74, the code of 'J', and both cases of the
    // hex digit are accepted.
    EXPECT_EQ('J', hexPairToChar("%4a"));
    EXPECT_EQ('J', hexPairToChar("%4A"));
    // Path: the RFC 2396 marks and "/;:@&=+$," stay; other bytes are escaped.
    EXPECT_EQ("/a;b:c@d&e=f+g$h,i!~*'()%20%3F%C3",
              escapeWith(std::string("/a;b:c@d&e=f+g$h,i!~*'() ?\xC3"), pathSafeChars,
                         &escapeUnlessSafe));
    // Query: the listed bytes and control bytes are escaped; high bytes stay.
    EXPECT_EQ("a%26b%3Dc%0A%7F\xC3\xA9-!",
              escapeWith(utf8("a&b=c\n\x7F\xC3\xA9-!"), queryEscapeChars, &escapeIfListed));
    // The shared 'b' is counted once, so the union is a, b and c.
    EXPECT_EQ(3u, charSetUnion(makeCharSet("ab"), makeCharSet("bc")).size());
    // 62 letters and digits plus "-_.~" make 66. The older set has nine marks, "-_.!~*'()", and so
    // 71.
    EXPECT_EQ(66u, rfc3986Unreserved.size());
    EXPECT_EQ(71u, rfc2396Unreserved.size());
}

TEST(urlUtils, unescapeURIIsLenient) {
    // What is not a full escape is copied unchanged and raises no error. In "%4%41" and "%%41" the
    // valid-looking %41 is not decoded, because the failed escape before it takes its percent sign
    // along. A plus sign stays a plus here, unlike in unescapeStrict.
    std::vector<textCase> const cases = {
        {"%41%62", "Ab"},
        {"%4a", "J"},
        {"100%", "100%"},
        {"%G1x", "%G1x"},
        {"a+b", "a+b"},
        {"%4%41", "%4%41"},
        {"%%41", "%%41"},
        {"%4", "%4"},
        {"", ""},
        {"%00", std::string(1, '\0')},
        {"%C3%a9", "\xC3\xA9"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8(c.expected), unescapeURI(c.input)) << c.input;
    }
}

TEST(urlUtils, unescapeStrictDecodesPlusAndEscapes) {
    EXPECT_EQ("a b c", unescapeStrict("a+b%20c"));
    EXPECT_EQ("", unescapeStrict(""));
    // The percent sign that comes out of %25 is not taken as the start of another escape.
    EXPECT_EQ("J%", unescapeStrict("%4a%25"));
}

TEST(urlUtils, unescapeStrictNamesThePositionOfABadEscape) {
    // Positions count from 0 and name the offending character. When the text ends too early, the
    // position is its length, 5 for "abc%4". In "%%" the wrong digit at 1 is reported, not the
    // missing one after it.
    std::vector<textCase> const cases = {
        {"%4G", "Bad data encoding. Expected hex digit at position 2"},
        {"ab%G1", "Bad data encoding. Expected hex digit at position 3"},
        {"%%", "Bad data encoding. Expected hex digit at position 1"},
        {"abc%4", "Bad data encoding. Incomplete escape sequence at position 5"},
        {"%", "Bad data encoding. Incomplete escape sequence at position 1"},
    };
    for (auto const& c : cases) {
        try {
            unescapeStrict(c.input);
            // ADD_FAILURE records the failure without throwing, so the handler below does not see
            // it.
            ADD_FAILURE() << "no exception for " << c.input;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(c.expected, e.what()) << c.input;
        }
    }
}

TEST(urlUtils, parseStringOfOddQueries) {
    typedef std::vector<std::pair<std::string, std::string>> entries_t;
    struct queryCase {
        std::string input;
        entries_t expected;
    };
    // An entry is split at its first '=', so "a=b=c" has the value "b=c". Empty pieces before or
    // between separators become empty entries, but a trailing '&' adds none. Repeated names are
    // kept in order, and a plus sign is not turned into a space.
    std::vector<queryCase> const cases = {
        {"a=b&c", {{"a", "b"}, {"c", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"&x", {{"", ""}, {"x", ""}}},
        {"a&&b", {{"a", ""}, {"", ""}, {"b", ""}}},
        {"a&", {{"a", ""}}},
        {"", {}},
        {"n=1&n=2", {{"n", "1"}, {"n", "2"}}},
        {"a+b=c+d", {{"a+b", "c+d"}}},
        {"%41=%4a%20x&=v", {{"A", "J x"}, {"", "v"}}},
    };
    for (auto const& c : cases) {
        urlQuery q;
        // The old entry must disappear, which shows that parseString replaces the list, even for
        // an empty input.
        q.entries.push_back(urlQueryEntry(utf8("old"), utf8("entry")));
        q.parseString(c.input);
        entries_t got;
        for (auto const& e : q.entries) {
            got.emplace_back(e.name.hideAsString(), e.value.hideAsString());
        }
        EXPECT_EQ(c.expected, got) << c.input;
        // An entry with empty name and value still counts, so "&x" does not leave an empty query.
        EXPECT_EQ(c.expected.empty(), q.empty()) << c.input;
    }
}

TEST(urlUtils, queryPrinting) {
    // An empty value is printed without its '=', so "a=" comes back as "a". The "%26" and "%3D"
    // row shows that the text is split before it is decoded, since otherwise y would become a
    // second entry.
    std::vector<textCase> const cases = {
        {"a=", "a"},
        {"a=b&c", "a=b&c"},
        {"v=x%26y%3Dz", "v=x%26y%3Dz"},
        {"v=line%0Aend", "v=line%0Aend"},
        {"v=%C3%A9", "v=\xC3\xA9"},
        {"sp=a%20b", "sp=a%20b"},
        {"&x", "&x"},
    };
    for (auto const& c : cases) {
        urlQuery q;
        q.parseString(c.input);
        EXPECT_EQ(c.expected, q.toString()) << c.input;
    }
    urlQuery cleared;
    cleared.parseString("a=b");
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ("", cleared.toString());
}

TEST(urlUtils, urlBuilderTextForms) {
    // This constructor takes no scheme, and "http" is what results. The path is given unescaped
    // and escaped when printed.
    urlBuilder plain(utf8("example.test"), "8000", utf8("/x y"));
    EXPECT_EQ("http", plain.getScheme());
    EXPECT_EQ(utf8("example.test"), plain.getHost());
    EXPECT_EQ("8000", plain.getPort());
    EXPECT_EQ("http://example.test:8000/x%20y", plain.toString());
    EXPECT_EQ("/x%20y", plain.pathAndQuery());

    // An empty port leaves out the colon as well.
    urlBuilder noPort(utf8("h"), "", utf8("/p"));
    EXPECT_EQ("http://h/p", noPort.toString());
    // getPath returns the raw bytes while toString escapes them. High bytes are escaped in a path
    // but left alone in a query.
    noPort.setPath(utf8("/q\xC3\xA9"));
    EXPECT_EQ(utf8("/q\xC3\xA9"), noPort.getPath());
    EXPECT_EQ("http://h/q%C3%A9", noPort.toString());

    urlQuery query;
    query.parseString("mode=viewxml&page=1");
    urlBuilder full("https", urlAuthority(utf8("h"), "81", utf8("me:pw")), utf8("/admin.cgi"),
                    query);
    EXPECT_EQ("https://me:pw@h:81/admin.cgi?mode=viewxml&page=1", full.toString());
    EXPECT_EQ("/admin.cgi?mode=viewxml&page=1", full.pathAndQuery());
}

TEST(urlUtils, authorityTextForms) {
    EXPECT_EQ("me:pw@h:1", urlAuthority(utf8("h"), "1", utf8("me:pw")).toString());
    // The slash in the user part is escaped because it would otherwise end the authority. The
    // colon in "me:pw" stays.
    EXPECT_EQ("a%2Fb@h", urlAuthority(utf8("h"), "", utf8("a/b")).toString());
    // The host is written as it is, not escaped.
    EXPECT_EQ("h st", urlAuthority(utf8("h st"), "", utf8("")).toString());
    // Without user part and port, neither '@' nor ':' is written.
    EXPECT_EQ("", urlAuthority().toString());
}

} // namespace
