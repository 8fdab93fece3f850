// The pieces of the administration credential check that need no socket: the credential word
// of an Authorization header, the summary-referer rule and what each kind of credential may
// do. The comparison itself is stringUtil::constantTimeEquals, tested with stringUtil.
#include "web/adminAuthentication.h"

#include <gtest/gtest.h>

#include <string>

using namespace adminAuthentication;

// Runs of spaces before, between and after the words don't count, and a header with no second word
// gives an empty string.
TEST(adminAuthentication, credentialIsTheSecondWordOfTheHeader) {
    EXPECT_EQ(credentialOf("Basic YWRtaW46eA=="), "YWRtaW46eA==");
    EXPECT_EQ(credentialOf("  Basic   YWRtaW46eA==  "), "YWRtaW46eA==");
    EXPECT_EQ(credentialOf("Basic"), "");
    EXPECT_EQ(credentialOf(""), "");
}

// The word is compared with the stored Basic texts only when the scheme is Basic (in any case).
TEST(adminAuthentication, credentialNeedsTheBasicScheme) {
    EXPECT_EQ(credentialOf("bAsIc YWRtaW46eA=="), "YWRtaW46eA==");
    EXPECT_EQ(credentialOf("Digest YWRtaW46eA=="), "");
    EXPECT_EQ(credentialOf("Bearer YWRtaW46eA=="), "");
    // The scheme has to match as a whole word: "Basicx" begins with "Basic" and still yields
    // nothing.
    EXPECT_EQ(credentialOf("Basicx YWRtaW46eA=="), "");
}

TEST(adminAuthentication, summaryRefererNeedsTheStatisticsMode) {
    struct row_t {
        char const* referer;
        char const* mode;
        bool expected;
    };
    // Both conditions must hold: the mode is "viewxml" and the referer ends in "/admin.cgi", bare
    // or with "?sid=0". The third row has "admin.cgi?sid=2" earlier in its text, yet its ending
    // decides; "?sid=0&x" fails because something follows the zero.
    row_t const rows[] = {
        {"http://h:8000/admin.cgi", "viewxml", true},
        {"http://h:8000/admin.cgi?sid=0", "viewxml", true},
        {"http://h:8000/x/admin.cgi?sid=2/admin.cgi?sid=0", "viewxml", true},
        {"http://h:8000/admin.cgi?sid=0", "", false},
        {"http://h:8000/admin.cgi?sid=1", "viewxml", false},
        {"http://h:8000/admin.cgi?sid=0&x", "viewxml", false},
        {"", "viewxml", false},
    };
    // Two rows share the referer ending in "?sid=0", so in a failure message the expected value
    // tells them apart.
    for (auto const& row : rows) {
        EXPECT_EQ(summaryRefererFlag(row.referer, row.mode), row.expected) << row.referer;
    }
}

TEST(adminAuthentication, whatEachCredentialMayDo) {
    // A source credential reaches the admin rights of its own scope only while no admin password
    // is set: streamSource gets streamAdmin with withoutAdmin but not with withAdmin. Both
    // passwords are set together here, so the rows don't show which of them withdraws the right.
    passwords_t withAdmin;
    withAdmin.streamAdminPassword = "a";
    withAdmin.serverAdminPassword = "A";
    passwords_t withoutAdmin;
    struct row_t {
        level_t level;
        need_t need;
        // Points at one of the two locals above, which must outlive the table.
        passwords_t const* passwords;
        bool expected;
    };
    row_t const rows[] = {
        {level_t::none, need_t::titleUpdate, &withoutAdmin, false},
        {level_t::streamSource, need_t::titleUpdate, &withAdmin, true},
        {level_t::streamSource, need_t::streamAdmin, &withAdmin, false},
        {level_t::streamSource, need_t::streamAdmin, &withoutAdmin, true},
        {level_t::streamSource, need_t::serverAdmin, &withoutAdmin, false},
        {level_t::serverSource, need_t::serverAdmin, &withoutAdmin, true},
        {level_t::serverSource, need_t::serverAdmin, &withAdmin, false},
        {level_t::streamAdmin, need_t::streamAdmin, &withAdmin, true},
        {level_t::streamAdmin, need_t::serverAdmin, &withAdmin, false},
        {level_t::serverAdmin, need_t::serverAdmin, &withAdmin, true},
        {level_t::serverAdmin, need_t::streamAdmin, &withAdmin, true},
    };
    // The printed index counts from 0, so "row 3" is streamSource asking for streamAdmin without
    // admin passwords.
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        EXPECT_EQ(mayDo(rows[i].level, rows[i].need, *rows[i].passwords), rows[i].expected)
            << "row " << i;
    }
}
