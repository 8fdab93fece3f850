// The front door's table of built-in paths: a new built-in answer is one row here and its
// function. Front door's network thread.
#include "web/frontDoorHandOver.h"

#include "protocols/quillon/protocol_larkspan2Client.h"
#include "web/builtinAnswers.h"
#include "web/statusPages.h"

#include <algorithm>
#include <iterator>

namespace frontDoorHandOver {

namespace {

using request_t = builtinRequest_t;

// Whole paths are compared, so row order does not matter and "/nextsong" cannot catch
// "/nextsongs". The lambdas capture nothing, which lets them convert to the plain function pointer
// of the row; an answer can use only what the request structure carries.
constexpr builtinPath_t builtinPaths[] = {
    {"/index.css", nullptr, false, [](const request_t&) { return builtinAnswers::styleSheet(); }},
    {"/index.html", nullptr, true,
     [](const request_t& r) { return statusPages::indexPage(r.streamNumber); }},
    {"/crossdomain.xml", nullptr, false,
     [](const request_t&) { return builtinAnswers::crossDomainFile(); }},
    {"/played.html", "/played", true,
     [](const request_t& r) { return statusPages::playedPage(r.streamNumber); }},
    {"/home.html", "/home", true,
     [](const request_t& r) { return builtinAnswers::homeRedirect(r.streamNumber); }},
    {"/currentsong", nullptr, true,
     [](const request_t& r) { return builtinAnswers::currentSong(r.streamNumber, false); }},
    {"/nextsong", nullptr, true,
     [](const request_t& r) { return builtinAnswers::currentSong(r.streamNumber, true); }},
    {"/nextsongs", nullptr, true,
     [](const request_t& r) { return builtinAnswers::nextSongsXML(r.streamNumber); }},
    {"/listen.pls", "/listen", false,
     [](const request_t& r) {
         // This row needs no sid, so a request without one gets the playlist of stream 1.
         return builtinAnswers::plsPlaylist(r.streamNumber, r.streamPath, r.hostHeader);
     }},
    {"/listen.m3u", nullptr, false,
     [](const request_t& r) { return builtinAnswers::m3uPlaylist(r.hostHeader); }},
};

bool rowMatches(const builtinPath_t& row, const uniString::utf8& path) {
    // The null test must come first, since comparing a string with a null pointer is undefined.
    return path == row.path || (row.otherPath && path == row.otherPath);
}

} // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const builtinPath_t* findBuiltinPath(const uniString::utf8& path) {
    const auto row = std::find_if(std::begin(builtinPaths), std::end(builtinPaths),
                                  [&path](const builtinPath_t& r) { return rowMatches(r, path); });
    return row == std::end(builtinPaths) ? nullptr : row;
}

uniString::utf8 builtinAnswer(const builtinPath_t& row, const builtinRequest_t& request) {
    // The test reads sid and not streamNumber, because streamNumber is already 1 when the query
    // has no sid. For example, "/played" without a sid has streamNumber 1 but sid 0 and gets the
    // summary page.
    if (row.needsSid && request.sid <= 0) {
        return statusPages::summaryPage();
    }
    return row.answer(request);
}

// The object is created with new and returned as a bare pointer; no reference to it is kept here.
runnable* makeQuil2Listener(int socket, const uniString::utf8& peerHost,
                            const uniString::utf8& peerAddr, int peerPort,
                            const HTTPRequestInfo& request) {
    // The front door starts only the 2.1 flavour; relays reach the 2.0 one on their own road.
    return new protocol_larkspan2Client(socket, peerHost, peerAddr, peerPort, request, false);
}

} // namespace frontDoorHandOver
