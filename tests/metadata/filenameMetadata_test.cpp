// Tests of the file-name pattern matcher: a table of patterns and titles with the tokens or the
// exact error text each gives, the pattern compiler's errors, and the token map's behaviour
// across parses.
#include "metadata/filenameMetadata.h"

#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

using tokens_t = std::map<std::string, std::string>;

// Copies the tokens into a map of ordinary strings, so a whole result can be compared with a
// literal in one check, whatever order the matcher's own map keeps.
tokens_t plain(filenameMetadata::tokenMap_t const& tokens) {
    tokens_t result;
    for (auto const& token : tokens) {
        result[token.first.hideAsString()] = token.second.hideAsString();
    }
    return result;
}

// One row of the matcher table. With a null error the tokens must match exactly, with none left
// over; otherwise only the error text counts.
struct matchCase {
    char const* pattern;
    char const* text;
    tokens_t tokens;   // expected on success
    char const* error; // expected what() on failure, or null
};

// The brackets make leading and trailing blanks visible in a failure message, which matters for
// the trimming rows.
std::ostream& operator<<(std::ostream& os, matchCase const& c) {
    return os << "pattern [" << c.pattern << "] text [" << c.text << "]";
}

class patternMatch : public ::testing::TestWithParam<matchCase> {};

// Each row gets its own matcher, so no tokens can carry over from another row.
TEST_P(patternMatch, givesTokensOrExactError) {
    matchCase const& c = GetParam();
    filenameMetadata matcher;
    // Kept outside the try block, so a pattern that does not compile fails the test and is not
    // mistaken for the expected parse error.
    matcher.setPattern(c.pattern);
    if (c.error == nullptr) {
        matcher.parse(c.text);
        EXPECT_EQ(plain(matcher.getTokens()), c.tokens);
        EXPECT_EQ(matcher.countTokens(), c.tokens.size());
        return;
    }
    try {
        matcher.parse(c.text);
        FAIL() << "no error; tokens " << plain(matcher.getTokens()).size();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

// Matching starts at the right end. For "%R - %N" and "A - B - C", %N takes C back to the last
// separator, and %R gets the rest, "A - B". For "%N %Y" and "Song 123456", the year takes 3456,
// but the blank does not directly precede it, so the parse fails and quotes the unread "Song 12".
// An empty text fails for "%N", while a single blank matches, is trimmed to nothing and gives no
// token. Error texts show the pattern with keys in place of letters, such as %TIT2 for %N.
INSTANTIATE_TEST_SUITE_P(
    table, patternMatch,
    ::testing::Values(
        // The whole title, trimmed.
        matchCase{"%N", "  Song title  ", {{"TIT2", "Song title"}}, nullptr},
        matchCase{"%N", "\t Song \r\n", {{"TIT2", "Song"}}, nullptr},
        matchCase{"%N", "", {}, "Premature end of data (%TIT2)"}, matchCase{"%N", " ", {}, nullptr},
        matchCase{"%N", "Intro.mp3", {{"TIT2", "Intro.mp3"}}, nullptr},
        // A no-break space (U+00A0) is not white space.
        matchCase{"%N", "\xC2\xA0x", {{"TIT2", "\xC2\xA0x"}}, nullptr},
        // Right to left: the right-hand separator wins.
        matchCase{"%R - %N", "A - B - C", {{"TIT2", "C"}, {"TPE1", "A - B"}}, nullptr},
        matchCase{"%R - %N", "Title", {}, "Premature end of data (%TPE1 - )"},
        matchCase{"%R - %N",
                  "Bj\xC3\xB6rk - J\xC3\xB3ga",
                  {{"TIT2", "J\xC3\xB3ga"}, {"TPE1", "Bj\xC3\xB6rk"}},
                  nullptr},
        matchCase{"%R - %A - %N",
                  "Art - Alb - Song",
                  {{"TIT2", "Song"}, {"TPE1", "Art"}, {"TALB", "Alb"}},
                  nullptr},
        matchCase{"%G: %N", "Rock: Song", {{"TIT2", "Song"}, {"TCON", "Rock"}}, nullptr},
        // Two free texts side by side: the right one leaves one code point to the left one.
        matchCase{"%R%N", "abc", {{"TIT2", "c"}, {"TPE1", "ab"}}, nullptr},
        // A later element overwrites an earlier one under the same key.
        matchCase{"%N - %N", "a - b", {{"TIT2", "b"}}, nullptr},
        // Years: four consecutive digits, the right-hand four of a longer run.
        matchCase{"%N (%Y)", "Song (1999)", {{"TIT2", "Song"}, {"TYER", "1999"}}, nullptr},
        matchCase{"%Y", "12-34", {}, "Parse error, symbol not found (%YEAR) (12-34)"},
        matchCase{"%Y", "12-3456", {}, "Data extends beyond pattern (12-)"},
        matchCase{"%N%Y", "Song123456", {{"TIT2", "Song12"}, {"TYER", "3456"}}, nullptr},
        matchCase{"%N %Y",
                  "Song 123456",
                  {},
                  "Parse error, data skipped to find symbol (%TIT2 ) (Song 12)"},
        // %# and * match but are never reported.
        matchCase{"%#. %N", "01. Intro", {{"TIT2", "Intro"}}, nullptr},
        matchCase{"* - %N", "x - y", {{"TIT2", "y"}}, nullptr},
        matchCase{"%N - %#",
                  "Song - abc",
                  {},
                  "Parse error, symbol not found (%TIT2 - %#) "
                  "(Song - abc)"},
        matchCase{"%N - %#",
                  "Song - 12x",
                  {},
                  "Parse error, data skipped to find symbol (%TIT2 - %#) (Song - 12x)"},
        // Optional sequences: skipped when they cannot match.
        matchCase{"%N[ (%Y)]", "Song", {{"TIT2", "Song"}}, nullptr},
        matchCase{"%N[ (%Y)]", "Song (1999)", {{"TIT2", "Song"}, {"TYER", "1999"}}, nullptr},
        matchCase{"[%R - ]%N", "Artist - Title", {{"TIT2", "Title"}, {"TPE1", "Artist"}}, nullptr},
        matchCase{"[%R - ]%N", "Title", {{"TIT2", "Title"}}, nullptr},
        matchCase{"[%#. ]%N", "07. Song", {{"TIT2", "Song"}}, nullptr},
        matchCase{"%N[]", "x", {{"TIT2", "x"}}, nullptr},
        // Literal text, with %% for a percent sign.
        matchCase{"100%% %N", "100% Pure", {{"TIT2", "Pure"}}, nullptr},
        matchCase{"ab", "ab", {}, nullptr},
        matchCase{"ab", "xab", {}, "Data extends beyond pattern (x)"},
        // The empty pattern.
        matchCase{"", "x", {}, "Data extends beyond pattern (x)"}, matchCase{"", "", {}, nullptr}));

// One row of the pattern error table. There is no text to parse, because these errors come from
// setPattern alone.
struct patternErrorCase {
    char const* pattern;
    char const* error;
};

class patternError : public ::testing::TestWithParam<patternErrorCase> {};

TEST_P(patternError, throwsExactText) {
    filenameMetadata matcher;
    try {
        matcher.setPattern(GetParam().pattern);
        FAIL() << "pattern accepted: " << GetParam().pattern;
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
}

// An unknown letter is quoted as it is, other characters by their decimal code: a blank gives %32
// and a tilde %126. Letter case counts, so %n is unknown although %N is not.
INSTANTIATE_TEST_SUITE_P(
    table, patternError,
    ::testing::Values(patternErrorCase{"%x", "Unknown symbol %x"},
                      patternErrorCase{"% a", "Unknown symbol %32"},
                      patternErrorCase{"%n", "Unknown symbol %n"},
                      patternErrorCase{"%~", "Unknown symbol %126"},
                      patternErrorCase{"%/", "Unknown symbol %47"},
                      patternErrorCase{"abc%", "Bad pattern. Trailing %"},
                      patternErrorCase{"a]", "Unmatched ']' in pattern"},
                      patternErrorCase{"[[a]]", "Optional sequences cannot be nested in pattern"},
                      patternErrorCase{"[a", "Unterminated optional sequence in pattern"},
                      patternErrorCase{"%N[%Y", "Unterminated optional sequence in pattern"}));

// The byte FF cannot occur in UTF-8, so it is refused in the pattern and in the text alike. The
// second setPattern shows that the matcher can still be used after a failed one.
TEST(filenameMetadata, badUtf8InTextOrPatternThrowsBadUnicodeData) {
    filenameMetadata matcher;
    EXPECT_THROW(matcher.setPattern("%N\xFF"), uniString::badUnicodeData);
    matcher.setPattern("%N");
    EXPECT_THROW(matcher.parse("So\xFFng"), uniString::badUnicodeData);
}

// The second text has no " - ", so %R cannot be matched and parse throws. The tokens of the first
// parse must survive, which means that parse may replace the map only once the whole match has
// succeeded.
TEST(filenameMetadata, failedParseKeepsPreviousTokens) {
    filenameMetadata matcher;
    matcher.setPattern("%R - %N");
    matcher.parse("A - B");
    EXPECT_THROW(matcher.parse("no separator"), std::runtime_error);
    EXPECT_EQ(plain(matcher.getTokens()), (tokens_t{{"TIT2", "B"}, {"TPE1", "A"}}));
}

// The token map can be edited between parses, but the edits last only until the next successful
// parse, which builds the tokens anew.
TEST(filenameMetadata, parseReplacesTokensAndEdits) {
    filenameMetadata matcher;
    matcher.setPattern("%N[ (%Y)]");
    matcher.parse("Song (1999)");
    ASSERT_EQ(matcher.countTokens(), 2u);

    // An absent key is inserted with an empty value.
    EXPECT_TRUE(matcher["TALB"].empty());
    EXPECT_EQ(matcher.countTokens(), 3u);
    matcher.deleteToken("TYER");
    // Deleting a key that is not there does nothing and throws nothing.
    matcher.deleteToken("absent");
    EXPECT_EQ(plain(matcher.getTokens()), (tokens_t{{"TALB", ""}, {"TIT2", "Song"}}));

    // The next parse discards the edits and a year that is no longer there.
    matcher.parse("Other");
    EXPECT_EQ(plain(matcher.getTokens()), (tokens_t{{"TIT2", "Other"}}));
}

// If setPattern added to the old pattern or kept part of it, the text would still be split at the
// separator. The whole "A - B" as title shows that nothing of it remains.
TEST(filenameMetadata, newPatternReplacesOldOne) {
    filenameMetadata matcher;
    matcher.setPattern("%R - %N");
    matcher.setPattern("%N");
    matcher.parse("A - B");
    EXPECT_EQ(plain(matcher.getTokens()), (tokens_t{{"TIT2", "A - B"}}));
}

// A new matcher needs no setPattern call before parse. It then accepts only an empty text, just as
// the rows with an empty pattern do.
TEST(filenameMetadata, parseWithoutPatternActsAsEmptyPattern) {
    filenameMetadata matcher;
    matcher.parse("");
    EXPECT_EQ(matcher.countTokens(), 0u);
    EXPECT_THROW(matcher.parse("x"), std::runtime_error);
}

// These are the keys under which parse stores its tokens, so the literals in the tables above
// depend on them. The year is stored as TYER, although the matcher's error texts call it %YEAR.
TEST(filenameMetadata, keysAreFrameIds) {
    EXPECT_EQ(metadata::NAME(), "TIT2");
    EXPECT_EQ(metadata::ARTIST(), "TPE1");
    EXPECT_EQ(metadata::ALBUM(), "TALB");
    EXPECT_EQ(metadata::GENRE(), "TCON");
    EXPECT_EQ(metadata::YEAR(), "TYER");
    EXPECT_EQ(metadata::COMMENT(), "COMM");
}

} // namespace
