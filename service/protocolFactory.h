// The hand-over point between the protocol sniffer and the protocol classes it starts.
// The sniffer lives below the protocol classes in the build order, so each class registers a
// maker here once at process start (the program's entry does that, before any network thread
// runs); the sniffer asks for the object by protocol. Makers are read from network threads,
// set only while none runs. A maker takes over the socket it is given.
#pragma once

#include "service/runner/runnable.h"
#include "service/runner/serviceClock.h"

#include <functional>
#include <string>

namespace protocolFactory {

// Identity of an accepted connection, as every protocol constructor takes it.
struct peer_t {
    int socket = -1;
    uniString::utf8 hostName;
    uniString::utf8 address;
    int port = 0;
    // When the connection was accepted: a request head must be complete within the read time
    // limit counted from here. The wall clock's second, and the steady clock's moment that
    // measures the limit below the second.
    time_t connectedAt = serviceNow();
    serviceSteadyTime acceptedAt = serviceSteadyNow();
};

using RTMPClientMaker = std::function<runnable*(const peer_t& peer, unsigned char firstByte)>;
using quil2SourceMaker = std::function<runnable*(const peer_t& peer, const unsigned char* data,
                                                 unsigned long length, bool quillon20)>;
using HTTPStyleMaker =
    std::function<runnable*(const peer_t& peer, const std::string& requestLine, int protocolMask)>;
using larkspanSourceMaker =
    std::function<runnable*(const peer_t& peer, const uniString::utf8& passwordLine)>;

// Registration; an empty function takes a maker out again.
void setRTMPClientMaker(RTMPClientMaker maker);
void setQuil2SourceMaker(quil2SourceMaker maker);
void setHTTPStyleMaker(HTTPStyleMaker maker);
void setLarkspanSourceMaker(larkspanSourceMaker maker);

// The protocol object for the connection, or null when no class of that protocol is registered
// (the socket then stays with the caller).
runnable* makeRTMPClient(const peer_t& peer, unsigned char firstByte);
runnable* makeQuil2Source(const peer_t& peer, const unsigned char* data, unsigned long length,
                          bool quillon20);
runnable* makeHTTPStyle(const peer_t& peer, const std::string& requestLine, int protocolMask);
runnable* makeLarkspanSource(const peer_t& peer, const uniString::utf8& passwordLine);

} // namespace protocolFactory
