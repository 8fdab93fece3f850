// The ban and reserved-IP list pages, pinned by golden files (entry lists, forms, navigation),
// and the escaping of what the entries hold. Setting KX_WRITE_GOLDEN rewrites the golden
// files from the builders (review the difference before committing it).
#include "web/adminListPages.h"

#include "support/goldenFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares the whole answer, HTTP header included, so a changed header shows up in these tests as
// well as a changed page.
void expectGolden(std::string const& name, uniString::utf8 const& page) {
    kxtest::expectGolden("web", name, page.hideAsString());
}

// The + 4 skips the blank line's own characters. The answer must contain one: npos + 4 wraps round
// to 3, and nearly the whole text would then pass for the body.
std::string bodyOf(uniString::utf8 const& answer) {
    std::string const text = answer.hideAsString();
    return text.substr(text.find("\r\n\r\n") + 4);
}

} // namespace

TEST(adminListPages, banPageMatchesItsGoldenPage) {
    // One address under both masks, once without and once with a text, puts both kinds of entry
    // into one golden page.
    expectGolden("banPage_entries.http",
                 adminListPages::banPage(2, {{"10.0.0.5", 255, ""}, {"10.0.0.5", 0, "office"}}));
    expectGolden("banPage_empty.http", adminListPages::banPage(3, {}));
}

TEST(adminListPages, ripPageMatchesItsGoldenPage) {
    expectGolden("ripPage_entries.http", adminListPages::ripPage(2, {"10.0.0.5", "127.0.0.2"}));
    expectGolden("ripPage_empty.http", adminListPages::ripPage(3, {}));
}

TEST(adminListPages, contentLengthCountsTheBody) {
    // The last letter is two bytes in UTF-8, so a length counted in characters would be one too
    // small.
    uniString::utf8 const answer = adminListPages::banPage(1, {{"10.0.0.5", 255, "caf\xC3\xA9"}});
    std::string const text = answer.hideAsString();
    std::string const length = "Content-Length: " + std::to_string(bodyOf(answer).size()) + "\r\n";
    // Position 0 means that the answer opens with exactly these lines; the final line break is the
    // blank line, so no other header can follow.
    EXPECT_EQ(0u, text.find("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n" + length + "\r\n"));
}

TEST(adminListPages, entryTextsAreEscapedAndPercentEncodedInLinks) {
    std::string const ban =
        bodyOf(adminListPages::banPage(4, {{"1.2.3.4<b>&x", 255, "a\"<script>"}}));
    EXPECT_NE(std::string::npos,
              ban.find("<li><b>1.2.3.4&lt;b&gt;&amp;x</b> : <b>a&quot;&lt;script&gt;</b> - single "
                       "ip ban - <a href=\"/admin.cgi?mode=unbandst&bandst=1.2.3.4%3Cb%3E%26x&"
                       "banmsk=255&sid=4\">unban</a>"));
    EXPECT_EQ(std::string::npos, ban.find("<script>"));

    // A bare quote would close the href attribute early, hence %22 in the link.
    std::string const rip = bodyOf(adminListPages::ripPage(4, {"9.9.9.9 \"x\""}));
    EXPECT_NE(std::string::npos,
              rip.find("<li><b>9.9.9.9 &quot;x&quot;</b> - <a href=\"/admin.cgi?sid=4&mode="
                       "unripdst&ripdst=9.9.9.9%20%22x%22\">Clear Entry</a>"));
}
