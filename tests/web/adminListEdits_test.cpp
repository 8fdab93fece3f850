// Ban and reserved-IP edits of the administration: which list a stream works on, additions
// with their log lines, duplicates, refused addresses and masks, and removals.
#include "web/adminListEdits.h"
#include "web/adminListPages.h"

#include "service/lists/banList.h"
#include "service/lists/ripList.h"
#include "support/logCapture.h"
#include "webTestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using webtest::contains;
using webtest::str;

namespace {

// Both lists are process-wide and reached through static functions, so they are emptied before and
// after each test; an address left behind by one test would otherwise turn up in the counts of the
// next.
class adminListEditsTest : public webtest::webFixture {
protected:
    void SetUp() override {
        webFixture::SetUp();
        banList::resetForTesting();
        ripList::resetForTesting();
    }
    void TearDown() override {
        banList::resetForTesting();
        ripList::resetForTesting();
        webFixture::TearDown();
    }

    // Copies the entries of one list, so that a test can count them apart from the page text. Id 0
    // is the list that streams without a file of their own share; a stream with its own file uses
    // its stream number as the id.
    static std::vector<banList::ban_t> bans(unsigned long list) {
        std::vector<banList::ban_t> entries;
        banList::get(entries, list);
        return entries;
    }
    static std::vector<ripList::rip_t> rips(unsigned long list) {
        std::vector<ripList::rip_t> entries;
        ripList::get(entries, list);
        return entries;
    }
};

} // namespace

TEST_F(adminListEditsTest, streamWithItsOwnListFileEditsItsOwnList) {
    globalConfig.native_assign_stream_banFile(3, "three.ban");
    globalConfig.native_assign_stream_ripFile(3, "three.rip");
    // An empty file name counts the same as none: stream 4 resolves to list 0 just like stream 5,
    // for which nothing is set.
    globalConfig.native_assign_stream_banFile(4, "");
    EXPECT_EQ(3u, adminListEdits::banListIdFor(3));
    EXPECT_EQ(3u, adminListEdits::ripListIdFor(3));
    EXPECT_EQ(0u, adminListEdits::banListIdFor(4));
    EXPECT_EQ(0u, adminListEdits::ripListIdFor(4));
    EXPECT_EQ(0u, adminListEdits::banListIdFor(5));

    adminListEdits::addBan(3, "10.0.0.5", 255);
    adminListEdits::addBan(4, "10.0.0.6", 255);
    EXPECT_EQ(1u, bans(3).size());
    // The size is asserted before the index below, because reading element 0 of an empty vector
    // would be undefined.
    ASSERT_EQ(1u, bans(0).size());
    EXPECT_EQ("10.0.0.6", str(bans(0)[0].IP));
    // Streams without a list of their own share the server-wide one.
    EXPECT_TRUE(contains(str(adminListEdits::banListPage(5)), "<li><b>10.0.0.6</b>"));
    EXPECT_FALSE(contains(str(adminListEdits::banListPage(5)), "10.0.0.5"));
}

TEST_F(adminListEditsTest, banIsAddedOnceAndLoggedOnce) {
    kxtest::logCapture log;
    // Address and mask together identify an entry: the second call repeats the first and adds
    // nothing, while the third, with mask 0, is a new entry. A duplicate gets the same redirect as
    // an addition, so only the log and the list tell them apart.
    EXPECT_EQ("/admin.cgi?mode=viewban&sid=2", str(adminListEdits::addBan(2, "10.0.0.5", 255)));
    EXPECT_EQ("/admin.cgi?mode=viewban&sid=2", str(adminListEdits::addBan(2, "10.0.0.5", 255)));
    EXPECT_EQ("/admin.cgi?mode=viewban&sid=2", str(adminListEdits::addBan(2, "10.0.0.5", 0)));
    log.stop();
    // The parentheses hold 0 and not the stream number 2, in keeping with the edit going to list
    // 0.
    EXPECT_EQ(1u, log.count('I', "[10.0.0.5/255 (0)] Added to ban list"));
    EXPECT_EQ(1u, log.count('I', "[10.0.0.5/0 (0)] Added to ban list"));
    std::string const page = str(adminListEdits::banListPage(2));
    // The page words the mask: 255 reads as a single ip ban, 0 as a subnet ban. The bold element
    // after the colon is empty because addBan is given no text for the entry.
    EXPECT_TRUE(contains(page, "<li><b>10.0.0.5</b> : <b></b> - single ip ban - "));
    EXPECT_TRUE(contains(page, "<li><b>10.0.0.5</b> : <b></b> - subnet ban - "));
    EXPECT_EQ(2u, bans(0).size());
}

// A long ban list is shown a page at a time, numbered on, with links to the pages around it;
// a start past the end shows the last page.
TEST_F(adminListEditsTest, aLongBanListIsPaged) {
    size_t const page = adminListPages::banPageEntries;
    // Two full pages and five entries more give a first, a middle and a short last page.
    size_t const total = 2 * page + 5;
    for (size_t i = 0; i < total; ++i) {
        banList::add("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 255, "",
                     0);
    }
    auto const link = [](size_t start, char const* text) {
        return "<a href=\"/admin.cgi?mode=viewban&sid=2&start=" + std::to_string(start) + "\">" +
               text + "</a>";
    };
    // start is an index from 0, so first is start + 1. In the fourth row a full page from page + 8
    // would run past the end, so it stops at the total and has no next page; its previous page
    // starts at page + 7 - page = 7. The last row's start lies past the end and falls back to 2 *
    // page.
    struct {
        size_t start;
        size_t first, last; // entry numbers from 1
        bool previous, next;
        size_t previousStart;
    } const rows[] = {
        {0, 1, page, false, true, 0},
        {page, page + 1, 2 * page, true, true, 0},
        {2 * page, 2 * page + 1, total, true, false, page},
        {page + 7, page + 8, 2 * page + 5, true, false, 7},
        {10 * page, 2 * page + 1, total, true, false, page},
    };
    for (auto const& row : rows) {
        std::string const shown = str(adminListEdits::banListPage(2, row.start));
        std::string const at = "start " + std::to_string(row.start);
        EXPECT_TRUE(contains(shown, "<b>Ban Entry List:</b> entries " + std::to_string(row.first) +
                                        " to " + std::to_string(row.last) + " of " +
                                        std::to_string(total)))
            << at;
        EXPECT_TRUE(contains(shown, "<ol start=\"" + std::to_string(row.first) + "\">")) << at;
        // Counting the items catches a page whose heading is right but whose entries are too many
        // or too few.
        size_t items = 0;
        for (size_t p = shown.find("<li>"); p != std::string::npos; p = shown.find("<li>", p + 1)) {
            ++items;
        }
        EXPECT_EQ(items, row.last - row.first + 1) << at;
        EXPECT_EQ(row.previous, contains(shown, link(row.previousStart, "previous page"))) << at;
        // Only the link's text is looked for here; where it leads is checked for the first page
        // after the loop.
        EXPECT_EQ(row.next, contains(shown, "next page")) << at;
    }
    std::string const first = str(adminListEdits::banListPage(2, 0));
    EXPECT_TRUE(contains(first, link(page, "next page")));
    EXPECT_TRUE(contains(first, "<li><b>10.1.0.1</b>"));
    EXPECT_FALSE(contains(first, "<li><b>10.1.4.1</b>")) << "entry 1001 is on the next page";
}

TEST_F(adminListEditsTest, refusedAddressOrMaskSendsBackToTheStreamPage) {
    struct row_t {
        char const* ip;
        int mask;
        char const* error;
    };
    // Each row spoils one parameter only, so the logged error must name that one. The masks lie
    // one step outside 0 to 255.
    row_t const rows[] = {{"300.1.1.1", 255, "Invalid IP"},  {"abc", 255, "Invalid IP"},
                          {"0.0.0.0", 255, "Invalid IP"},    {"255.255.255.255", 0, "Invalid IP"},
                          {"10.0.0.5", 256, "Invalid mask"}, {"10.0.0.5", -1, "Invalid mask"}};
    for (row_t const& row : rows) {
        // A capture for each row keeps the counts apart; a shared one would add up the four
        // address errors.
        kxtest::logCapture log;
        EXPECT_EQ("/admin.cgi?sid=2", str(adminListEdits::addBan(2, row.ip, row.mask))) << row.ip;
        log.stop();
        EXPECT_EQ(1u, log.count('E', row.error)) << row.ip << "/" << row.mask;
        EXPECT_EQ(0u, log.count('I', std::string("[") + row.ip + "/" + std::to_string(row.mask) +
                                         " (0)] Added to ban list"));
    }
    EXPECT_TRUE(bans(0).empty());
}

TEST_F(adminListEditsTest, removalLogsWhetherOrNotAnEntryMatched) {
    adminListEdits::addBan(2, "10.0.0.5", 255);
    adminListEdits::addBan(2, "10.0.0.5", 0);
    kxtest::logCapture log;
    EXPECT_EQ("/admin.cgi?mode=viewban&sid=2", str(adminListEdits::removeBan(2, "10.0.0.5", 0)));
    // No entry has this address, yet the redirect and the log line are those of a real removal.
    // The line therefore records the request and does not prove that an entry was there.
    EXPECT_EQ("/admin.cgi?mode=viewban&sid=2", str(adminListEdits::removeBan(2, "10.0.0.9", 255)));
    log.stop();
    EXPECT_EQ(1u, log.count('I', "[10.0.0.5/0 (0)] Removed from ban list"));
    EXPECT_EQ(1u, log.count('I', "[10.0.0.9/255 (0)] Removed from ban list"));
    ASSERT_EQ(1u, bans(0).size());
    // The entry with mask 255 survived the removal with mask 0, so the mask takes part in the
    // match.
    EXPECT_EQ(255u, bans(0)[0].mask);
}

TEST_F(adminListEditsTest, reservedAddressesAreAddedOnceRefusedWhenInvalidAndRemoved) {
    kxtest::logCapture log;
    EXPECT_EQ("/admin.cgi?mode=viewrip&sid=1", str(adminListEdits::addRip(1, "127.0.0.2")));
    EXPECT_EQ("/admin.cgi?mode=viewrip&sid=1", str(adminListEdits::addRip(1, "127.0.0.2")));
    // Three octets are no address. The refusal leads to the stream page, while the duplicate
    // before it still led to the list.
    EXPECT_EQ("/admin.cgi?sid=1", str(adminListEdits::addRip(1, "1.2.3")));
    EXPECT_TRUE(contains(str(adminListEdits::ripListPage(1)), "<li><b>127.0.0.2</b>"));
    EXPECT_EQ("/admin.cgi?mode=viewrip&sid=1", str(adminListEdits::removeRip(1, "127.0.0.2")));
    log.stop();
    EXPECT_EQ(1u, log.count('I', "[127.0.0.2 (0)] Added to rip list"));
    EXPECT_EQ(1u, log.count('E', "Invalid IP"));
    EXPECT_EQ(1u, log.count('I', "[127.0.0.2 (0)] Removed from rip list"));
    EXPECT_TRUE(rips(0).empty());
    EXPECT_TRUE(contains(str(adminListEdits::ripListPage(1)), "<b>No Reserved IP Entries</b>"));
}

TEST_F(adminListEditsTest, addressQuotedInALogLineCannotForgeAnotherLine) {
    kxtest::logCapture log;
    // The newline and the tabs would start a second log line with a time and level of its own.
    // Each is logged as a question mark, which keeps the text on one line. A removal suits this
    // test because it logs the given text even when nothing matches.
    adminListEdits::removeRip(1, "1.2.3.4\n2024-01-01 00:00:00\tE\tmsg:forged");
    log.stop();
    EXPECT_EQ(1u, log.count('I', "[1.2.3.4?2024-01-01 00:00:00?E?msg:forged (0)] Removed from "
                                 "rip list"));
}
