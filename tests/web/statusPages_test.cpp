// The public status pages and the administrator pages, as the texts they send.
#include "web/statusPages.h"

#include "foundation/stringUtil.h"
#include "support/fakeClock.h"
#include "web/adminPages.h"
#include "web/pageParts.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <ctime>

using webtest::bodyOf;
using webtest::contains;
using webtest::str;

namespace {

// A listener as the statistics know it.
struct testListener : clientProtocol {};

// Gives the timestamp of a wall-clock time on 1 June 2020 in the machine's own time zone, so tests
// can expect fixed clock texts wherever they run. tm_year counts from 1900 and tm_mon from 0,
// hence 5 for June.
long localTimeAt(int hour, int minute, int second) {
    tm t = {};
    t.tm_year = 2020 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out whether summer time applies. The 0 left by the
    // initializer would claim standard time and move the hour in zones that have summer time in
    // June.
    t.tm_isdst = -1;
    return static_cast<long>(mktime(&t));
}

// Cuts the body off the answer and compares what remains with the exact header block, so an extra
// header, another order or a Content-Length that differs from the body's byte count fails.
void expectFramed(std::string const& answer) {
    std::string const body = bodyOf(answer);
    EXPECT_EQ(answer.substr(0, answer.size() - body.size()),
              "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    // The closing tags are 21 characters long, so finding their last occurrence at size minus 21
    // means that nothing follows them.
    EXPECT_EQ(body.rfind("</font></body></html>"), body.size() - 21);
}

} // namespace

class statusPagesTest : public webtest::webFixture {};

// Stream 7 is never added here, yet the page is still expected as a normal 200 answer with the id
// in its links and in the message.
TEST_F(statusPagesTest, indexPageOfAStreamWithoutSourceShowsTheDownBlock) {
    std::string const page = str(statusPages::indexPage(7));
    expectFramed(page);
    EXPECT_TRUE(contains(page, "href=\"index.html?sid=7\">Status</a>"));
    EXPECT_TRUE(contains(page, "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" "
                               "width=\"100%\"><tr><td class=\"tsp\" colspan=\"2\" "
                               "align=\"center\"><font class=\"st\">Current Stream "
                               "Information</font></td></tr></table>"));
    // The expected text runs on to the end of the document, which pins the message as the last
    // block of the page.
    EXPECT_TRUE(contains(page, "There is no source connected or no stream is configured for "
                               "stream #7</b></td></tr></table></font></body></html>"));
}

TEST_F(statusPagesTest, indexPageOfASourcedStreamEscapesItsTexts) {
    // Replaces real waiting: the listen times below come from advancing this clock, so it is set
    // up before the listeners are added.
    kxtest::fakeClock clock;
    addStream(1, {{"icy-br", "128"},
                  {"icy-name", "<b id=\"x\">Name</b> ^"},
                  {"icy-genre", "Rock & Roll"},
                  {"icy-url", "http://radio.example/"}});
    testListener a;
    testListener b;
    ASSERT_TRUE(stats::addClient(1, &a, "192.0.2.1", 1000, "ua", false));
    // Same address as the first listener but a different number after it. The page must count 2
    // listeners and 1 unique, so uniqueness goes by address.
    ASSERT_TRUE(stats::addClient(1, &b, "192.0.2.1", 1001, "ua", false));
    clock.advance(75);
    std::string const page = str(statusPages::indexPage(1));
    expectFramed(page);
    EXPECT_TRUE(contains(page, "<b>Stream is up at 128 kbps with 2 of 32 listeners (1 "
                               "unique)</b>"));
    // Both listeners joined at the same fake time, so the average is (75 + 75) / 2 = 75 seconds,
    // written as 1 minute 15 seconds.
    EXPECT_TRUE(contains(page, "Average Listen Time: </font></td><td><font "
                               "class=\"default\"><b>1 minutes 15 seconds </b>"));
    // Angle brackets and quotes must arrive as entities, while the caret passes through unchanged.
    EXPECT_TRUE(contains(page, "<b>&lt;b id=&quot;x&quot;&gt;Name&lt;/b&gt; ^</b>"));
    EXPECT_TRUE(contains(page, "<b>Rock &amp; Roll</b>"));
    EXPECT_TRUE(contains(page, "Content Type: "));
    EXPECT_TRUE(contains(page, "Larkspan Server Version " + str(pageParts::versionText())));
    // The statistics were handed pointers to locals of this test, so both are taken out before
    // those objects go out of scope.
    stats::removeClient(1, &a);
    stats::removeClient(1, &b);
}

TEST_F(statusPagesTest, songHistoryListsNewestFirstWithItsMarker) {
    streamData* s = addStream(2, {});
    EXPECT_TRUE(contains(str(statusPages::playedPage(2)), "<tr><td>No Songs Played</td></tr>"));
    s->addKx1MetadataAtCurrentPosition("First");
    s->addKx1MetadataAtCurrentPosition("Second <i>");
    std::string const page = str(statusPages::playedPage(2));
    expectFramed(page);
    size_t const second = page.find("</td><td>Second &lt;i&gt;<td><b>Current Song</b></td></tr>");
    size_t const first = page.find("</td><td>First</tr>");
    // Both positions are checked before they are compared: a missing "First" would give npos, the
    // largest value, and the order check would pass by itself.
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(second, first);
}

// Covers zero padding (9:05:07 becomes 09:05:07) and the 24-hour form (21, not 9).
TEST(pageParts, clockTextIsLocalTime) {
    EXPECT_EQ(str(pageParts::clockText(localTimeAt(9, 5, 7))), "09:05:07");
    EXPECT_EQ(str(pageParts::clockText(localTimeAt(21, 0, 0))), "21:00:00");
}

TEST_F(statusPagesTest, summaryListsOnlySourcedStreamsInIdOrder) {
    EXPECT_TRUE(contains(str(statusPages::summaryPage()), "Total Available Streams: 0</font>"));
    // Added as 3, 2, 1 so that ascending order on the page cannot come from the order of adding.
    // Dropping the source of 2 leaves a count of 2.
    addStream(3, {});
    streamData* two = addStream(2, {});
    addStream(1, {});
    dropSource(two);
    std::string const page = str(statusPages::summaryPage());
    expectFramed(page);
    EXPECT_TRUE(contains(page, "<title>Larkspan Administrator Summary</title>"));
    EXPECT_TRUE(contains(page, "Total Available Streams: 2</font>"));
    size_t const one = page.find("href=\"index.html?sid=1\">Stream #1</a> <a id=\"tnl\" "
                                 "href=\"admin.cgi?sid=1\">(Admin Login)</a>");
    size_t const three = page.find("href=\"index.html?sid=3\">Stream #3</a>");
    EXPECT_NE(one, std::string::npos);
    EXPECT_LT(one, three);
    EXPECT_FALSE(contains(page, "Stream #2"));
}

class adminPagesTest : public webtest::webFixture {};

TEST_F(adminPagesTest, summaryLinksEachStreamsStatisticsAndTheReload) {
    addStream(1, {});
    addStream(2, {});
    std::string const page = str(adminPages::summaryPage());
    expectFramed(page);
    EXPECT_TRUE(contains(page, "&nbsp;Larkspan Vantor Administrator Summary</font>"));
    EXPECT_TRUE(contains(page, "Total Available Streams: 2</font>"));
    // Starts in the tail of one table row and continues into the next, so the statistics links
    // must directly follow the stream's login row.
    EXPECT_TRUE(contains(
        page, "(Admin Login)</a></font></td></tr><tr><td colspan=\"2\" align=\"center\"><a "
              "id=\"tnl\" href=\"admin.cgi?sid=2&mode=viewxml\">Summary</a>&nbsp;&nbsp;|&nbsp;"
              "&nbsp;<a id=\"tnl\" href=\"admin.cgi?sid=2&mode=viewxml&page=3\">Listeners</a>"));
    EXPECT_TRUE(contains(page, "<a href=\"admin.cgi?sid=1&mode=viewxml&page=6\">Yes</a>"));
    EXPECT_TRUE(contains(page, "<a href=\"/admin.cgi?mode=reload&force=1\">Forced</a>"));
}

TEST_F(adminPagesTest, streamPageOfAStreamWithoutSource) {
    std::string const page = str(adminPages::streamAdminPage(3));
    expectFramed(page);
    EXPECT_TRUE(contains(page, "<body class=\"bd\" topmargin"));
    EXPECT_TRUE(contains(page, "<a id=ltv href=\""));
    EXPECT_TRUE(contains(page, "href=\"admin.cgi?sid=3&mode=viewlog&viewlog=tail\">tail "
                               "logfile</a>"));
    // The heading is followed at once by the closing tags of its tables, so no reserved address is
    // listed.
    EXPECT_TRUE(contains(page, "<font class=\"st\">Reserve IP</font></td></tr></table></td></tr>"
                               "</table><table cellpadding=\"5\""));
    EXPECT_TRUE(contains(page, "configured for stream #3</b>"));
    EXPECT_TRUE(contains(page, "Intro file is <b>empty</b><br>&nbsp;Backup file is "
                               "<b>empty</b><br>&nbsp;Source idle timeouts are <b>30s</b>"));
}

TEST_F(adminPagesTest, streamPageListsListenersWithEscapedTextsAndLinks) {
    kxtest::fakeClock clock;
    // The third argument makes this a relayed stream, which the "(relaying)" text checked below
    // depends on.
    addStream(1, {{"icy-br", "64"}}, "http://upstream.example/");
    testListener a;
    ASSERT_TRUE(stats::addClient(1, &a, "192.0.2.1", 1000, "Player <x>&", false));
    clock.advance(75);
    std::string const page = str(adminPages::streamAdminPage(1));
    // The kick link identifies a listener by the text of its clientProtocol pointer, so the
    // expected key is built from the pointer cast to that base type.
    std::string const key = stringUtil::tos(static_cast<clientProtocol*>(&a));
    EXPECT_TRUE(contains(page, "<font class=\"sd\">Player &lt;x&gt;&amp;</font>"));
    EXPECT_TRUE(contains(page, "<font class=\"sd\">1 minutes 15 seconds </font>"));
    EXPECT_TRUE(
        contains(page, "href=\"/admin.cgi?mode=kickdst&sid=1&kickdst=" + key + "\">Kick</a>"));
    EXPECT_TRUE(contains(page, "&bandst=192.0.2.1&banmsk=0\">Ban </a>"));
    EXPECT_TRUE(contains(page, "&ripdst=192.0.2.1\">Reserve</a>"));
    EXPECT_FALSE(contains(page, "Content Type: "));
    // The text spans from the source's address to the rule after the table, so the kick link must
    // be the last thing in that row.
    EXPECT_TRUE(contains(page, "<b>192.0.2.9 (relaying) </b>[ <a "
                               "href=\"/admin.cgi?mode=kicksrc&sid=1\">kick</a> ]</td></tr>"
                               "</table><hr><br>"));
    stats::removeClient(1, &a);
}
