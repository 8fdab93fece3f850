// httpServer_SocketListener: one listening TCP socket of the framework's server on an IPv4
// address and port. It accepts peers, admits or refuses each by its address lists (a white-listed
// peer is always admitted; otherwise a black-listed one is refused; empty lists admit everyone),
// makes one connection per admitted socket and time-slices them. It carries the path-to-action
// table and the request queue that its connections use. A state machine
// (fsm/refCountedTimeSlicer) stepped by the server runner's thread; application threads use its
// action table and request queue, which have their own locks.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "httpframework/httpServer_Actions.h"
#include "httpframework/httpServer_Connection.h"
#include "httpframework/httpServer_RequestEntry.h"
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <list>
#include <queue>
#include <string>
#include <vector>

// Whether the peer's address matches the list entry: four dotted parts, each equal as a number
// or "*" in the entry; ports play no part. Throws std::runtime_error "Bad address format in
// white or black list." for an entry that is not four parts of 0 to 255 or "*", and "Bad
// address format being tested against white or black list." for a peer that is not four parts
// of 0 to 255.
bool httpServer_addressMatchesEntry(socketOps::endpoint const& peer,
                                    socketOps::endpoint const& entry);

class httpServer_SocketListener {
public:
    typedef refCountedTimeSlicer<httpServer_Connection, trigger> connection_t;

    class message_t {
    public:
        enum { exitState = 0, enterState = 1, timeSlice = 2, finishUpMsg = 3 };
        explicit message_t(int c) : code(c) {}
        static message_t exitStateMessage() { return message_t(exitState); }
        static message_t enterStateMessage() { return message_t(enterState); }
        static message_t timeSliceMessage() { return message_t(timeSlice); }
        static message_t finishUpMessage() { return message_t(finishUpMsg); }
        int code;
    };

    socketOps::endpoint const& getEndpoint() const { return endpoint; }
    void getLocalEndpoint(socketOps::endpoint& local) const;
    std::string const& getLastError() const { return lastError; }

    void createSocket();
    void setNonblock(bool on);
    void resetSocket();
    void closeSocket() noexcept;

    bool isWhiteListed(socketOps::endpoint const& peer) const;
    bool isBlackListed(socketOps::endpoint const& peer) const;

    // The limits a new connection copies; changing them affects later connections only.
    httpServer_Limits getLimits() const;
    void setLimits(httpServer_Limits const& limits);

    // The request queue of the queue actions: posted by connections on the runner thread, taken
    // by application threads; requestEvent (auto-reset) is set after every post.
    void postRequest(refPtr<httpServer_RequestEntry> const& entry);
    // The oldest queued entry, or an empty refPtr; never waits.
    refPtr<httpServer_RequestEntry> takeRequest();
    bool requestQueueEmpty() const;

    trigger startState(message_t const& m);
    trigger acceptWaitState(message_t const& m);
    trigger errorState(message_t const& m);
    trigger finishUpState(message_t const& m);

    // A failure that escaped a state (see fsm.h).
    void stateFailed(std::string const& text) { lastError = text; }

    httpServer_Actions actions;
    event requestEvent{false};

protected:
    // Built only as part of refCountedTimeSlicer<httpServer_SocketListener, trigger>. Every list
    // entry is checked here: a malformed one throws "Bad address format in white or black
    // list.". No socket is opened until the runner adds the listener.
    httpServer_SocketListener(socketOps::endpoint const& ep,
                              std::list<socketOps::endpoint> const& white,
                              std::list<socketOps::endpoint> const& black);
    httpServer_SocketListener(int port, std::string const& address);
    ~httpServer_SocketListener();

private:
    typedef trigger (httpServer_SocketListener::*stateFunction_t)(message_t const&);

    void moveTo(stateFunction_t next);
    // Slices every connection (each until it stops asking to run again, within a bound) and
    // gathers their sockets and time limits into t; drops the finished ones.
    void serviceConnections(trigger& t);
    // Accepts one waiting peer, if any; true when one was admitted.
    bool acceptOne();
    static bool onList(std::list<socketOps::endpoint> const& list, socketOps::endpoint const& peer);

    socketOps::endpoint endpoint;
    socketOps::tSOCKET listenSocket = socketOps::invalidSocket;
    std::string lastError;
    mutable ZELT_namespace::mutex listLock;
    std::list<socketOps::endpoint> whiteList;
    std::list<socketOps::endpoint> blackList;
    httpServer_Limits limits;
    mutable ZELT_namespace::mutex requestQueueLock;
    std::queue<refPtr<httpServer_RequestEntry>> requestQueue;
    std::vector<refPtr<connection_t>> connections;
};
