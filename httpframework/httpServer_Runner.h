// httpServer_Runner: the framework server's thread. It owns the listeners, time-slices each in
// turn (each listener slices its connections), gathers the sockets they wait on and waits on them
// with poll() until one is ready or the earliest time limit of a connection runs out. Two pipes
// wake the wait from other threads: one for adding and removing listeners, one for stopping.
// Destroying the runner tells the listeners to finish up, gives their connections up to the
// finish-up limit to end their current exchange, and joins the thread.
//
// Created and destroyed by an application thread; listeners are added and removed from any
// thread; all listener and connection work, predicates and callbacks run on its own thread.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "httpframework/httpServer_SocketListener.h"
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <list>
#include <vector>

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listener_t;

    struct threadConfig {
        threadConfig() : finishUpLimit(2000000) {}
        // Microseconds the thread keeps slicing finishing listeners once told to stop.
        int finishUpLimit;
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
    bool findListener(socketOps::endpoint const& ep) const;

    // The wait of one pass: the sockets, the two pipes and the earliest time limit.
    void waitForSockets(std::vector<int> const& readSockets, std::vector<int> const& writeSockets,
                        unsigned long wakeAfterMs);

private:
    bool stopRequested();
    // Slices every listener (until it stops asking to run again) and gathers one wait.
    void sliceListeners(trigger& wait);
    void finishUp();
    void enterGate();
    void leaveGate();

    int donePipe[2] = {-1, -1};
    int unlockPipe[2] = {-1, -1};
    ZELT_namespace::mutex stopLock;
    bool stopFlag = false;
    ZELT_namespace::mutex listenerLock;
    ZELT_namespace::mutex gateLock;
    std::vector<refPtr<listener_t>> listeners;
    unsigned finishUpLimit;
    socketOps::socketWaitList waitList;
};
