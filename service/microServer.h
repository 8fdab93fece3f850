// microServer: one listening port. Accepts the waiting connections, a bounded number per step,
// and hands each socket to a new microConnection (the protocol sniffer) on the least-loaded
// network thread. Runs on a
// network thread; created by the service at start-up and deleted by its thread at shutdown.
#pragma once

#include "service/runner/runnable.h"

#include <chrono>
#include <string>

class microServer : public runnable {
public:
    // Opens the listening socket; throws "Error opening port " + port + " because " + reason.
    microServer(const std::string& address, int port, int protocolMask);
    // Listens on every address; a connection that arrives on the local address ownAddress gets
    // ownMask, every other one protocolMask. It stands for two listening servers on one port,
    // one on every address and one on ownAddress, which Linux cannot open together; the one on
    // ownAddress takes that address's connections, as the more specific binding does. Throws
    // as the other constructor, also when ownAddress is not an address of this machine.
    microServer(int port, int protocolMask, const std::string& ownAddress, int ownMask);
    ~microServer() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microServer"; }

    int listeningPort() const { return port; }

    // Accepts in one step: drains an ordinary burst at once, yet a flood of connections cannot
    // keep the network thread from its other runnables for long (each accept costs a few system
    // calls and a hand-over).
    static constexpr int maxAcceptsPerSlice = 64;

private:
    // Accepts one waiting connection; false when there was none or accepting must pause.
    bool acceptOne();
    void openListener(const std::string& probeAddress);
    // The mask of a connection accepted on socket s.
    int maskForConnection(int s) const;
    // Out of descriptors: logged once, then no accept for a second so the thread does not spin
    // on a listening socket that stays readable.
    void pauseAccepting(const std::string& reason);

    int listenSocket = -1;
    std::string address;
    int port = 0;
    int protocolMask = 0;
    std::string ownAddress; // empty: every connection gets protocolMask
    int ownMask = 0;
    bool outOfDescriptors = false;
    std::chrono::steady_clock::time_point pausedUntil{};
};
