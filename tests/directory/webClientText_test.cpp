// The directory HTTP client's socket-free text work: status, header and chunk-size lines,
// content lengths, redirect targets and the masking of authorisation hashes.
#include "directory/webClientText.h"

#include <gtest/gtest.h>

using uniString::utf8;
using namespace webClientText;

namespace {

// The code and reason are compared only when ok is true, so their values in failing rows are
// fillers.
struct statusCase {
    const char* line;
    bool ok;
    int code;
    const char* reason;
};

TEST(webClientText, parsesStatusLinesThatCarryAReasonPhrase) {
    // The first word is not checked, as the ICY row shows. Extra blanks between the fields are
    // skipped, but those inside the reason stay. A missing reason fails the line, while a code
    // without digits still succeeds with 0, so a true result alone does not prove that a number
    // was read.
    const statusCase cases[] = {
        {"HTTP/1.1 200 OK", true, 200, "OK"},
        {"HTTP/1.0 404 Not Found", true, 404, "Not Found"},
        {"HTTP/1.1  302   Moved  Away", true, 302, "Moved  Away"},
        {"HTTP/1.1 200", false, 0, ""},
        {"HTTP/1.1", false, 0, ""},
        {"garbage", false, 0, ""},
        {"ICY 200 OK", true, 200, "OK"},
        {"HTTP/1.1 abc OK", true, 0, "OK"},
    };
    for (const auto& c : cases) {
        // No row expects -1, so the 0 of the "abc" row must have been written by the parser.
        int code = -1;
        utf8 reason;
        EXPECT_EQ(parseStatusLine(c.line, code, reason), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(code, c.code) << c.line;
            EXPECT_EQ(reason, utf8(c.reason)) << c.line;
        }
    }
}

TEST(webClientText, splitsHeaderLinesAtTheFirstColon) {
    utf8 name;
    utf8 value;
    // Only the first colon separates: the one in "x:y" stays in the value. Blanks around the name
    // and the value are dropped.
    ASSERT_TRUE(splitHeaderLine("Location :  http://h/x:y ", name, value));
    EXPECT_EQ(name, utf8("Location"));
    EXPECT_EQ(value, utf8("http://h/x:y"));
    // The value still holds the URL from the call before, so this also proves that an empty value
    // overwrites it.
    ASSERT_TRUE(splitHeaderLine("X-Empty:", name, value));
    EXPECT_EQ(value, utf8());
    ASSERT_TRUE(splitHeaderLine(": v", name, value));
    EXPECT_EQ(name, utf8());
    EXPECT_FALSE(splitHeaderLine("no colon here", name, value));
}

// The size counts only for accepted rows, but shown is compared for refused ones too.
struct chunkCase {
    const char* line;
    bool ok;
    unsigned long long size;
    const char* shown;
};

TEST(webClientText, acceptsOneToEightHexDigitsAsChunkSize) {
    // Eight digits are the limit: "100000000" has nine and is refused, yet shown still gives its
    // decimal value. Text that is not hexadecimal, or 17 digits, which 64 bits cannot hold, is
    // shown as it came. Blanks and anything from the semicolon on do not count, so "  10 ; ext" is
    // 16.
    const chunkCase cases[] = {
        {"1a\r\n", true, 26, "26"},
        {"0\r\n", true, 0, "0"},
        {"FF;name=value\r\n", true, 255, "255"},
        {"  10 ; ext\r\n", true, 16, "16"},
        {"0000FFFF\r\n", true, 65535, "65535"},
        {"80000000\r\n", true, 0x80000000ULL, "2147483648"},
        {"100000000\r\n", false, 0, "4294967296"},
        {"\r\n", false, 0, ""},
        {"zz\r\n", false, 0, "zz"},
        {"-1\r\n", false, 0, "-1"},
        {"12345678901234567\r\n", false, 0, "12345678901234567"},
    };
    for (const auto& c : cases) {
        std::uint64_t size = 99;
        std::string shown;
        EXPECT_EQ(parseChunkSize(c.line, size, shown), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.line;
        }
        EXPECT_EQ(shown, c.shown) << c.line;
    }
}

TEST(webClientText, readsContentLengthDigitsWithoutWrapping) {
    EXPECT_EQ(parseContentLength("42"), 42u);
    EXPECT_EQ(parseContentLength(" 7abc"), 7u);
    EXPECT_EQ(parseContentLength("abc"), 0u);
    EXPECT_EQ(parseContentLength("-5"), 0u);
    // A value that wrapped around could land below maxBodyBytes and pass for a small body, so an
    // overflowing length has to stay above that limit.
    EXPECT_GT(parseContentLength("99999999999999999999999999"), maxBodyBytes);
}

struct redirectCase {
    const char* location;
    redirectVerdict verdict;
    const char* host;
    int port;
    const char* path;
    const char* query;
};

// A relative target replaces what follows the last slash of /dir/page, so "other" gives /dir/other
// and "../up" gives /up; a bare query keeps the whole path. An http URL without a port gets 80,
// while a target without a host keeps 8080. Hosts match regardless of case. Another scheme or host
// is refused; text that cannot be read as a target is malformed.
TEST(webClientText, resolvesRedirectTargetsAgainstTheRequest) {
    // The request: http://yp.test:8080/dir/page?old=1, and only yp.test may be followed.
    const redirectCase cases[] = {
        {"http://yp.test:9090/x?y=1", redirectVerdict::ok, "yp.test", 9090, "/x", "y=1"},
        {"HTTP://YP.TEST/x", redirectVerdict::ok, "YP.TEST", 80, "/x", ""},
        {"http://yp.test", redirectVerdict::ok, "yp.test", 80, "/", ""},
        {"http://yp.test?q", redirectVerdict::ok, "yp.test", 80, "/", "q"},
        {"/abs/path", redirectVerdict::ok, "yp.test", 8080, "/abs/path", ""},
        {"other?z=2", redirectVerdict::ok, "yp.test", 8080, "/dir/other", "z=2"},
        {"../up", redirectVerdict::ok, "yp.test", 8080, "/up", ""},
        {"./same/", redirectVerdict::ok, "yp.test", 8080, "/dir/same/", ""},
        {"?only=query", redirectVerdict::ok, "yp.test", 8080, "/dir/page", "only=query"},
        {"//yp.test:81/n", redirectVerdict::ok, "yp.test", 81, "/n", ""},
        {"/x#frag", redirectVerdict::ok, "yp.test", 8080, "/x", ""},
        {"https://yp.test/x", redirectVerdict::refused, "", 0, "", ""},
        {"ftp://yp.test/x", redirectVerdict::refused, "", 0, "", ""},
        {"http://elsewhere.test/x", redirectVerdict::refused, "", 0, "", ""},
        {"//elsewhere.test/x", redirectVerdict::refused, "", 0, "", ""},
        {"", redirectVerdict::malformed, "", 0, "", ""},
        {"/a b", redirectVerdict::malformed, "", 0, "", ""},
        {"/a\rSet-Cookie: x", redirectVerdict::malformed, "", 0, "", ""},
        {"http:/x", redirectVerdict::malformed, "", 0, "", ""},
        {"http://", redirectVerdict::malformed, "", 0, "", ""},
        {"http://user@yp.test/", redirectVerdict::malformed, "", 0, "", ""},
        {"http://yp.test:99999/", redirectVerdict::malformed, "", 0, "", ""},
        {"http://yp.test:8x/", redirectVerdict::malformed, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        redirectTarget target;
        redirectVerdict verdict =
            resolveRedirect(c.location, "yp.test", 8080, "/dir/page", "yp.test", target);
        EXPECT_EQ(verdict, c.verdict) << c.location;
        // The target is compared only if both verdicts are ok; a wrong verdict has already been
        // reported above.
        if (verdict != redirectVerdict::ok || c.verdict != redirectVerdict::ok)
            continue;
        EXPECT_EQ(target.host, utf8(c.host)) << c.location;
        EXPECT_EQ(target.port, c.port) << c.location;
        EXPECT_EQ(target.path, utf8(c.path)) << c.location;
        EXPECT_EQ(target.query, utf8(c.query)) << c.location;
    }
}

TEST(webClientText, masksEveryAuthhashElement) {
    // The mask has four asterisks whatever the length of the hash, so the length does not show
    // either.
    EXPECT_EQ(maskAuthhash("<a>1</a><authhash>secret</authhash><b/><authhash>x&amp;y</authhash>"),
              utf8("<a>1</a><authhash>****</authhash><b/><authhash>****</authhash>"));
    EXPECT_EQ(maskAuthhash("<authhash></authhash>"), utf8("<authhash></authhash>"));
    EXPECT_EQ(maskAuthhash("no hash"), utf8("no hash"));
    // Without an end tag everything after the start tag is masked, so a text cut short does not
    // reveal part of a hash.
    EXPECT_EQ(maskAuthhash("<authhash>cut off"), utf8("<authhash>****"));
}

} // namespace
