// The administration request's pure text helpers: ban masks read from a parameter, and
// peer-given text quoted in log lines.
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

TEST(adminRequestText, loggedTextCannotStartAnotherLine) {
    EXPECT_EQ("a?b?c?d \xC3\xA9", adminRequestText::quotedForLog("a\nb\rc\x7F"
                                                                 "d \xC3\xA9")
                                      .hideAsString());
    std::string const longText(100, 'x');
    EXPECT_EQ(std::string(64, 'x'), adminRequestText::quotedForLog(longText).hideAsString());
    EXPECT_EQ("1.2.3.4?2024", adminRequestText::quotedForLog("1.2.3.4\n2024").hideAsString());
}
