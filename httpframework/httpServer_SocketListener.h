// httpServer_SocketListener: one listening TCP socket of the framework's server on an IPv4
// address and port. It accepts peers, admits or refuses each by its address lists (a white-listed
// peer is always admitted; otherwise a black-listed one is refused; empty lists admit everyone),
// makes one connection per admitted socket and time-slices those that are due (their socket is
// ready or their time limit has come), so an idle connection costs a pass nothing. The runner
// waits on the listening socket and on the epoll descriptor of the listener's connections. It
// carries the path-to-action table and the request queue that its connections use. A state
// machine (fsm/refCountedTimeSlicer) stepped by the server runner's thread; application threads
// use its action table and request queue, which have their own locks.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "httpframework/httpServer_Actions.h"
#include "httpframework/httpServer_ByteBudget.h"
#include "httpframework/httpServer_Connection.h"
#include "httpframework/httpServer_RequestEntry.h"
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/sliceSet.h"
#include "httpframework/trigger.h"

#include <chrono>
#include <list>
#include <queue>
#include <string>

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
    // The budget that later connections share (the runner's, once it adds the listener).
    void setByteBudget(refPtr<httpServer_ByteBudget> const& budget);
    refPtr<httpServer_ByteBudget> getByteBudget() const;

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
    typedef void (httpServer_SocketListener::*work_t)(trigger&);
    typedef void (httpServer_SocketListener::*failure_t)(trigger&, std::string const& text);

    void moveTo(stateFunction_t next);
    // The frame of the two working states (accepting, re-making the socket): finish-up leads to
    // finishUpState; enter runs the state's entry work; a time slice runs its work, whose
    // failure (its text, or unknownText for what is no std::exception) goes to the state's
    // failure step, and then slices the connections that are due.
    trigger workingState(message_t const& m, work_t enter, work_t work, failure_t failed,
                         char const* unknownText);
    void acceptWork(trigger& t);
    void acceptFailed(trigger& t, std::string const& text);
    void enterError(trigger& t);
    void remakeWork(trigger& t);
    void remakeFailed(trigger& t, std::string const& text);
    // Slices the connections that are due (each until it stops asking to run again, within a
    // bound), drops the finished ones and adds to t the wait for the rest.
    void serviceConnections(trigger& t);
    // Accepts the waiting peers, at most a bound of them; true when peers may be left.
    bool acceptPending();
    // Accepts one waiting peer, if any; false when none was waiting.
    bool acceptOne();
    // Stops accepting for a short pause (no descriptor to spare for a peer); the first time in
    // a shortage, logs it and keeps the text in lastError.
    void pauseAccepting(int error);
    // Milliseconds left of the pause, 0 when accepting.
    unsigned long pauseLeftMs() const;
    static bool onList(std::list<socketOps::endpoint> const& list, socketOps::endpoint const& peer);

    socketOps::endpoint endpoint;
    socketOps::tSOCKET listenSocket = socketOps::invalidSocket;
    std::string lastError;
    // The address and port the socket is bound to, as text, for log lines.
    std::string boundName;
    // Until when no peer is accepted (in the past while accepting).
    std::chrono::steady_clock::time_point pausedUntil;
    // Set from the first failure for want of descriptors until the backlog is empty again, so
    // that a long shortage, with peers taken one by one as descriptors come free, logs once.
    bool outOfDescriptors = false;
    mutable ZELT_namespace::mutex listLock;
    std::list<socketOps::endpoint> whiteList;
    std::list<socketOps::endpoint> blackList;
    httpServer_Limits limits;
    refPtr<httpServer_ByteBudget> byteBudget;
    mutable ZELT_namespace::mutex requestQueueLock;
    std::queue<refPtr<httpServer_RequestEntry>> requestQueue;
    sliceSet<connection_t> connections;
};
