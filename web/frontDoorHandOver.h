// The front door's hand-over to the built-in pages and the administration interface: the one
// place where the paths that the front door recognises meet the code that answers them. A path
// whose answer is not built in yet gets a plain 404 from the front door (with a debug line).
// Called on the front door's network thread; the answers take their own snapshots.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "service/runnable.h"

namespace frontDoorHandOver {

// The built-in paths, in the front door's order of recognition.
enum class builtinPath_t {
    styleSheet,   // "/index.css"
    indexPage,    // "/index.html" with a sid
    policyFile,   // "/crossdomain.xml"
    playedPage,   // "/played.html", "/played" with a sid
    homeRedirect, // "/home.html", "/home" with a sid
    currentSong,  // "/currentsong" with a sid
    nextSong,     // "/nextsong" with a sid
    nextSongs,    // "/nextsongs" with a sid
    summaryPage,  // a path of the rows above that needs a sid, without one
    plsPlaylist,  // "/listen.pls", "/listen"
    m3uPlaylist   // "/listen.m3u"
};

// What an answer may use of the request, as the front door worked it out.
struct builtinRequest_t {
    const HTTPRequestInfo& request;
    const uniString::utf8& logPrefix;
    int streamNumber;           // the sid, or 1 without one; may be negative
    uniString::utf8 streamPath; // "/stream/N", or stream N's configured path
    uniString::utf8 hostHeader; // the host header without its port; empty without one
};

// Fills answer with the complete response (status line, header fields, blank line, body) for
// the path; false while that path has no answer built in.
bool answerBuiltinPath(builtinPath_t path, const builtinRequest_t& request,
                       uniString::utf8& answer);

// The administration object for an "/admin.cgi" request, which takes over the socket; null
// while the administration interface is not built in (the socket then stays with the caller).
runnable* makeAdminCGI(int socket, const uniString::utf8& peerHost, const uniString::utf8& peerAddr,
                       int peerPort, const HTTPRequestInfo& request);

// The Quillon 2 listener object for a stream request, which takes over the socket; null while
// that listener is not built in (the socket then stays with the caller).
runnable* makeQuil2Listener(int socket, const uniString::utf8& peerHost,
                            const uniString::utf8& peerAddr, int peerPort,
                            const HTTPRequestInfo& request);

} // namespace frontDoorHandOver
