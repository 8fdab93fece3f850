// httpServer_SocketListener: the listening socket, the address lists, the request queue and the
// four states (start, accepting, re-making the socket after a failure, finishing up). Runs on
// the server runner's thread; the socket is opened and closed by the thread that adds or removes
// the listener (under the runner's locks), and the queue is shared with application threads.
#include "httpframework/httpServer_SocketListener.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/fsm.h"
#include "httpframework/httpFrameworkSteps.h"

#include "foundation/logPosting.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// The pause between two attempts to re-make a listening socket that cannot be made.
constexpr unsigned long socketRetryMs = 1000;
// The pause in accepting while the process or the system has no descriptor to spare: the
// listening socket stays open, so peers wait in its backlog instead of being refused.
constexpr unsigned long outOfDescriptorsPauseMs = 1000;
// A connection that keeps asking to run again (a predicate that has not answered yet) is
// sliced at most this often in a row; it stays due, and the runner looks at its other sockets
// and its stop test before the next turn.
constexpr int maxConnectionSlicesInARow = 64;
// Peers taken in one slice: a burst of connects is taken in a few slices, each followed by a
// turn of the connections that are due.
constexpr int maxAcceptsPerSlice = 64;
// The queue of peers not yet accepted: the system's most, so a burst of connects is never
// refused or retried by the kernel while the runner is busy.
constexpr int listenBacklog = SOMAXCONN;
// The budget of a listener that no runner has given its own.
constexpr std::uint64_t defaultHeldBytes = 128u * 1024u * 1024u;

char const* const badEntry = "Bad address format in white or black list.";
char const* const badPeer = "Bad address format being tested against white or black list.";

// Four dotted parts, each 0 to 255 in decimal (no leading zeros) or, where allowed, "*"
// (stored as -1). False for anything else.
bool parseAddress(std::string const& text, bool allowWildcard, int (&parts)[4]) {
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t const dot = text.find('.', start);
        bool const last = i == 3;
        if (last != (dot == std::string::npos))
            return false;
        std::string const part = text.substr(start, last ? std::string::npos : dot - start);
        start = dot + 1;
        if (allowWildcard && part == "*") {
            parts[i] = -1;
            continue;
        }
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        parts[i] = value;
    }
    return true;
}

} // namespace

using httpFrameworkSteps::runAgainTrigger;

bool httpServer_addressMatchesEntry(socketOps::endpoint const& peer,
                                    socketOps::endpoint const& entry) {
    int peerParts[4], entryParts[4];
    if (!parseAddress(entry.address, true, entryParts))
        throwEx<std::runtime_error>(badEntry);
    if (!parseAddress(peer.address, false, peerParts))
        throwEx<std::runtime_error>(badPeer);
    for (int i = 0; i < 4; ++i) {
        if (entryParts[i] != -1 && entryParts[i] != peerParts[i])
            return false;
    }
    return true;
}

httpServer_SocketListener::httpServer_SocketListener(socketOps::endpoint const& ep,
                                                     std::list<socketOps::endpoint> const& white,
                                                     std::list<socketOps::endpoint> const& black)
    : endpoint(ep), whiteList(white), blackList(black),
      byteBudget(new httpServer_ByteBudget(defaultHeldBytes)),
      connections(maxConnectionSlicesInARow) {
    int parts[4];
    for (auto const* list : {&whiteList, &blackList}) {
        for (auto const& e : *list) {
            if (!parseAddress(e.address, true, parts))
                throwEx<std::runtime_error>(badEntry);
        }
    }
}

httpServer_SocketListener::httpServer_SocketListener(int port, std::string const& address)
    : httpServer_SocketListener(socketOps::endpoint(address, port), {}, {}) {}

httpServer_SocketListener::~httpServer_SocketListener() {
    closeSocket();
    for (auto& slot : connections.all())
        slot.machine->closeSocket();
}

void httpServer_SocketListener::moveTo(stateFunction_t next) {
    static_cast<fsm<httpServer_SocketListener, trigger>*>(this)->trans(next);
}

void httpServer_SocketListener::getLocalEndpoint(socketOps::endpoint& local) const {
    socketOps::getSockNameTHROW(listenSocket, local);
}

// ---------------------------------------------------------------------------------------------
// Socket
// ---------------------------------------------------------------------------------------------

void httpServer_SocketListener::createSocket() {
    std::string const signature = "void httpServer_SocketListener::createSocket() - ";
    if (listenSocket != socketOps::invalidSocket)
        throwEx<std::logic_error>(signature + " socket already exists");
    try {
        listenSocket = socketOps::createTCPSocketTHROW();
        int const on = 1;
        if (::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            throwEx<std::runtime_error>(signature + " could not set socket address reuse becase " +
                                        socketOps::errMsg());
        socketOps::bindSocketTHROW(listenSocket, endpoint);
        socketOps::listenTHROW(listenSocket, listenBacklog);
        setNonblock(true);
        // Named once here: the port given may be 0, and a shortage of descriptors is no time
        // to look it up.
        socketOps::endpoint local = endpoint;
        socketOps::getSockName(listenSocket, local);
        boundName = local.address + ":" + stringUtil::tos(local.port);
    } catch (...) {
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::setNonblock(bool on) {
    if (listenSocket == socketOps::invalidSocket)
        throwEx<std::logic_error>("httpServer_SocketListener::setNonblock() - Attempt to set "
                                  "nonblocking on invalid socket");
    socketOps::setNonblockTHROW(listenSocket, on);
}

void httpServer_SocketListener::resetSocket() {
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::closeSocket() noexcept {
    if (listenSocket != socketOps::invalidSocket) {
        socketOps::setNonblock(listenSocket, false);
        socketOps::forgetTCPSocket(listenSocket);
    }
    listenSocket = socketOps::invalidSocket;
}

// ---------------------------------------------------------------------------------------------
// Lists, limits, request queue
// ---------------------------------------------------------------------------------------------

bool httpServer_SocketListener::onList(std::list<socketOps::endpoint> const& list,
                                       socketOps::endpoint const& peer) {
    for (auto const& e : list) {
        if (httpServer_addressMatchesEntry(peer, e))
            return true;
    }
    return false;
}

bool httpServer_SocketListener::isWhiteListed(socketOps::endpoint const& peer) const {
    stackLock guard(listLock);
    return onList(whiteList, peer);
}

bool httpServer_SocketListener::isBlackListed(socketOps::endpoint const& peer) const {
    stackLock guard(listLock);
    return onList(blackList, peer);
}

httpServer_Limits httpServer_SocketListener::getLimits() const {
    stackLock guard(listLock);
    return limits;
}

void httpServer_SocketListener::setLimits(httpServer_Limits const& l) {
    stackLock guard(listLock);
    limits = l;
}

void httpServer_SocketListener::setByteBudget(refPtr<httpServer_ByteBudget> const& budget) {
    stackLock guard(listLock);
    byteBudget = budget;
}

refPtr<httpServer_ByteBudget> httpServer_SocketListener::getByteBudget() const {
    stackLock guard(listLock);
    return byteBudget;
}

void httpServer_SocketListener::postRequest(refPtr<httpServer_RequestEntry> const& entry) {
    stackLock guard(requestQueueLock);
    requestQueue.push(entry);
    requestEvent.set();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::takeRequest() {
    stackLock guard(requestQueueLock);
    if (requestQueue.empty())
        return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> oldest = requestQueue.front();
    requestQueue.pop();
    return oldest;
}

bool httpServer_SocketListener::requestQueueEmpty() const {
    stackLock guard(requestQueueLock);
    return requestQueue.empty();
}

// ---------------------------------------------------------------------------------------------
// Connections and states
// ---------------------------------------------------------------------------------------------

void httpServer_SocketListener::serviceConnections(trigger& t) {
    connections.scheduler.wait(0);
    connections.stepDue();
    connections.addWaitTo(t);
}

bool httpServer_SocketListener::acceptPending() {
    for (int i = 0; i < maxAcceptsPerSlice; ++i) {
        if (!acceptOne())
            return false;
    }
    return true;
}

bool httpServer_SocketListener::acceptOne() {
    socketOps::endpoint peer;
    socketOps::tSOCKET s = socketOps::acceptSocket(listenSocket, peer);
    if (s == socketOps::invalidSocket) {
        int const e = socketOps::errCode();
        if (e == EAGAIN || e == EWOULDBLOCK) {
            outOfDescriptors = false; // every waiting peer was taken
            return false;             // the usual end of a turn: one call
        }
        if (e == EMFILE || e == ENFILE) {
            pauseAccepting(e);
            return false;
        }
        // The rarer failures: the throwing form tells a passing one (nothing to take now) from
        // a fault of the socket.
        s = socketOps::acceptSocketTHROW(listenSocket, peer, true);
        if (s == socketOps::invalidSocket)
            return false;
    }
    try {
        if (!isWhiteListed(peer) && isBlackListed(peer)) {
            socketOps::forgetTCPSocket(s);
            return true; // refused; the next peer may be waiting
        }
    } catch (...) {
        socketOps::forgetTCPSocket(s); // neither admitted nor refused: it must not stay open
        throw;
    }
    refPtr<connection_t> connection;
    try {
        connection = refPtr<connection_t>(new connection_t(s, *this));
    } catch (...) {
        socketOps::forgetTCPSocket(s);
        throw;
    }
    connections.add(connection);
    return true;
}

void httpServer_SocketListener::pauseAccepting(int error) {
    pausedUntil =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(outOfDescriptorsPauseMs);
    if (outOfDescriptors)
        return;
    outOfDescriptors = true;
    lastError = "[HTTPSERVER] Could not accept a connection on " + boundName + " because " +
                socketOps::errMsg(error) + ", pausing new connections";
    logError(lastError);
}

unsigned long httpServer_SocketListener::pauseLeftMs() const {
    auto const left = pausedUntil - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    return static_cast<unsigned long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

trigger httpServer_SocketListener::startState(message_t const& m) {
    if (m.code == message_t::timeSlice)
        moveTo(&httpServer_SocketListener::acceptWaitState);
    else if (m.code == message_t::finishUpMsg)
        moveTo(&httpServer_SocketListener::finishUpState);
    return runAgainTrigger();
}

trigger httpServer_SocketListener::workingState(message_t const& m, work_t enter, work_t work,
                                                failure_t failed, char const* unknownText) {
    trigger t = runAgainTrigger();
    if (m.code == message_t::finishUpMsg) {
        moveTo(&httpServer_SocketListener::finishUpState);
        return t;
    }
    if (m.code == message_t::enterState && enter) {
        (this->*enter)(t);
        return t;
    }
    if (m.code != message_t::timeSlice)
        return t;
    t.runAgain = false;
    try {
        (this->*work)(t);
    } catch (std::exception const& e) {
        (this->*failed)(t, e.what());
    } catch (...) {
        (this->*failed)(t, unknownText);
    }
    // The connections carry on whatever became of the listening socket; new ones get their
    // first slice in this turn.
    serviceConnections(t);
    return t;
}

trigger httpServer_SocketListener::acceptWaitState(message_t const& m) {
    return workingState(m, nullptr, &httpServer_SocketListener::acceptWork,
                        &httpServer_SocketListener::acceptFailed,
                        "trigger httpServer_SocketListener::acceptWaitState(const "
                        "httpServer_SocketListener::message_t&) -  - Unknown exception");
}

void httpServer_SocketListener::acceptWork(trigger& t) {
    unsigned long const paused = pauseLeftMs();
    if (paused != 0) {
        // The socket stays readable while peers wait: it is left out of the wait until the
        // pause ends, so the runner sleeps instead of turning at once.
        t.wakeAfterAtMost(paused);
    } else if (acceptPending()) {
        t.runAgain = true; // more peers may be waiting
        t.readSockets.push_back(listenSocket);
    } else if (pauseLeftMs() != 0) {
        t.wakeAfterAtMost(outOfDescriptorsPauseMs);
    } else {
        t.readSockets.push_back(listenSocket);
    }
}

void httpServer_SocketListener::acceptFailed(trigger& t, std::string const& text) {
    lastError = text;
    t.runAgain = true;
    moveTo(&httpServer_SocketListener::errorState);
}

trigger httpServer_SocketListener::errorState(message_t const& m) {
    return workingState(m, &httpServer_SocketListener::enterError,
                        &httpServer_SocketListener::remakeWork,
                        &httpServer_SocketListener::remakeFailed, "Unknown exception");
}

void httpServer_SocketListener::enterError(trigger&) {
    closeSocket();
}

void httpServer_SocketListener::remakeWork(trigger& t) {
    resetSocket();
    t.renewedSockets.push_back(listenSocket);
    t.runAgain = true;
    moveTo(&httpServer_SocketListener::acceptWaitState);
}

void httpServer_SocketListener::remakeFailed(trigger& t, std::string const& text) {
    // Tried again after a pause, leaving the runner its wait and its stop test meanwhile.
    lastError = text;
    t.wakeAfterAtMost(socketRetryMs);
}

trigger httpServer_SocketListener::finishUpState(message_t const& m) {
    trigger t = runAgainTrigger();
    if (m.code == message_t::enterState) {
        // An idle connection waits on its socket; each is stepped once more to see the flag.
        for (auto& slot : connections.all())
            slot.machine->setFinishUpFlag();
        connections.markAllDue();
        return t;
    }
    if (m.code != message_t::timeSlice)
        return t;
    t.runAgain = false;
    serviceConnections(t);
    t.finished = connections.empty();
    return t;
}
