// microConnection: the protocol sniffer. Looks at an accepted connection's first bytes until it
// knows the protocol, then hands the socket to that protocol's object (through protocolFactory)
// and ends. It takes from the socket exactly the bytes it decided on, so the protocol object
// reads what follows from the socket itself. Runs on a network thread; created by microServer,
// deleted by its thread when it reports done or throws.
#pragma once

#include "service/runner/runnable.h"
#include "service/runner/serviceClock.h"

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
    enum class protocol_t { RTMP, quil2Source, HTTP, larkspanSource, otherHTTPMethod };

    // What the bytes received so far decide.
    enum class decision_t { undecided, handOver, refuse };
    decision_t decideAfterByte(protocol_t& protocol) const;
    // The bytes so far begin a Quillon frame (sync byte, zero flags byte).
    bool readingQuillonFrame() const;
    decision_t decideOnLine(protocol_t& protocol) const;
    // Looks at what waits in the socket and takes it up to the byte that decides; true once
    // decided (the protocol is then in protocol).
    bool takeUntilDecided(const unsigned char* bytes, size_t count, decision_t& decision,
                          protocol_t& protocol);
    // Hands the socket to the protocol's object; without its class the connection is closed.
    void handOver(protocol_t protocol);
    runnable* makeProtocolObject(protocol_t protocol, int socketToGive);
    static const char* protocolName(protocol_t protocol);

    std::string hostName;
    std::string address;
    int port = 0;
    int socket = -1;
    uniString::utf8 received;
    time_t connectedAt = 0;       // the accept's second, for the protocol objects
    serviceSteadyTime acceptedAt; // the first line must be complete within the read limit from here
    uniString::utf8 logPrefix;
    int protocolMask = 0;
};
