// The small fixed answers of the front door: the style sheet, the PLS and M3U playlists, the
// cross-domain policy file, the current and next titles, the coming titles as XML and the
// redirect to a stream's web address. Each returns one complete HTTP response that the front
// door sends before it closes. Any network thread; the style sheet cache is shared.
#pragma once

#include "foundation/uniString.h"

namespace builtinAnswers {

// The answer of every access rule that refuses a request.
extern char const forbiddenAnswer[];

// The two built-in style sheets, chosen by admincssfile "v1" and "v2".
extern char const styleSheetV1[];
extern char const styleSheetV2[];

// "/index.css": by admincssfile, a built-in sheet or a file read once into the cache.
uniString::utf8 styleSheet();

// "/listen.pls" and "/listen": a one-entry PLS playlist naming the stream path. hostHeader is
// the request's host header without its port (used when the public host is 0.0.0.0).
uniString::utf8 plsPlaylist(int streamNumber, uniString::utf8 const& streamPath,
                            uniString::utf8 const& hostHeader);
// "/listen.m3u": the server's address, the same for every stream.
uniString::utf8 m3uPlaylist(uniString::utf8 const& hostHeader);

// "/crossdomain.xml": the flashpolicyfile read on every request, or 404 without it.
uniString::utf8 crossDomainFile();

// "/currentsong" (next false) and "/nextsong" (next true) as plain UTF-8 text.
uniString::utf8 currentSong(int streamNumber, bool next);

// "/nextsongs": the coming titles as an XML document.
uniString::utf8 nextSongsXML(int streamNumber);

// "/home.html" and "/home": a redirect to the stream's web address (http and https only, else
// the directory's public site).
uniString::utf8 homeRedirect(int streamNumber);

// The redirect target for a stream web address: control bytes dropped, and the default
// address unless what is left is an http or https address.
uniString::utf8 homeLocation(uniString::utf8 const& streamAddress);

} // namespace builtinAnswers
