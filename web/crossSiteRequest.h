// Whether an administration request was made by a page of another site. A browser that holds
// the administrator's Basic credentials sends them with any request a page makes, also with one
// that another site's page makes. Such a request names that page's site in its Origin or Referer
// field, unless the page asked for neither to be sent; the browser then still tells in its
// Sec-Fetch-Site field that the request was not made by a page of this server's own origin (it
// sends that field to every secure or loopback origin; scripts and encoders send none). Requests
// without any of the three fields are not judged here. Pure functions; any thread.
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
// authority than the Host field, or names none, or a Sec-Fetch-Site field whose value is neither
// "same-origin" nor "none" (a request the user made by hand); the offending value goes to named
// (for Sec-Fetch-Site with the field's name before it).
bool fromAnotherSite(const HTTPRequestInfo::fieldMap_t& headers, uniString::utf8& named);

// True when a browser made the request as a page or a user would: its User-Agent names
// "Mozilla/" and it sends Upgrade-Insecure-Requests or asks for text/html. Scripts and encoders
// do neither. A page of another site can make a browser navigate to any address (a link without
// a referrer, a form, a refresh) and, over plain HTTP to a host that is not loopback, such a
// request carries no Origin, Referer or Sec-Fetch-Site at all.
bool madeByBrowser(const HTTPRequestInfo::fieldMap_t& headers);

// True when the headers say the request came from this server's own pages or from the user's
// own hand: Sec-Fetch-Site "same-origin" or "none", or an Origin or Referer naming the Host.
bool sameOriginSignal(const HTTPRequestInfo::fieldMap_t& headers);

} // namespace crossSiteRequest
