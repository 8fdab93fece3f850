// The administration request's pure text helpers: ban masks read from a parameter, peer-given
// text quoted in log lines, and the user agent of libshout's title updates.
#include "web/adminRequestText.h"

#include <gtest/gtest.h>

#include <string>

TEST(adminRequestText, masksAreDecimalNumbersFromZeroTo255) {
    struct row_t {
        char const* text;
        bool read;
        int mask;
    };
    row_t const rows[] = {
        {"0", true, 0},     {"255", true, 255},  {" 24\t", true, 24}, {"007", true, 7},
        {"256", false, -1}, {"0007", false, -1}, {"-1", false, -1},   {"+1", false, -1},
        {"abc", false, -1}, {"", false, -1},     {"  ", false, -1},   {"2 4", false, -1},
        {"0x1", false, -1},
    };
    for (row_t const& row : rows) {
        int mask = -1;
        EXPECT_EQ(row.read, adminRequestText::readMask(row.text, mask)) << row.text;
        EXPECT_EQ(row.mask, mask) << row.text; // a refused text leaves the mask alone
    }
}

TEST(adminRequestText, libshoutEncodersAreKnownByWhatTheyAddToTheirAgent) {
    struct row_t {
        char const* userAgent;
        bool libshout;
    } const rows[] = {
        {"libshout/2.4.6 (Mozilla compatible)", true},
        {"GStreamer 1.22.0 (Mozilla compatible)", true},
        {"libshout/2.4.6", false}, // its listener probes and its TLS probe add nothing
        {"Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0", false},
        {"Mozilla/4.0 (compatible; MSIE 6.0)", false},
        {"curl/7.88.1", false},
        {"", false},
    };
    for (row_t const& row : rows) {
        EXPECT_EQ(adminRequestText::fromLibshoutEncoder(row.userAgent), row.libshout)
            << row.userAgent;
    }
}

TEST(adminRequestText, loggedTextCannotStartAnotherLine) {
    EXPECT_EQ("a?b?c?d \xC3\xA9", adminRequestText::quotedForLog("a\nb\rc\x7F"
                                                                 "d \xC3\xA9")
                                      .hideAsString());
    std::string const longText(100, 'x');
    EXPECT_EQ(std::string(64, 'x'), adminRequestText::quotedForLog(longText).hideAsString());
    EXPECT_EQ("1.2.3.4?2024", adminRequestText::quotedForLog("1.2.3.4\n2024").hideAsString());
}
