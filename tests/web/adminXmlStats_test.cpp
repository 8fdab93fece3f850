// XML statistics documents: the seven page layouts pinned by golden files, each parsed as XML,
// and the rules for page choice, listener forms, limits, escaping and the authhash. Setting
// KX_WRITE_GOLDEN rewrites the golden files from the builder (review the difference before
// committing it).
#include "web/adminXmlStats.h"

#include "foundation/zeltxml.h"
#include "support/goldenFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Page 3 gives viewxml_page3.xml, or viewxml_page3_iponly.xml for the short listener form, so the
// two forms never share a golden file.
std::string goldenName(int page, bool ipOnly) {
    return "viewxml_page" + std::to_string(page) + (ipOnly ? "_iponly" : "") + ".xml";
}

// Only the fields that the tests vary are parameters. The last constructor argument is the inverse
// of allowRelay, so the two flags always differ within a record.
config::streamConfig configRecord(unsigned long id, char const* hash, char const* path,
                                  char const* relay, unsigned long maxUser, bool allowRelay) {
    return config::streamConfig(id, hash, path, relay, maxUser, "admin", "source", "default",
                                allowRelay, !allowRelay);
}

// A stream with two listeners, a song history, texts that need escaping and two stream
// configurations.
adminXmlStats::snapshot_t sampleSnapshot() {
    adminXmlStats::snapshot_t s;
    s.versions = {"0.2.0.0", "0.0.19.0"};
    // A fixed clock keeps every run identical. Against it the two listeners below have been
    // connected for 100 and 10 seconds, and the average of 55 set by hand agrees with that: (100 +
    // 10) / 2.
    s.now = 1700000100;
    s.listeners.push_back({1700000000, "127.0.0.5", "Player <1> & co", 0x6020000000f0u});
    s.listeners.push_back({1700000090, "10.0.0.7", "mpg123/1.31", 0x6020000001a8u});
    s.currentListeners = 2;
    s.averageTime = 55;
    s.peak = 4;
    s.hits = 9;
    s.sourceConnected = true;
    // Between them these texts hold an ampersand, angle brackets, an apostrophe and a double
    // quote, so the golden files pin how each is escaped.
    s.info.name = "Rock & Roll <Live>";
    s.info.genre = "Rock";
    s.info.url = "http://radio.example/?a=1&b=2";
    s.info.irc = "#rock";
    s.info.pagerlyContact = "page'r";
    s.info.parleyContact = "parley\"x";
    s.info.contentType = "audio/mpeg";
    s.info.bitrate = 128;
    s.info.maxUsers = 10;
    s.info.soonTitle = "Next & Best";
    s.info.songHistory.push_back({"Artist - T\xC3\xADtulo", 1700000050});
    s.info.songHistory.push_back({"Old <Song>", 1699999000});
    s.serverMaxUser = 32;
    s.requireStreamConfigs = true;
    // The two records are opposites: the first has no relay URL and a limit of 0, the second has a
    // relay URL and its own limit of 5. Page 6 thus shows both forms of each field.
    s.streamConfigs[1] = configRecord(1, "hash&1", "/live", "", 0, true);
    s.streamConfigs[2] =
        configRecord(2, "hash2", "/relay", "http://upstream.example:8000/s", 5, false);
    s.songMetadata = "<TIT2>Song</TIT2><TPE1>Band</TPE1>";
    s.showAuthHash = true;
    return s;
}

// An ASSERT in a helper leaves only the helper, so after a failure here the calling test goes on
// with its next step. The unique_ptr takes ownership of the node that parseXML returns.
void expectParses(uniString::utf8 const& document) {
    std::unique_ptr<zeltxml::node> root;
    ASSERT_NO_THROW(root.reset(zeltxml::parseXML(document))) << document.hideAsString();
    ASSERT_TRUE(root);
    EXPECT_EQ("LARKSPANSERVER", root->name());
}

std::string text(uniString::utf8 const& u) {
    return u.hideAsString();
}

} // namespace

TEST(adminXmlStats, everyPageMatchesItsGoldenDocumentAndParses) {
    adminXmlStats::snapshot_t const s = sampleSnapshot();
    struct row_t {
        int page;
        bool ipOnly;
    };
    // Pages 0 and 3 appear twice because they contain listeners and so have a short form. For the
    // other pages the flag makes no difference, which iponlyChangesOnlyTheListenerPages checks.
    for (row_t const row :
         {row_t{0, false}, row_t{0, true}, row_t{1, false}, row_t{2, false}, row_t{3, false},
          row_t{3, true}, row_t{4, false}, row_t{5, false}, row_t{6, false}}) {
        SCOPED_TRACE("page " + std::to_string(row.page) + (row.ipOnly ? " iponly" : ""));
        uniString::utf8 const document = adminXmlStats::document(row.page, row.ipOnly, s);
        kxtest::expectGolden("web", goldenName(row.page, row.ipOnly), text(document));
        // Parsing is checked apart from the golden text, so a malformed document still fails after
        // the golden files have been rewritten from it.
        expectParses(document);
    }
}

TEST(adminXmlStats, pagesOutsideZeroToSixGiveThePageZeroDocument) {
    adminXmlStats::snapshot_t const s = sampleSnapshot();
    uniString::utf8 const page0 = adminXmlStats::document(0, false, s);
    // The last value is the smallest int. It is spelled as a subtraction because 2147483648 does
    // not fit an int, and a wider type would keep the braced list from having one element type.
    for (int page : {7, 100, -1, -2147483647 - 1}) {
        EXPECT_EQ(text(page0), text(adminXmlStats::document(page, false, s))) << page;
    }
}

TEST(adminXmlStats, iponlyChangesOnlyTheListenerPages) {
    adminXmlStats::snapshot_t const s = sampleSnapshot();
    // Pages 0 and 3 are left out on purpose: they are the ones whose listener entries the flag
    // shortens.
    for (int page : {1, 2, 4, 5, 6}) {
        EXPECT_EQ(text(adminXmlStats::document(page, false, s)),
                  text(adminXmlStats::document(page, true, s)))
            << page;
    }
    std::string const shortForm = text(adminXmlStats::document(3, true, s));
    EXPECT_EQ(std::string::npos, shortForm.find("<USERAGENT>"));
    EXPECT_NE(std::string::npos,
              shortForm.find("<LISTENER><HOSTNAME>127.0.0.5</HOSTNAME></LISTENER>"));
}

TEST(adminXmlStats, pageTwoIsAnEmptyRootAfterTheFullDeclaration) {
    std::string const document = text(adminXmlStats::document(2, false, sampleSnapshot()));
    // The leading ]> closes the document type declaration, so the match also proves that nothing
    // stands between the declaration and the empty root.
    std::string const tail = "]><LARKSPANSERVER></LARKSPANSERVER>";
    // Must come before the subtraction below: with a shorter document the unsigned difference
    // would wrap and substr would throw instead of reporting a failure.
    ASSERT_GE(document.size(), tail.size());
    EXPECT_EQ(tail, document.substr(document.size() - tail.size()));
}

TEST(adminXmlStats, missingStreamGivesZerosAndTheServerLimit) {
    // Only the versions and the server limit are filled in; everything else keeps its default,
    // which is what a request for a missing stream has to work with.
    adminXmlStats::snapshot_t s;
    s.versions = {"0.2.0.0", "0.0.19.0"};
    s.serverMaxUser = 32;
    std::string const document = text(adminXmlStats::document(1, false, s));
    EXPECT_NE(std::string::npos,
              document.find("<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</"
                            "PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"));
    EXPECT_NE(std::string::npos, document.find("<SONGTITLE></SONGTITLE><NEXTTITLE></NEXTTITLE>"));
    EXPECT_NE(std::string::npos, document.find("<STREAMSTATUS>0</STREAMSTATUS>"));
    std::string const history = text(adminXmlStats::document(4, false, s));
    EXPECT_NE(std::string::npos,
              history.find("<LARKSPANSERVER><SONGHISTORY></SONGHISTORY></LARKSPANSERVER>"));
    expectParses(history);
}

TEST(adminXmlStats, listenerLimitShownFollowsTheServerLimit) {
    struct row_t {
        unsigned long own;
        char const* shown;
    };
    // The stream's own limit counts only when it is set and below the server's 32: 0 means no own
    // limit and shows 32, 10 stays 10, and 40 is lowered to 32.
    for (row_t const row : {row_t{0, "32"}, row_t{10, "10"}, row_t{32, "32"}, row_t{40, "32"}}) {
        adminXmlStats::snapshot_t s = sampleSnapshot();
        s.info.maxUsers = row.own;
        std::string const document = text(adminXmlStats::document(1, false, s));
        EXPECT_NE(std::string::npos,
                  document.find(std::string("<MAXLISTENERS>") + row.shown + "</MAXLISTENERS>"))
            << row.own;
    }
    // The configuration page does not resolve the limit in this way. The first sample record has
    // the limit 0, and the page writes the word SERVERMAXLISTENERS in place of a number.
    std::string const configs = text(adminXmlStats::document(6, false, sampleSnapshot()));
    EXPECT_NE(std::string::npos,
              configs.find("<STREAMMAXLISTENERS>SERVERMAXLISTENERS</STREAMMAXLISTENERS>"));
}

TEST(adminXmlStats, authhashIsShownOnlyToTheServerWideAdministrator) {
    adminXmlStats::snapshot_t s = sampleSnapshot();
    s.showAuthHash = false;
    std::string const document = text(adminXmlStats::document(6, false, s));
    // The search is case-sensitive, so the upper-case STREAMAUTHHASH tag does not match, while
    // either sample hash, "hash&1" or "hash2", would. The element itself stays, only empty, as the
    // next check shows.
    EXPECT_EQ(std::string::npos, document.find("hash"));
    EXPECT_NE(std::string::npos,
              document.find("<STREAMCONFIG id=\"1\"><STREAMAUTHHASH></STREAMAUTHHASH>"));
    expectParses(document);
}

TEST(adminXmlStats, pointerAndUidHoldTheSameHexadecimalKey) {
    // The key is written in lower-case hexadecimal with a 0x prefix and no leading zeros.
    EXPECT_EQ("0x6020000000f0", adminXmlStats::listenerKeyText(0x6020000000f0u));
    EXPECT_EQ("0x1", adminXmlStats::listenerKeyText(1));
    std::string const document = text(adminXmlStats::document(3, false, sampleSnapshot()));
    EXPECT_NE(std::string::npos,
              document.find("<POINTER>0x6020000000f0</POINTER><UID>0x6020000000f0</UID>"));
}

TEST(adminXmlStats, responseCountsTheDocumentInBytes) {
    // The text has 15 characters but 18 bytes: the accented letter takes two bytes in UTF-8 and
    // the euro sign three. A length counted in characters would cut off the end of the document
    // for the client.
    uniString::utf8 const document("<a>T\xC3\xADtulo \xE2\x82\xAC</a>");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length: 18\r\n\r\n" +
                  text(document),
              text(adminXmlStats::response(document)));
}

// The relay's upstream password stays in the configuration: the statistics show its URL with
// the "pass" value masked, as the log does.
TEST(adminXmlStats, aRelayURLsPasswordIsMasked) {
    adminXmlStats::snapshot_t s = sampleSnapshot();
    // The value contains %26, an encoded ampersand, which must not count as the end of the
    // password. Masking runs to the real & before id=2, so "secret" disappears as well and the id
    // parameter stays, with its ampersand escaped for XML.
    s.streamConfigs[2] = configRecord(
        2, "hash2", "/relay", "http://upstream.example:8000/s?pass=up%26secret&id=2", 5, false);
    std::string const document = text(adminXmlStats::document(6, false, s));
    EXPECT_NE(document.find("<STREAMRELAYURL>http://upstream.example:8000/s?pass=*&amp;id=2"
                            "</STREAMRELAYURL>"),
              std::string::npos)
        << document;
    EXPECT_EQ(document.find("secret"), std::string::npos);
    expectParses(uniString::utf8(document));
}
