// Header line splitting and the forms of peer texts in log lines and reply headers.
#include "protocols/headerLine.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// One line and its expected split. The name and value are compared only where ok is true.
struct split_t {
    const char* line;
    bool ok;
    const char* name;
    const char* value;
};

// The row as a test name shows it.
void PrintTo(const split_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.line;
}

class splitsHeaderLine : public ::testing::TestWithParam<split_t> {};

TEST_P(splitsHeaderLine, atItsFirstColon) {
    const split_t& row = GetParam();
    uniString::utf8 name;
    uniString::utf8 value;
    // An assertion that ends the row, so the name and value are not examined after an unexpected
    // result.
    ASSERT_EQ(headerLine::split(row.line, name, value), row.ok) << row.line;
    if (row.ok) {
        EXPECT_EQ(name, uniString::utf8(row.name));
        EXPECT_EQ(value, uniString::utf8(row.value));
    }
}

// Only the first colon separates, so "Host: a:80" keeps "a:80" as its value. Blanks around both
// parts are trimmed. An empty value is accepted, an empty name is not.
INSTANTIATE_TEST_SUITE_P(
    table, splitsHeaderLine,
    ::testing::Values(split_t{"ICY-Name: My Radio", true, "ICY-Name", "My Radio"},
                      split_t{"Host: a:80", true, "Host", "a:80"},
                      split_t{"x-empty:", true, "x-empty", ""},
                      split_t{"  name  :  v  ", true, "name", "v"},
                      split_t{": value", false, "", ""}, split_t{"no colon here", false, "", ""}));

struct redact_t {
    const char* in;
    const char* out;
};

// The row as a test name shows it.
void PrintTo(const redact_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.in;
}

class redactsForLog : public ::testing::TestWithParam<redact_t> {};

TEST_P(redactsForLog, passwordsAndControlBytes) {
    EXPECT_EQ(headerLine::redactedForLog(GetParam().in), uniString::utf8(GetParam().out));
}

// The parameter name is compared as a whole, ignoring case and with percent codes decoded:
// "p%61ss" counts as pass, while "password" and "bypass" do not. The user part of a URL is
// replaced only when its @ comes before the first slash or question mark after the scheme. Control
// bytes become question marks.
INSTANTIATE_TEST_SUITE_P(
    table, redactsForLog,
    ::testing::Values(redact_t{"GET /admin.cgi?pass=secret HTTP/1.0",
                               "GET /admin.cgi?pass=* HTTP/1.0"},
                      redact_t{"/a?mode=x&PASS=s3&sid=1", "/a?mode=x&PASS=*&sid=1"},
                      redact_t{"/a?p%61ss=s3", "/a?p%61ss=*"},
                      redact_t{"/a?password=kept&bypass=kept", "/a?password=kept&bypass=kept"},
                      redact_t{"/a?pass", "/a?pass"}, redact_t{"tab\there\x01", "tab?here?"},
                      redact_t{"http://dj:s3@h:80/x?pass=p", "http://*@h:80/x?pass=*"},
                      redact_t{"to http://tok@h/ and ftp://u:p@g", "to http://*@h/ and ftp://*@g"},
                      redact_t{"http://h/a@b", "http://h/a@b"},
                      redact_t{"http://h:80?x=a@b", "http://h:80?x=a@b"}, redact_t{"", ""}));

TEST(headerForLog, hidesAuthorization) {
    EXPECT_EQ(headerLine::valueForLog("authorization", "Basic YWRtaW46cGFzcw=="),
              uniString::utf8("*"));
    EXPECT_EQ(headerLine::valueForLog("proxy-authorization", "Basic YWRtaW46cGFzcw=="),
              uniString::utf8("*"));
    // A line without a colon is judged by its first word, which stays readable while the rest is
    // replaced.
    EXPECT_EQ(headerLine::lineForLog("Proxy-Authorization Basic YWRtaW46cGFzcw=="),
              uniString::utf8("Proxy-Authorization *"));
    EXPECT_EQ(headerLine::valueForLog("user-agent", "Player/1"), uniString::utf8("Player/1"));
    EXPECT_EQ(headerLine::lineForLog("Authorization Basic YWRtaW46cGFzcw=="),
              uniString::utf8("Authorization *"));
    EXPECT_EQ(headerLine::lineForLog("garbage line"), uniString::utf8("garbage line"));
}

// Carriage return, line feed, tab and 7F are removed without a substitute, unlike in
// redactedForLog. The space and the UTF-8 bytes from 80 upwards stay.
TEST(replyHeaderValue, losesControlBytesOnly) {
    EXPECT_EQ(headerLine::withoutControlBytes("Jazz\r\nX-Evil: 1\x7f\t caf\xc3\xa9"),
              uniString::utf8("JazzX-Evil: 1 caf\xc3\xa9"));
}

} // namespace
