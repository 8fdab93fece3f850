// httpServer_Runner: the framework server's thread. It owns the listeners and steps those that
// are due: a listener waits on its listening socket and on the epoll descriptor of its
// connections, and the runner keeps these, the listeners' time limits and its own two pipes in
// one epoll set, so a pass costs what is ready, not what is owned. Two pipes wake the wait from
// other threads: one for adding and removing listeners, one for stopping. All the connections of
// the runner share one byte budget (threadConfig::maxHeldBytes).
// Destroying the runner tells the listeners to finish up, gives their connections up to the
// finish-up limit to end their current exchange, and joins the thread.
//
// Created and destroyed by an application thread; listeners are added and removed from any
// thread; all listener and connection work, predicates and callbacks run on its own thread.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "httpframework/httpServer_ByteBudget.h"
#include "httpframework/httpServer_SocketListener.h"
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/sliceSet.h"

#include <cstdint>
#include <list>

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listener_t;

    struct threadConfig {
        threadConfig() : finishUpLimit(2000000), maxHeldBytes(128u * 1024u * 1024u) {}
        // Microseconds the thread keeps slicing finishing listeners once told to stop.
        int finishUpLimit;
        // The most bytes of requests that all connections of the runner hold together; a
        // connection that would go past it answers 503 and closes.
        std::uint64_t maxHeldBytes;
    };

    httpServer_Runner() : httpServer_Runner(threadConfig()) {}
    explicit httpServer_Runner(threadConfig const& config);
    ~httpServer_Runner() override;

    int operator()() override;

    // A new listener for the endpoint and lists, added (its socket opened) and returned. Throws
    // for a malformed list entry, a taken endpoint or a socket that cannot be made.
    refPtr<listener_t> createListener(socketOps::endpoint const& ep,
                                      std::list<socketOps::endpoint> const& white,
                                      std::list<socketOps::endpoint> const& black);
    void addListener(refPtr<listener_t> listener);
    void removeListener(refPtr<listener_t> listener);
    void removeListener(socketOps::endpoint const& ep);
    // Called under the runner's locks.
    bool findListener(socketOps::endpoint const& ep);

private:
    bool stopRequested();
    void finishUp();
    void enterGate();
    void leaveGate();

    int donePipe[2] = {-1, -1};
    int unlockPipe[2] = {-1, -1};
    ZELT_namespace::mutex stopLock;
    bool stopFlag = false;
    ZELT_namespace::mutex listenerLock;
    ZELT_namespace::mutex gateLock;
    // In the order they were added; the due ones are stepped each pass.
    sliceSet<listener_t> listeners;
    unsigned finishUpLimit;
    refPtr<httpServer_ByteBudget> byteBudget;
};
