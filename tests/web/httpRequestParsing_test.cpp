// The request line and query parsing of the front door, from tables of lines and the fields
// (or the refusal text) they give.
#include "web/httpRequestParsing.h"

#include <gtest/gtest.h>

#include <ostream>

#include <stdexcept>
#include <string>

namespace {

using fields = HTTPRequestInfo::fieldMap_t;

// The parser gets this text from its caller and puts it at the start of its refusals. The expected
// messages below spell it out again, so both must change together.
const uniString::utf8 prefix("[DST 127.0.0.1:4000]");

// One request line and the fields it must give. rawProtocol is the whole third word; protocol and
// version are its parts before and after the first slash, so "HTTP/1.1/2" gives "HTTP" and
// "1.1/2".
struct goodLine_t {
    const char* line;
    const char* method;
    const char* path;
    const char* rawProtocol;
    const char* protocol;
    const char* version;
    fields query;
};

// The row as a test name shows it.
void PrintTo(const goodLine_t& p, std::ostream* out) {
    std::ostream& o = *out;
    o << p.line;
}

class parsesRequestLine : public ::testing::TestWithParam<goodLine_t> {};

TEST_P(parsesRequestLine, intoItsFields) {
    const goodLine_t& row = GetParam();
    HTTPRequestInfo request;
    httpRequestParsing::parseRequestLine(row.line, prefix, request);
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, uniString::utf8(row.path));
    EXPECT_EQ(request.rawProtocol, row.rawProtocol);
    EXPECT_EQ(request.protocol, row.protocol);
    EXPECT_EQ(request.version, row.version);
    // The maps are compared whole, so a parameter too many fails as well as one missing or wrong.
    EXPECT_EQ(request.queryParams, row.query);
}

// In "a=1&a=2&&b" the later value of a wins, the empty piece between the two "&" gives no entry,
// and b without "=" gets an empty value. Names are decoded like values, an incomplete escape such
// as "%2" stays as written, "+" stays a plus, and a piece is split at its first "=".
INSTANTIATE_TEST_SUITE_P(
    table, parsesRequestLine,
    ::testing::Values(
        goodLine_t{"GET / HTTP/1.1", "GET", "/", "HTTP/1.1", "HTTP", "1.1", {}},
        goodLine_t{"GET    /a   HTTP/1.0", "GET", "/a", "HTTP/1.0", "HTTP", "1.0", {}},
        goodLine_t{"GET /x?a=1&a=2&&b HTTP/1.0", "GET", "/x", "HTTP/1.0", "HTTP", "1.0",
                   fields{{"a", "2"}, {"b", ""}}},
        goodLine_t{"GET /a%20b?n%61me=v%2 HTTP/1.0", "GET", "/a b", "HTTP/1.0", "HTTP", "1.0",
                   fields{{"name", "v%2"}}},
        goodLine_t{"GET /s?q=a+b&sid=2 HTTP/1.0", "GET", "/s", "HTTP/1.0", "HTTP", "1.0",
                   fields{{"q", "a+b"}, {"sid", "2"}}},
        goodLine_t{"GET /p?x=1=2 ICY/", "GET", "/p", "ICY/", "ICY", "", fields{{"x", "1=2"}}},
        goodLine_t{"GETX /? HTTP/1.1/2", "GETX", "/", "HTTP/1.1/2", "HTTP", "1.1/2", {}}));

class refusesRequestLine : public ::testing::TestWithParam<const char*> {};

TEST_P(refusesRequestLine, asBadlyFormed) {
    HTTPRequestInfo request;
    try {
        httpRequestParsing::parseRequestLine(GetParam(), prefix, request);
        // Without this a line that parses would pass the test, since nothing would be thrown and
        // no check would run.
        FAIL() << "accepted " << GetParam();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[DST 127.0.0.1:4000] Badly formed HTTP request [" +
                                             std::string(GetParam()) + "]");
    }
}

// Too few words, a fourth word, a protocol without a slash and an empty line are refused. The
// slash alone is enough, as "ICY/" is accepted above with an empty version.
INSTANTIATE_TEST_SUITE_P(table, refusesRequestLine,
                         ::testing::Values("GET", "GET /", "GET /a HTTP/1.1 x", "GET /a HTTP", ""));

// Tabs do not separate words; in the log line they show as "?", since a tab separates the
// fields of a log line.
TEST(requestLineRefusal, tabsAreNoSeparators) {
    HTTPRequestInfo request;
    try {
        httpRequestParsing::parseRequestLine("GET\t/a\tHTTP/1.1", prefix, request);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[DST 127.0.0.1:4000] Badly formed HTTP request [GET?/a?HTTP/1.1]");
    }
}

// The line is refused for its missing protocol. The message still quotes it, with the value of
// pass replaced by "*" up to the next "&" and mode left readable.
TEST(requestLineRefusal, hidesThePasswordParameter) {
    HTTPRequestInfo request;
    try {
        httpRequestParsing::parseRequestLine("GET /admin.cgi?pass=secret&mode=x", prefix, request);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[DST 127.0.0.1:4000] Badly formed HTTP request [GET /admin.cgi?pass=*&mode=x]");
    }
}

} // namespace
