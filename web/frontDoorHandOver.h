// The front door's table of built-in paths, the one place where the paths that the front door
// answers itself meet the functions that answer them, and its hand-over of a stream request to
// a Quillon 2 listener. Called on the front door's network thread; the answers take their own
// snapshots.
#pragma once

#include "foundation/uniString.h"
#include "protocols/HTTPRequestInfo.h"
#include "service/runner/runnable.h"

namespace frontDoorHandOver {

// What an answer may use of the request, as the front door worked it out.
struct builtinRequest_t {
    int sid;                    // the query's sid: 0 without one; may be negative
    int streamNumber;           // the sid, or 1 without one; may be negative
    uniString::utf8 streamPath; // "/stream/N", or stream N's configured path
    uniString::utf8 hostHeader; // the host header without its port; empty without one
};

// One built-in path: its spellings, whether its answer needs a sid, and the answer, which
// returns the complete response (status line, header fields, blank line, body).
struct builtinPath_t {
    const char* path;
    const char* otherPath; // a second spelling, or null
    bool needsSid;         // a sid of 0 or less gets the summary page instead
    uniString::utf8 (*answer)(const builtinRequest_t& request);
};

// The row of the path, compared byte for byte; null when the front door has no answer of its
// own for it ("/favicon.ico" and "/admin.cgi" are the front door's own business).
const builtinPath_t* findBuiltinPath(const uniString::utf8& path);

// The complete response of the row for the request.
uniString::utf8 builtinAnswer(const builtinPath_t& row, const builtinRequest_t& request);

// The Quillon 2 listener object (its 2.1 flavour) for a stream request, which takes over the
// socket; null while that listener is not built in (the socket then stays with the caller).
runnable* makeQuil2Listener(int socket, const uniString::utf8& peerHost,
                            const uniString::utf8& peerAddr, int peerPort,
                            const HTTPRequestInfo& request);

} // namespace frontDoorHandOver
