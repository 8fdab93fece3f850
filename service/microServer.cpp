// The listening server: opens its port, accepts what waits (a bounded number per step) and
// starts a sniffer for each connection. Network thread (the constructor runs on the main thread at
// start-up).
#include "service/microServer.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/microConnection.h"
#include "service/protocolMask.h"
#include "service/runner/threadedRunner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

namespace {
// The kernel's largest queue: a burst of connection attempts waits there for the next step
// instead of being dropped and retried by the peers a second or more later.
constexpr int listenBacklog = SOMAXCONN;
constexpr std::chrono::seconds outOfDescriptorsPause{1};

// Accept errors that only mean "nothing to accept now".
bool isTransientAcceptError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO ||
           error == EINTR;
}
} // namespace

microServer::microServer(const std::string& address_, int port_, int protocolMask_)
    : address(address_), port(port_), protocolMask(protocolMask_) {
    openListener(std::string());
}

microServer::microServer(int port_, int protocolMask_, const std::string& ownAddress_, int ownMask_)
    : port(port_), protocolMask(protocolMask_), ownAddress(ownAddress_), ownMask(ownMask_) {
    openListener(ownAddress);
}

// probeAddress, when given, is bound once on its own first, so that an address that is not
// this machine's (or whose port another program holds) fails as its own listener would.
void microServer::openListener(const std::string& probeAddress) {
    int probe = -1;
    try {
        if (!probeAddress.empty()) {
            probe = socketOps::createTCPSocketTHROW();
            int on = 1;
            ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            socketOps::bindSocketTHROW(probe, static_cast<unsigned short>(port), probeAddress);
            socketOps::closeTCPSocket(probe);
        }
        listenSocket = socketOps::createTCPSocketTHROW();
        int on = 1;
        ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        socketOps::bindSocketTHROW(listenSocket, static_cast<unsigned short>(port), address);
        socketOps::listenTHROW(listenSocket, listenBacklog);
        socketOps::setNonblockTHROW(listenSocket, true);
    } catch (const std::exception& e) {
        socketOps::closeTCPSocket(probe);
        socketOps::closeTCPSocket(listenSocket);
        // The source port is portbase + 1, a port the file does not name.
        const std::string which = protocolMask == PROTO_LARKSPAN_SOURCE
                                      ? ", the source port (portbase + 1),"
                                      : std::string();
        throwEx<std::runtime_error>("Error opening port " + stringUtil::tos(port) + which +
                                    " because " + e.what());
    }
    logInfo("[MICROSERVER] Listening for connection on port " + stringUtil::tos(port));
}

int microServer::maskForConnection(int s) const {
    if (ownAddress.empty()) {
        return protocolMask;
    }
    std::string local;
    int localPort = 0;
    if (socketOps::getSockName(s, local, localPort) != 0) {
        throwEx<std::runtime_error>("Could not read the local address of a connection because " +
                                    socketOps::errMsg());
    }
    return inet_addr(local.c_str()) == inet_addr(ownAddress.c_str()) ? ownMask : protocolMask;
}

microServer::~microServer() {
    socketOps::closeTCPSocket(listenSocket);
}

runnable::timeSliceResult microServer::timeSlice() {
    timeSliceResult result;
    const auto now = std::chrono::steady_clock::now();
    if (now < pausedUntil) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(pausedUntil - now);
        result.timeout = {static_cast<time_t>(left.count()), 0};
        return result;
    }
    try {
        int accepted = 0;
        while (accepted < maxAcceptsPerSlice && acceptOne()) {
            ++accepted;
        }
    } catch (const tagged_error& e) {
        logError(e.what());
    } catch (const std::exception& e) {
        logError(uniString::utf8("[MICROSERVER] ") + e.what());
    }
    if (std::chrono::steady_clock::now() < pausedUntil) {
        result.timeout = {static_cast<time_t>(outOfDescriptorsPause.count()), 0};
        return result;
    }
    result.readSet.insert(listenSocket);
    return result;
}

void microServer::pauseAccepting(const std::string& reason) {
    pausedUntil = std::chrono::steady_clock::now() + outOfDescriptorsPause;
    if (outOfDescriptors) {
        return;
    }
    outOfDescriptors = true;
    logError("[MICROSERVER] Could not accept a connection on port " + stringUtil::tos(port) +
             " because " + reason + ", pausing new connections");
}

bool microServer::acceptOne() {
    std::string peerAddress;
    int peerPort = 0;
    int s = socketOps::acceptSocket(listenSocket, peerAddress, peerPort);
    if (s == -1) {
        const int error = errno;
        if (isTransientAcceptError(error)) {
            return false;
        }
        if (error == EMFILE || error == ENFILE) {
            pauseAccepting(socketOps::errMsg(error));
            return false;
        }
        throwEx<std::runtime_error>("Could not call accept() on socket because " +
                                    socketOps::errMsg(error));
    }
    outOfDescriptors = false;
    try {
        // accept already gave the peer; a failed look-up here keeps what it gave.
        std::string namedAddress;
        int namedPort = 0;
        if (socketOps::getPeerName(s, namedAddress, namedPort) == 0) {
            peerAddress = namedAddress;
            peerPort = namedPort;
        }
        std::string hostName = peerAddress;
        if (globalConfig.nameLookups()) {
            std::string found;
            if (socketOps::addressToHostName(peerAddress, peerPort, found) == 0) {
                hostName = found;
            }
        }
        socketOps::setNonblockTHROW(s, true);
        if (globalConfig.microServerDebug()) {
            logDebug("[MICROSERVER] Connection received from " + peerAddress + ":" +
                     stringUtil::tos(peerPort));
        }
        auto* connection =
            new microConnection(s, hostName, peerAddress, peerPort, maskForConnection(s));
        s = -1; // the connection owns the socket now
        if (!threadedRunner::scheduleRunnable(connection)) {
            delete connection;
        }
    } catch (...) {
        socketOps::closeTCPSocket(s);
        throw;
    }
    return true;
}
