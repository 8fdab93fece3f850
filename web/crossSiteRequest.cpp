// The site an administration request came from. Pure; any thread.
#include "web/crossSiteRequest.h"

#include "foundation/stringUtil.h"

namespace crossSiteRequest {

namespace {

// The authority without the port its scheme implies.
uniString::utf8 withoutDefaultPort(uniString::utf8 authority, const char* defaultPort) {
    const uniString::utf8 suffix(defaultPort);
    // The longer-than test keeps a text that is nothing but the suffix, so ":80" stays while
    // "host:80" becomes "host". Only the tail is compared, so "host:8080" is kept whole.
    if (authority.size() > suffix.size() &&
        authority.compare(authority.size() - suffix.size(), suffix.size(), suffix) == 0) {
        authority.erase(authority.size() - suffix.size());
    }
    return authority;
}

} // namespace

// The whole text is lower-cased before it is cut, so scheme and host compare without regard to
// case. For an https scheme, "Host:443/a?b" after the slashes gives "host".
uniString::utf8 authorityOf(const uniString::utf8& url) {
    const uniString::utf8 lower = stringUtil::toLower(stringUtil::stripWhitespace(url));
    const size_t slashes = lower.find(uniString::utf8("://"));
    if (slashes == uniString::utf8::npos) {
        return uniString::utf8();
    }
    const uniString::utf8 scheme(lower.substr(0, slashes));
    const size_t from = slashes + 3;
    // A path, a query or a fragment ends the authority; without one, the npos passed on as the
    // length takes the rest of the text.
    const size_t to = lower.find_first_of(uniString::utf8("/?#"), from);
    const uniString::utf8 authority(
        lower.substr(from, to == uniString::utf8::npos ? to : to - from));
    return withoutDefaultPort(authority, scheme == "https" ? ":443" : ":80");
}

uniString::utf8 hostAuthority(const uniString::utf8& host) {
    return withoutDefaultPort(stringUtil::toLower(stringUtil::stripWhitespace(host)), ":80");
}

// Origin, Referer and Sec-Fetch-Site are tried in this order and the first offending one decides.
// When the answer is false, named is left untouched.
bool fromAnotherSite(const HTTPRequestInfo::fieldMap_t& headers, uniString::utf8& named) {
    const auto host = headers.find(uniString::utf8("host"));
    const uniString::utf8 own =
        host == headers.end() ? uniString::utf8() : hostAuthority(host->second);
    for (const char* field : {"origin", "referer"}) {
        const auto found = headers.find(uniString::utf8(field));
        if (found == headers.end()) {
            continue;
        }
        const uniString::utf8 site = authorityOf(found->second);
        // Without a Host field own is empty, and an Origin of "null" gives an empty site as well.
        // The empty test stops those two from passing as equal.
        if (site.empty() || site != own) {
            named = found->second;
            return true;
        }
    }
    // Reached only when Origin and Referer are each absent or name the Host. A value such as
    // "same-site" still counts as another site.
    const auto fetchSite = headers.find(uniString::utf8("sec-fetch-site"));
    if (fetchSite == headers.end()) {
        return false;
    }
    const uniString::utf8 value =
        stringUtil::toLower(stringUtil::stripWhitespace(fetchSite->second));
    if (value == "same-origin" || value == "none") {
        return false;
    }
    named = "Sec-Fetch-Site: " + fetchSite->second;
    return true;
}

bool madeByBrowser(const HTTPRequestInfo::fieldMap_t& headers) {
    const auto agent = headers.find(uniString::utf8("user-agent"));
    if (agent == headers.end() ||
        agent->second.find(uniString::utf8("Mozilla/")) == uniString::utf8::npos) {
        return false;
    }
    if (headers.count(uniString::utf8("upgrade-insecure-requests")) != 0) {
        return true;
    }
    const auto accept = headers.find(uniString::utf8("accept"));
    return accept != headers.end() &&
           stringUtil::toLower(accept->second).find(uniString::utf8("text/html")) !=
               uniString::utf8::npos;
}

// False also covers requests that carry none of the three fields, so it does not by itself mean
// another site.
bool sameOriginSignal(const HTTPRequestInfo::fieldMap_t& headers) {
    uniString::utf8 named;
    if (fromAnotherSite(headers, named)) {
        return false;
    }
    const auto fetchSite = headers.find(uniString::utf8("sec-fetch-site"));
    if (fetchSite != headers.end()) {
        return true; // same-origin or none: fromAnotherSite refused every other value
    }
    // Presence is enough here, because an Origin or Referer that differs from the Host has already
    // returned false above.
    return headers.count(uniString::utf8("origin")) != 0 ||
           headers.count(uniString::utf8("referer")) != 0;
}

} // namespace crossSiteRequest
