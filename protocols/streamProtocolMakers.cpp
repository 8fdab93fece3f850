// The makers of the source protocols the sniffer starts. Main thread, at process start.
#include "protocols/streamProtocolMakers.h"

#include "protocols/protocol_larkspanSource.h"
#include "service/protocolFactory.h"

void installStreamProtocolMakers() {
    protocolFactory::setLarkspanSourceMaker(
        [](const protocolFactory::peer_t& peer, const uniString::utf8& passwordLine) -> runnable* {
            return new protocol_larkspanSource(peer.socket, peer.hostName, peer.address, peer.port,
                                               passwordLine);
        });
}
