// The token that the administration's own pages put into their state-changing links and forms,
// so that a browser's request for a command can be told from one that a page of another site
// made it send (which carries the administrator's cached credentials as well, but cannot know
// the token). A token is the HMAC-SHA-256 of the stream and the day under the admin passwords
// that apply to the stream, cut to 32 hexadecimal digits: it changes with the day (one issued
// the day before still holds, for a page loaded before midnight) and with the passwords, and
// is never logged. The commands redirect to pages without it, so it does not stay in the
// address a later page's Referer shows. Pure functions over the configuration's passwords;
// any network thread.
#pragma once

#include "foundation/uniString.h"

#include <ctime>
#include <functional>

namespace adminPageToken {

// The token of the stream for the day of now.
uniString::utf8 forStream(int stream, time_t now);
// Whether the text is the stream's token of the day of now or of the day before.
bool valid(int stream, const uniString::utf8& text, time_t now);

// The page with the token added to every link to "admin.cgi" whose mode is one that
// changesState names ("&tk=" + token at the end of its address) and to every form sent to
// "/admin.cgi" (a hidden field "tk"). Of an answer with a head only the body is changed, and its
// Content-Length field follows.
uniString::utf8 signLinks(const uniString::utf8& page, const uniString::utf8& token,
                          const std::function<bool(const uniString::utf8& mode)>& changesState);

} // namespace adminPageToken
