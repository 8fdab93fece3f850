// Whether an administration request was made by a page of another site. A browser that holds
// the administrator's Basic credentials sends them with any request a page makes, also with one
// that another site's page makes; such a request names that page's site in its Origin or
// Referer field. Requests without either field (scripts, encoders) are not judged here. Pure
// functions; any thread.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"

namespace crossSiteRequest {

// The host and port a URL or an Origin value names ("scheme://authority..."), lower-cased,
// with the scheme's default port (80 for http, 443 for https) dropped; empty when it names
// none (the Origin "null", a text without "//").
uniString::utf8 authorityOf(const uniString::utf8& url);

// A Host field's value the same way (its default port 80 dropped).
uniString::utf8 hostAuthority(const uniString::utf8& host);

// True when the headers (lower-cased names) hold an Origin or a Referer that names another
// authority than the Host field, or names none; the offending value goes to named.
bool fromAnotherSite(const HTTPRequestInfo::fieldMap_t& headers, uniString::utf8& named);

} // namespace crossSiteRequest
