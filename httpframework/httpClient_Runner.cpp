// httpClient_Runner: the client's thread loop (slice every connection, at most five times in a
// row, then one poll() over their sockets), the gate through which other threads add and remove
// connections, and the stop. The loop runs on the runner's own thread; add, remove and the
// destructor on application threads.
#include "httpframework/httpClient_Runner.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <algorithm>

namespace {

// A connection that keeps asking to run again gets at most this many slices in a row, so the
// others get their turn.
constexpr int maxSlicesInARow = 5;

} // namespace

httpClient_Runner::httpClient_Runner(threadConfig const& config_) : config(config_) {
    waitTimeout.tv_sec = 0;
    waitTimeout.tv_usec = config.resetTimeout;
    start();
}

httpClient_Runner::~httpClient_Runner() {
    {
        stackLock guard(stopLock);
        stopFlag = true;
    }
    join();
    // The thread is gone: nobody steps these connections any more, so a blocking call waiting
    // on one of them is told now instead of waiting for ever.
    for (auto& connection : connections)
        connection->abandonRequests();
}

bool httpClient_Runner::stopRequested() {
    stackLock guard(stopLock);
    return stopFlag;
}

int httpClient_Runner::operator()() {
    while (!stopRequested()) {
        try {
            pass();
        } catch (...) {
            // A lock failing is the only thing that can throw here; the next pass tries again.
        }
    }
    return 0;
}

void httpClient_Runner::pass() {
    {
        stackLock guard(connectionLock);
        std::vector<int> readSockets, writeSockets;
        std::vector<size_t> finished;
        for (size_t i = 0; i < connections.size(); ++i) {
            for (int slice = 0; slice < maxSlicesInARow; ++slice) {
                trigger const t = connections[i]->timeSlice();
                if (t.finished) {
                    finished.push_back(i);
                    break;
                }
                if (!t.runAgain) {
                    readSockets.insert(readSockets.end(), t.readSockets.begin(),
                                       t.readSockets.end());
                    writeSockets.insert(writeSockets.end(), t.writeSockets.begin(),
                                        t.writeSockets.end());
                    break;
                }
            }
        }
        for (auto it = finished.rbegin(); it != finished.rend(); ++it)
            connections.erase(connections.begin() + static_cast<long>(*it));
        waitForSockets(readSockets, writeSockets);
    }
    // Let a caller of addConnection or removeConnection (holding the gate, waiting for the list
    // lock) in before the next pass.
    stackLock gate(gateLock);
}

void httpClient_Runner::waitForSockets(std::vector<int> const& readSockets,
                                       std::vector<int> const& writeSockets) {
    waitList.clear();
    for (int s : readSockets)
        waitList.watchRead(s);
    for (int s : writeSockets)
        waitList.watchWrite(s);
    timeval limit = waitTimeout;
    int const ready = waitList.wait(&limit);
    if (ready == 0) {
        waitTimeout.tv_usec =
            std::min<long>(config.maxTimeout, waitTimeout.tv_usec + config.timeoutIncrement);
    } else {
        waitTimeout.tv_usec = config.resetTimeout;
    }
}

void httpClient_Runner::addConnection(refPtr<connection_t> connection) {
    stackLock gate(gateLock);
    stackLock list(connectionLock);
    connection->resetSocket();
    connections.push_back(connection);
}

refPtr<httpClient_Runner::connection_t>
httpClient_Runner::createConnection(httpClient_Connection::connectionDescriptor const& d) {
    refPtr<connection_t> connection(new connection_t(d));
    addConnection(connection);
    return connection;
}

void httpClient_Runner::removeConnection(refPtr<connection_t> connection) {
    stackLock gate(gateLock);
    stackLock list(connectionLock);
    auto const it = std::find(connections.begin(), connections.end(), connection);
    if (it == connections.end()) {
        auto const& d = connection->getConnectionDescriptor();
        throwEx<std::logic_error>("void httpClient_Runner::removeConnection(refPtr<"
                                  "refCountedTimeSlicer<httpClient_Connection, trigger> >) "
                                  "Connection for " +
                                  d.address + ":" + stringUtil::tos(d.port) + " does not exist");
    }
    (*it)->closeSocket();
    connections.erase(it);
}
