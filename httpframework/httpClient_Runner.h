// httpClient_Runner: the framework client's thread. It owns a list of connections, time-slices
// each in turn, gathers the sockets they wait on and waits on them with poll() for a time limit
// that adapts between resetTimeout and maxTimeout (100 to 1000 microseconds by default), so an
// idle connection finds a newly queued request within about a millisecond. Application threads
// add and remove connections through the gate lock, which lets them in between two passes.
//
// Created and destroyed by an application thread; its thread runs every connection and every
// callback. Destroying it stops the thread within one pass; a blocking call still waiting on
// one of its connections then ends with "Connection destroyed".
#pragma once

#include "foundation/threading.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <sys/time.h>
#include <vector>

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpClient_Connection, trigger> connection_t;

    struct threadConfig {
        threadConfig() : maxTimeout(1000), resetTimeout(100), timeoutIncrement(100) {}
        int maxTimeout;       // microseconds: the longest wait of one pass
        int resetTimeout;     // the wait after a pass in which something was ready
        int timeoutIncrement; // how much the wait grows after a quiet pass
    };

    httpClient_Runner() : httpClient_Runner(threadConfig()) {}
    explicit httpClient_Runner(threadConfig const& config);
    ~httpClient_Runner() override;

    int operator()() override;

    void addConnection(refPtr<connection_t> connection);
    // A new connection (and socket) for the descriptor, added and returned.
    refPtr<connection_t> createConnection(httpClient_Connection::connectionDescriptor const& d);
    // Throws std::logic_error "... does not exist" for a connection not in the list.
    void removeConnection(refPtr<connection_t> connection);

    // The wait of one pass; adapts the next wait to what it found.
    void waitForSockets(std::vector<int> const& readSockets, std::vector<int> const& writeSockets);

private:
    bool stopRequested();
    void pass();

    ZELT_namespace::mutex stopLock;
    bool stopFlag = false;
    threadConfig config;
    timeval waitTimeout;
    std::vector<refPtr<connection_t>> connections;
    ZELT_namespace::mutex connectionLock;
    ZELT_namespace::mutex gateLock;
    socketOps::socketWaitList waitList;
};
