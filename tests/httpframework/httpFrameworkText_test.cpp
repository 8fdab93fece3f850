// The framework's socket-free text work: chunk sizes, content lengths, Connection tokens and
// request targets.
#include "httpframework/httpFrameworkText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace httpFrameworkText;

// Checks the text helpers with fixed inputs and no server: tables of rows go through one loop
// each, while single cases are asserted directly. The helpers hand back a verdict and, where there
// is a value, write it through a reference argument, so a test looks at the verdict first and at
// the value only where the input was accepted. Each row's name or input is streamed into the
// failure message, since the loops share their assertions.
struct chunkRow {
    char const* name;
    char const* line;
    chunkSizeReading reading;
    std::uint64_t size;
};

TEST(httpFrameworkText, chunkSizesAreOneToEightHexDigitsUpToTheLimit) {
    auto const size = chunkSizeReading::size;
    auto const malformed = chunkSizeReading::malformed;
    auto const tooLarge = chunkSizeReading::tooLarge;
    // The limit is 0x100000. "00100000" equals it and is taken, "100001" is one more and is too
    // large. "000000001" has the value 1 but nine digits, so the digit count alone refuses it.
    chunkRow const rows[] = {
        {"plain", "1a", size, 26},
        {"extension", "5;name=value", size, 5},
        {"blanks around", " 10 ", size, 16},
        {"last chunk", "0", size, 0},
        {"eight digits at the limit", "00100000", size, 0x100000},
        {"upper case", "FF", size, 255},
        {"nine digits", "000000001", tooLarge, 0},
        {"wraps 64 bits", "ffffffffffffffff1", tooLarge, 0},
        {"negative", "-2", malformed, 0},
        {"hex prefix", "0x10", malformed, 0},
        {"no digits", "", malformed, 0},
        {"only an extension", ";x", malformed, 0},
        {"junk after digits", "12zz", malformed, 0},
        {"above the limit", "100001", tooLarge, 0},
    };
    for (auto const& row : rows) {
        std::string const line = row.line;
        std::uint64_t got = 99;
        EXPECT_EQ(readChunkSize(line, 0, line.size(), 0x100000, got), row.reading) << row.name;
        EXPECT_EQ(parseChunkSize(line, 0, line.size(), 0x100000, got), row.reading == size)
            << row.name;
        // The size column counts only for accepted rows; the 0 in the others is a filler.
        if (row.reading == size) {
            EXPECT_EQ(got, row.size) << row.name;
        }
    }
}

TEST(httpFrameworkText, tokensAreVisibleCharactersOutsideTheSeparators) {
    for (char const* token : {"GET", "M-SEARCH", "x!#$%&'*+-.^_`|~9"})
        EXPECT_TRUE(isToken(token)) << token;
    // The NUL case needs its explicit length of 4, because a plain literal would end at the NUL
    // and leave "n", a valid token.
    std::string const bad[] = {"",      "G T",   "X(y)",        "a:b",
                               "tab\t", "\"q\"", "caf\xc3\xa9", std::string("n\0ul", 4),
                               "a/b",   "{x}"};
    for (std::string const& text : bad)
        EXPECT_FALSE(isToken(text)) << text;
}

TEST(httpFrameworkText, contentLengthIsDigitsOnlyAndSaturates) {
    std::uint64_t length = 0;
    EXPECT_TRUE(parseContentLength(" 42 ", length));
    EXPECT_EQ(length, 42u);
    // A number too big for 64 bits is still a success, held at the maximum so that a later
    // comparison with a limit refuses it.
    EXPECT_TRUE(parseContentLength("99999999999999999999999", length));
    EXPECT_EQ(length, UINT64_MAX);
    for (char const* bad : {"", "-1", "+1", "12abc", "1 2", "0x10"})
        EXPECT_FALSE(parseContentLength(bad, length)) << bad;
}

struct keepRow {
    char const* version;
    char const* connection;
    bool keeps;
};

TEST(httpFrameworkText, keepAliveFollowsVersionAndTokensInAnyCase) {
    // A close token wins over keep-alive in the same list. Without either, HTTP/1.1 and an empty
    // version keep the connection, while HTTP/1.0 needs keep-alive.
    keepRow const rows[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "keep-alive, CLOSE", false},
        {"HTTP/1.1", "Upgrade, keep-alive", true},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "TE, keep-alive", true},
        {"", "", true},
        {"HTTP/9.9", "close", false},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(keepsConnection(row.version, row.connection), row.keeps)
            << row.version << " / " << row.connection;
    }
}

TEST(httpFrameworkText, requestTargetKeepsQueriesAndEscapesButNeverSplitsTheLine) {
    EXPECT_EQ(requestTarget("/a b/c"), "/a%20b/c");
    EXPECT_EQ(requestTarget("/x%41y"), "/x%41y");
    EXPECT_EQ(requestTarget("/100%"), "/100%25");
    EXPECT_EQ(requestTarget("/p?q=1%20&r=a/b?c"), "/p?q=1%20&r=a/b?c");
    // CR and LF come out as %0D%0A, so the text after them cannot become a header line of its own.
    EXPECT_EQ(requestTarget("/p?a b\r\nX: y"), "/p?a%20b%0D%0AX:%20y");
}

TEST(httpFrameworkText, headerLinesSplitAtTheFirstColonAndTrim) {
    std::string const buffer = "  Name  :  a: b  \r\n";
    std::string name, value;
    ASSERT_TRUE(splitHeaderLine(buffer, 0, buffer.size() - 2, name, value));
    EXPECT_EQ(name, "Name");
    EXPECT_EQ(value, "a: b");
    // The end position 8 stops right behind "no colon", so the colon in the next line must not be
    // found.
    EXPECT_FALSE(splitHeaderLine("no colon\r\nx:y", 0, 8, name, value));
    // The lone LF at index 1 ends no line; the result is the index of the CR, 3.
    EXPECT_EQ(findLineEnd("a\nb\r\n", 0), 3u);
}

} // namespace
