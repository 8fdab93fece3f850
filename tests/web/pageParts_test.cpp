// The shared page pieces: the time-span text, the web-address rule of links, the page head and
// the stream information block.
#include "web/pageParts.h"

#include "webTestHelpers.h"

#include <gtest/gtest.h>

using webtest::contains;
using webtest::str;

// The text starts at the largest unit that is not zero and then names each smaller one, even at
// zero, so 3600 still shows its minutes and seconds. 90061 is 86400 + 3600 + 60 + 1, one of each
// unit. Zero gives an empty text, and a negative span carries the sign on every unit shown.
TEST(timeString, writesEveryUnitAfterTheFirstOneShown) {
    struct row_t {
        int seconds;
        char const* expected;
    };
    row_t const rows[] = {
        {0, ""},
        {59, "59 seconds "},
        {60, "1 minutes 0 seconds "},
        {75, "1 minutes 15 seconds "},
        {3600, "1 hours 0 minutes 0 seconds "},
        {3661, "1 hours 1 minutes 1 seconds "},
        {86400, "1 days 0 hours 0 minutes 0 seconds "},
        {90061, "1 days 1 hours 1 minutes 1 seconds "},
        {-61, "-1 minutes -1 seconds "},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(str(timeString(row.seconds)), row.expected) << row.seconds;
    }
}

// An address becomes a link when it starts with a web scheme, in either letter case; other text is
// shown without a link. The row that starts with "http" but has no "://" checks that the bare
// letters are not enough. Quotes and angle brackets are escaped in both forms, so an address
// cannot end the attribute or open a tag.
TEST(pageParts, linksOnlyWebAddressesAndEscapesEveryAddress) {
    struct row_t {
        char const* address;
        char const* expected;
    };
    row_t const rows[] = {
        {"http://radio.example/", "<a href=\"http://radio.example/\">http://radio.example/</a>"},
        {"HTTPS://radio.example/?a=1&b=2",
         "<a href=\"HTTPS://radio.example/?a=1&amp;b=2\">HTTPS://radio.example/?a=1&amp;b=2</a>"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"http\"onmouseover=\"x", "http&quot;onmouseover=&quot;x"},
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"", ""},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(str(pageParts::linkOrText(row.address)), row.expected) << row.address;
    }
}

TEST(pageParts, headCarriesVersionTextAndNavigation) {
    std::string const head = str(pageParts::pageHead("T", "L", pageParts::streamNavigation(4)));
    EXPECT_EQ(head.rfind("<html><head><meta http-equiv=\"Content-Language\"", 0), 0u);
    EXPECT_TRUE(contains(head, "<title>T</title>"));
    EXPECT_TRUE(contains(head, "<font class=\"logo\">&nbsp;L</font>"));
    // The version comes from the same function the page uses, so a new version number needs no
    // change here.
    EXPECT_TRUE(
        contains(head, "\">Larkspan Server Version " + str(pageParts::versionText()) + "/mac</a>"));
    EXPECT_FALSE(contains(head, "^"));
    EXPECT_TRUE(contains(head, "<a id=\"tnl\" target=\"_blank\" href=\"home.html?sid=4\">Stream "
                               "URL</a>"));
    EXPECT_TRUE(contains(head, "<a id=\"tnl\" href=\"admin.cgi?sid=4\">Admin Login</a></font>"
                               "</td></tr></table></td></tr></table>"));
}

// The body has three characters but five bytes, since each accented letter takes two in UTF-8: 2 +
// 1 + 2. A length counted in characters would make the client cut the body short.
TEST(pageParts, htmlResponseCountsBytes) {
    EXPECT_EQ(str(pageParts::htmlResponse("\xc3\xa9t\xc3\xa9")),
              "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: 5\r\n\r\n"
              "\xc3\xa9t\xc3\xa9");
}

class streamBlock : public webtest::webFixture {};

TEST_F(streamBlock, listenerLimitShownIsTheSmallerOwnLimit) {
    struct row_t {
        unsigned long own;
        char const* shown;
    };
    // A stream limit of 0 means it has none of its own, so the 32 that applies otherwise is shown.
    // 10 is below that and wins, while 40 is held down to 32. The blank after each number keeps
    // "of 10 " from matching a longer number such as 100.
    row_t const rows[] = {{0, "of 32 "}, {10, "of 10 "}, {40, "of 32 "}, {32, "of 32 "}};
    for (auto const& row : rows) {
        pageParts::streamFigures_t figures;
        figures.info.maxUsers = row.own;
        EXPECT_TRUE(contains(str(pageParts::streamInformationRows(1, figures, true)), row.shown))
            << row.own;
    }
}

TEST_F(streamBlock, optionalRowsAppearOnlyWithTheirTexts) {
    pageParts::streamFigures_t figures;
    // This page must be built before the texts are set, as the same figures object is filled in
    // below for the full page.
    std::string plain = str(pageParts::streamInformationRows(2, figures, false));
    for (char const* label : {"Stream Pagerly: ", "Stream Parley: ", "Stream IRC: ",
                              "Current Song: ", "Next Song: ", "Content Type: "}) {
        EXPECT_FALSE(contains(plain, label)) << label;
    }
    EXPECT_TRUE(contains(plain, "Server is currently up and private</b>"));

    figures.info.isPublic = true;
    // These texts hold characters that HTML or a web address treats specially, so a row that skips
    // its escaping fails the checks below.
    figures.info.parleyContact = "me & you";
    figures.info.pagerlyContact = "a\"b";
    figures.info.irc = "#<chan>";
    figures.info.songHistory.emplace_front("Song <1>", 0);
    figures.info.soonTitle = "Soon & later";
    std::string const full = str(pageParts::streamInformationRows(2, figures, true));
    EXPECT_TRUE(contains(full, "Server is currently up and public (no YP connection)</b>"));
    // The same contact is encoded in two ways: "&" becomes "%26" inside the address and "&amp;" in
    // the text the reader sees.
    EXPECT_TRUE(contains(full, "<a href=\"parley:goim?screenname=me%20%26%20you\">me &amp; "
                               "you</a>"));
    EXPECT_TRUE(contains(full, "/scripts/contact.dll?msgto=a%22b\">a&quot;b</a>"));
    EXPECT_TRUE(contains(full, "<b>#&lt;chan&gt;</b>"));
    EXPECT_TRUE(contains(full, "<a href=\"currentsong?sid=2\">Song &lt;1&gt;</a>"));
    EXPECT_TRUE(contains(full, "<a href=\"nextsong?sid=2\">Soon &amp; later</a>"));
    // The third state of the status line. A private stream, a public one not yet listed and a
    // public one that is listed each have their own wording.
    figures.listed = true;
    EXPECT_TRUE(contains(str(pageParts::streamInformationRows(2, figures, true)),
                         "public (YP connected)</b>"));
}
