// The built-in answers and hand-overs the front door reaches. Each entry is filled in as its
// answer is built; until then it reports that it has none. Front door's network thread.
#include "web/frontDoorHandOver.h"

namespace frontDoorHandOver {

bool answerBuiltinPath(builtinPath_t path, const builtinRequest_t& request,
                       uniString::utf8& answer) {
    (void)path;
    (void)request;
    (void)answer;
    return false;
}

runnable* makeAdminCGI(int socket, const uniString::utf8& peerHost,
                       const uniString::utf8& peerAddr, int peerPort,
                       const HTTPRequestInfo& request) {
    (void)socket;
    (void)peerHost;
    (void)peerAddr;
    (void)peerPort;
    (void)request;
    return nullptr;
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
