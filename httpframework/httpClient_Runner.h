// httpClient_Runner: the framework client's thread. It owns a list of connections and steps those
// that are due: it keeps the sockets they wait on, the wake-up descriptor of each idle connection
// (which queueRequest makes readable) and their time limits in one epoll set, so an idle
// connection costs a pass nothing and a newly queued request is sent at once. Application threads
// add and remove connections through the gate lock, which lets them in between two passes; the
// runner's own wake-up ends its wait for them.
//
// Created and destroyed by an application thread; its thread runs every connection and every
// callback. Destroying it stops the thread within one pass; a blocking call still waiting on
// one of its connections then ends with "Connection destroyed".
#pragma once

#include "foundation/threading.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/refCountedTimeSlicer.h"
#include "httpframework/refPtr.h"
#include "httpframework/sliceSet.h"

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpClient_Connection, trigger> connection_t;

    // Nothing to set: the runner waits for its connections' sockets, wake-ups and limits.
    struct threadConfig {};

    httpClient_Runner() : httpClient_Runner(threadConfig()) {}
    explicit httpClient_Runner(threadConfig const& config);
    ~httpClient_Runner() override;

    int operator()() override;

    void addConnection(refPtr<connection_t> connection);
    // A new connection (and socket) for the descriptor, added and returned.
    refPtr<connection_t> createConnection(httpClient_Connection::connectionDescriptor const& d);
    // Throws std::logic_error "... does not exist" for a connection not in the list.
    void removeConnection(refPtr<connection_t> connection);

private:
    bool stopRequested();
    void pass();
    // Ends the thread's current wait: one unit of an eventfd count, which the waker takes back
    // once it holds the list lock.
    void wake();
    void takeWakeBack();

    ZELT_namespace::mutex stopLock;
    bool stopFlag = false;
    int wakeSignal = -1;
    sliceSet<connection_t> connections;
    ZELT_namespace::mutex connectionLock;
    ZELT_namespace::mutex gateLock;
};
