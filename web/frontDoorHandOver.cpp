// The built-in answers and hand-overs the front door reaches. Each entry is filled in as its
// answer is built; until then it reports that it has none. Front door's network thread.
#include "web/frontDoorHandOver.h"

#include "web/builtinAnswers.h"
#include "web/protocol_admincgi.h"
#include "web/statusPages.h"

namespace frontDoorHandOver {

bool answerBuiltinPath(builtinPath_t path, const builtinRequest_t& request,
                       uniString::utf8& answer) {
    const int stream = request.streamNumber;
    switch (path) {
    case builtinPath_t::styleSheet:
        answer = builtinAnswers::styleSheet();
        return true;
    case builtinPath_t::indexPage:
        answer = statusPages::indexPage(stream);
        return true;
    case builtinPath_t::policyFile:
        answer = builtinAnswers::crossDomainFile();
        return true;
    case builtinPath_t::playedPage:
        answer = statusPages::playedPage(stream);
        return true;
    case builtinPath_t::homeRedirect:
        answer = builtinAnswers::homeRedirect(stream);
        return true;
    case builtinPath_t::currentSong:
        answer = builtinAnswers::currentSong(stream, false);
        return true;
    case builtinPath_t::nextSong:
        answer = builtinAnswers::currentSong(stream, true);
        return true;
    case builtinPath_t::nextSongs:
        answer = builtinAnswers::nextSongsXML(stream);
        return true;
    case builtinPath_t::summaryPage:
        answer = statusPages::summaryPage();
        return true;
    case builtinPath_t::plsPlaylist:
        answer = builtinAnswers::plsPlaylist(stream, request.streamPath, request.hostHeader);
        return true;
    case builtinPath_t::m3uPlaylist:
        answer = builtinAnswers::m3uPlaylist(request.hostHeader);
        return true;
    }
    return false;
}

runnable* makeAdminCGI(int socket, const uniString::utf8& peerHost, const uniString::utf8& peerAddr,
                       int peerPort, const HTTPRequestInfo& request) {
    return new protocol_admincgi(socket, peerHost, peerAddr, peerPort, request);
}

runnable* makeQuil2Listener(int socket, const uniString::utf8& peerHost,
                            const uniString::utf8& peerAddr, int peerPort,
                            const HTTPRequestInfo& request) {
    (void)socket;
    (void)peerHost;
    (void)peerAddr;
    (void)peerPort;
    (void)request;
    return nullptr;
}

} // namespace frontDoorHandOver
