// The maker of the HTTP front door the sniffer starts. Main thread, at process start.
#include "web/webProtocolMakers.h"

#include "service/protocolFactory.h"
#include "web/protocol_HTTPStyle.h"

void installWebProtocolMakers() {
    protocolFactory::setHTTPStyleMaker([](const protocolFactory::peer_t& peer,
                                          const std::string& requestLine,
                                          int protocolMask) -> runnable* {
        return new protocol_HTTPStyle(peer.socket, peer.hostName, peer.address, peer.port,
                                      requestLine, protocolMask, peer.connectedAt);
    });
}
