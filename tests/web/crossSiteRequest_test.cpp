// Which administration requests a page of another site made: the site an Origin or a Referer
// names against the request's Host, and the origin a browser's Sec-Fetch-Site field tells.
#include "web/crossSiteRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Table-driven checks of how a request's site is worked out. The first test fixes the normal form
// of an authority, lower case and without the scheme's default port, for a URL and for a Host
// value alike. The second builds a header map from each row and expects one verdict for the whole
// request. A failing row prints its URL or name, and the remaining rows still run.
TEST(crossSiteRequest, authorityIsHostAndPortWithoutTheDefaultPort) {
    const struct {
        const char* url;
        const char* authority;
    } rows[] = {
        {"http://Radio.Example:8000/admin.cgi?sid=1", "radio.example:8000"},
        {"http://radio.example:80/x", "radio.example"},
        {"https://radio.example:443", "radio.example"},
        {"https://radio.example:80/", "radio.example:80"},
        {"http://radio.example?x", "radio.example"},
        {"http://radio.example#top", "radio.example"},
        {"null", ""},
        {"/admin.cgi", ""},
    };
    // The scheme decides which port is dropped: 443 goes from an https URL, while https with port
    // 80 keeps ":80". Text without a scheme and host, such as "/admin.cgi", gives an empty
    // authority.
    for (const auto& row : rows) {
        EXPECT_EQ(crossSiteRequest::authorityOf(uniString::utf8(row.url)).hideAsString(),
                  row.authority)
            << row.url;
    }
    EXPECT_EQ(crossSiteRequest::hostAuthority("Radio.Example:80").hideAsString(), "radio.example");
}

TEST(crossSiteRequest, anotherSiteIsNamedByOriginOrReferer) {
    const struct {
        const char* name;
        const char* origin;  // null: no such field
        const char* referer; // null: no such field
        bool another;
        // Last and with a default, so that rows of four values can leave it out.
        const char* fetchSite = nullptr; // Sec-Fetch-Site; null: no such field
    } rows[] = {
        {"neither field", nullptr, nullptr, false},
        {"own origin", "http://radio.example:8000", nullptr, false},
        {"own referer", nullptr, "http://radio.example:8000/admin.cgi?sid=1", false},
        {"both own", "http://RADIO.example:8000", "http://radio.example:8000/index.html", false},
        {"other origin", "http://evil.example", nullptr, true},
        {"other referer", nullptr, "http://evil.example/page.html", true},
        {"same host, other port", "http://radio.example", nullptr, true},
        {"own origin, other referer", "http://radio.example:8000", "http://evil.example/", true},
        {"opaque origin", "null", nullptr, true},
        // A page that sends neither Origin nor Referer still has its browser say where the
        // request came from.
        {"no fields, another port of the host", nullptr, nullptr, true, "same-site"},
        {"no fields, another site", nullptr, nullptr, true, "cross-site"},
        {"no fields, typed by the user", nullptr, nullptr, false, "none"},
        {"own referer, own origin", nullptr, "http://radio.example:8000/admin.cgi", false,
         "Same-Origin"},
        {"own referer, but another origin made it", nullptr, "http://radio.example:8000/", true,
         "same-site"},
        {"a value not known yet", nullptr, nullptr, true, "sideways"},
    };
    // The map is new for each row, so no field of an earlier row can reach the next verdict.
    for (const auto& row : rows) {
        HTTPRequestInfo::fieldMap_t headers;
        headers["host"] = "radio.example:8000";
        // A null pointer leaves the field out, unlike the text "null", which is sent and counts as
        // another site.
        if (row.origin) {
            headers["origin"] = row.origin;
        }
        if (row.referer) {
            headers["referer"] = row.referer;
        }
        // This field can overrule a matching Referer: "same-site" beside the server's own Referer
        // still expects true.
        if (row.fetchSite) {
            headers["sec-fetch-site"] = row.fetchSite;
        }
        uniString::utf8 named;
        EXPECT_EQ(crossSiteRequest::fromAnotherSite(headers, named), row.another) << row.name;
    }
    // With no Host, Origin or Referer, the verdict rests on this field alone, and the field's name
    // and value become the reported text.
    HTTPRequestInfo::fieldMap_t headers;
    headers["sec-fetch-site"] = "same-site";
    uniString::utf8 named;
    EXPECT_TRUE(crossSiteRequest::fromAnotherSite(headers, named));
    EXPECT_EQ(named.hideAsString(), "Sec-Fetch-Site: same-site");
}

} // namespace
