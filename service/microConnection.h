// microConnection: the protocol sniffer. Reads an accepted connection's first bytes one at a
// time until it knows the protocol, then hands the socket to that protocol's object (through
// protocolFactory) and ends. Runs on a network thread; created by microServer, deleted by its
// thread when it reports done or throws.
#pragma once

#include "service/runnable.h"

#include <ctime>
#include <string>

class microConnection : public runnable {
public:
    // Takes over the accepted, non-blocking socket.
    microConnection(int socket, const std::string& hostName, const std::string& address, int port,
                    int protocolMask);
    ~microConnection() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microConnection"; }

private:
    enum class protocol_t { RTMP, quil2Source, HTTP, larkspanSource };

    // True once the protocol is known (handed over or refused).
    bool decideAfterByte();
    bool decideOnLine();
    // Hands the socket to the protocol's object; without its class the connection is closed.
    void handOver(protocol_t protocol);
    runnable* makeProtocolObject(protocol_t protocol, int socketToGive);
    static const char* protocolName(protocol_t protocol);

    std::string hostName;
    std::string address;
    int port = 0;
    int socket = -1;
    uniString::utf8 received;
    time_t lastActivity = 0;
    uniString::utf8 logPrefix;
    int protocolMask = 0;
};
