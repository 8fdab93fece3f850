// The makers of the protocols the sniffer starts and of the relay connector the start-up starts.
// Main thread, at process start.
#include "protocols/streamProtocolMakers.h"

#include "protocols/quillon/protocol_quil2Source.h"
#include "protocols/relay/protocol_relay.h"
#include "protocols/rtmp/protocol_RTMPClient.h"
#include "protocols/v1/protocol_larkspanSource.h"
#include "service/protocolFactory.h"
#include "service/relayStarter.h"

// Hands four creation functions to the two service hand-overs, which can then create protocol
// objects through the common runnable type. Three of them build a protocol on an accepted
// connection from its peer record, and the fourth builds a relay from a stream's configuration.
// The functions capture nothing, so they depend on no object that could end before them.
void installStreamProtocolMakers() {
    protocolFactory::setLarkspanSourceMaker(
        [](const protocolFactory::peer_t& peer, const uniString::utf8& passwordLine) -> runnable* {
            // The new object is returned as a plain pointer and no reference is kept here, so
            // deleting it falls to whoever receives it.
            return new protocol_larkspanSource(peer.socket, peer.hostName, peer.address, peer.port,
                                               passwordLine, peer.acceptedAt);
        });
    protocolFactory::setRTMPClientMaker(
        [](const protocolFactory::peer_t& peer, unsigned char firstByte) -> runnable* {
            return new protocol_RTMPClient(peer.socket, peer.hostName, peer.address, peer.port,
                                           firstByte, peer.acceptedAt);
        });
    protocolFactory::setQuil2SourceMaker([](const protocolFactory::peer_t& peer,
                                            const unsigned char* data, unsigned long length,
                                            bool quillon20) -> runnable* {
        // The data pointer and length are passed on without a copy at this point, so the bytes
        // must stay valid at least until the constructor returns.
        return new protocol_quil2Source(peer.socket, peer.hostName, peer.address, peer.port, data,
                                        length, quillon20, peer.acceptedAt);
    });
    relayStarter::setRelayMaker(
        [](const config::streamConfig& stream) -> runnable* { return new protocol_relay(stream); });
}
