// The canned replies byte for byte and the relay user-agent test.
#include "service/cannedResponses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the canned reply texts, the form of the build date and the test that spots a relay by its
// user agent. A table pairs each reply and its length constant with text written out by hand, and
// one loop compares both. Separate tests pin a few lengths as plain numbers and run the redirect
// template through snprintf. Only the notice with the build date is put together at run time.
struct cannedCase {
    const char* name;
    const char* text;
    unsigned long length;
    std::string expected;
};

// Asks buildDate itself, so the expected notices hold whatever day the tests are built on.
std::string date() {
    return buildDate();
}

TEST(cannedResponses, everyReplyMatchesItsTextAndLength) {
    // Shared by the three ICY replies that carry the notice, so a change of its wording shows up
    // in all three rows.
    const std::string notice = "Larkspan Vantor/mac v" + date();
    const cannedCase cases[] = {
        {"MSG_INVALID_PASSWORD", MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN,
         "invalid password\r\n"},
        {"MSG_OK2", MSG_OK2, MSG_OK2_LEN, "OK2\r\nicy-caps:11\r\n\r\n"},
        {"MSG_ICY_401", MSG_ICY_401, MSG_ICY_401_LEN,
         "ICY 401 Service Unavailable\r\nicy-notice1:<BR>" + notice +
             "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n"},
        {"MSG_ICY_503", MSG_ICY_503, MSG_ICY_503_LEN,
         "ICY 503 Server Full\r\nicy-notice1:<BR>" + notice +
             "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n"},
        {"MSG_ICY_200", MSG_ICY_200, MSG_ICY_200_LEN,
         "ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a "
         "href=\"http://www.tunewell.example/\">Tunewell</a><BR>\r\nicy-notice2:" +
             notice + "<BR>\r\n"},
        {"MSG_HTTP_401", MSG_HTTP_401, MSG_HTTP_401_LEN,
         "HTTP/1.0 401 Unauthorized\r\nServer: Larkspan Vantor\r\nWWW-authenticate: basic "
         "realm=\"Larkspan Server\"\r\nContent-type: text/html\r\n\r\n"},
        {"MSG_HTTP_200_HTML", MSG_HTTP_200_HTML, MSG_HTTP_200_HTML_LEN,
         "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"},
        {"MSG_HTTP_404", MSG_HTTP_404, MSG_HTTP_404_LEN, "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"MSG_HTTP_503", MSG_HTTP_503, MSG_HTTP_503_LEN,
         "HTTP/1.1 503 Server limit reached\r\n\r\n"},
        {"MSG_QUIL20_200", MSG_QUIL20_200, MSG_QUIL20_200_LEN,
         "HTTP/1.1 200 OK\r\nServer: Quillon 2.0\r\nContent-Type: misc/quillon\r\nicy-pub: "
         "%s\r\nQuillon-Max-Msg: %d\r\nQuillon-SID: %d\r\nQuillon-Avg-Bitrate: "
         "%d\r\nQuillon-Max-Bitrate: %d\r\n\r\n"},
        {"MSG_QUIL21_200", MSG_QUIL21_200, MSG_QUIL21_200_LEN,
         "HTTP/1.1 200 OK\r\nServer: Quillon 2.1/Larkspan 2.0\r\nContent-Type: "
         "misc/quillon\r\nicy-pub: %s\r\nQuillon-SID: %d\r\nQuillon-Bitrate: %d\r\nQuillon-Title: "
         "%s\r\nQuillon-Genre: %s\r\nQuillon-URL: %s\r\nQuillon-Max-Msg: "
         "%d\r\nQuillon-Class-Type: %X\r\n\r\n"},
        {"MSG_HTTP_302", MSG_HTTP_302, MSG_HTTP_302_LEN,
         "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection: close\r\nLocation: "
         "%s\r\n\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a "
         "href=\"%s\">HERE</a> for redirect.</BODY></HTML>"},
    };
    for (const cannedCase& c : cases) {
        // Replies with %s, %d or %X are compared as raw templates, before formatting.
        EXPECT_EQ(std::string(c.text), c.expected) << c.name;
        // The length must leave out the terminating zero: a sizeof of the literal would be one too
        // large. For a template it is the length of the template, not of the formatted reply.
        EXPECT_EQ(c.length, c.expected.size()) << c.name;
    }
}

TEST(cannedResponses, lengthsOfTheShortRepliesAreFixed) {
    // 3 for OK2, 11 for the icy-caps line and three line ends of 2 make 20. Written as a number,
    // it does not move along when a text and its table row are changed together.
    EXPECT_EQ(MSG_OK2_LEN, 20u);
    EXPECT_EQ(MSG_HTTP_404_LEN, 26u);
    EXPECT_EQ(MSG_HTTP_503_LEN, 37u);
}

TEST(cannedResponses, buildDateHasTheMonthDayYearForm) {
    const std::string d = date();
    ASSERT_EQ(d.size(), 11u);
    // As in "Jan 15 2024": three letters, a space, two places for the day, a space and four
    // digits.
    EXPECT_EQ(d[3], ' ');
    EXPECT_EQ(d[6], ' ');
}

TEST(cannedResponses, redirectFormatsIntoItsBuffer) {
    char buffer[MSG_HTTP_302_BUFFER_SIZE];
    // The template has two %s, one in the Location header and one in the link, so the address is
    // passed twice.
    const int n = snprintf(buffer, sizeof(buffer), MSG_HTTP_302, "http://backup:8000/",
                           "http://backup:8000/");
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer).find("Location: http://backup:8000/\r\n"), std::string::npos);
    EXPECT_NE(std::string(buffer).find("<a href=\"http://backup:8000/\">HERE</a>"),
              std::string::npos);
}

TEST(isUserAgentRelay, recognisesTheServerWordInAnyCaseAndPlace) {
    const struct {
        const char* agent;
        bool relay;
    } cases[] = {
        {"kx_rado2 Quillon/2.1 Larkspan 0.2.0.0 0.0.19.0", true},
        {"larkspan", true},
        {"LARKSPAN/1.9", true},
        {"Mozilla/5.0 (compatible) LaRkSpAn relay", true},
        {"Lark", false},
        {"larkspa", false},
        {"Mozilla/5.0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The word is matched anywhere and in any case, but it must be whole: "larkspa", one
        // letter short, is no relay.
        EXPECT_EQ(isUserAgentRelay(uniString::utf8(c.agent)), c.relay) << c.agent;
    }
}

} // namespace
