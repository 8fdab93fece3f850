// httpClient_Runner: the client's thread loop (step the connections that are due, then one
// epoll wait), the gate through which other threads add and remove connections (each ends the
// wait with a unit of the wake-up count and takes it back once inside), and the stop (a unit
// never taken back: every later wait returns at once).
// The loop runs on the runner's own thread; add, remove and the destructor on application
// threads.
#include "httpframework/httpClient_Runner.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A connection that keeps asking to run again gets at most this many slices in a row, so the
// others get their turn.
constexpr int maxSlicesInARow = 5;

} // namespace

httpClient_Runner::httpClient_Runner(threadConfig const&) : connections(maxSlicesInARow) {
    // One unit per waker, each taken back by its waker (a semaphore count): the wait stays
    // ended until every caller that ended it has passed the gate.
    wakeSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (wakeSignal == -1)
        throwEx<std::runtime_error>("Could not create the wait set of a runner: " +
                                    socketOps::errMsg());
    try {
        connections.scheduler.addWakeDescriptor(wakeSignal);
        start();
    } catch (...) {
        ::close(wakeSignal);
        throw;
    }
}

httpClient_Runner::~httpClient_Runner() {
    {
        stackLock guard(stopLock);
        stopFlag = true;
    }
    wake();
    join();
    // The thread is gone: nobody steps these connections any more, so a blocking call waiting
    // on one of them is told now instead of waiting for ever.
    for (auto& slot : connections.all())
        slot.machine->abandonRequests();
    ::close(wakeSignal);
}

bool httpClient_Runner::stopRequested() {
    stackLock guard(stopLock);
    return stopFlag;
}

void httpClient_Runner::wake() {
    std::uint64_t const one = 1;
    ssize_t const written = ::write(wakeSignal, &one, sizeof(one));
    (void)written;
}

void httpClient_Runner::takeWakeBack() {
    std::uint64_t count = 0;
    ssize_t const got = ::read(wakeSignal, &count, sizeof(count));
    (void)got;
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
        connections.stepDue();
        connections.scheduler.wait(-1);
    }
    // Let a caller of addConnection or removeConnection (holding the gate, waiting for the list
    // lock) in before the next pass.
    stackLock gate(gateLock);
}

void httpClient_Runner::addConnection(refPtr<connection_t> connection) {
    wake();
    stackLock gate(gateLock);
    stackLock list(connectionLock);
    takeWakeBack();
    connection->resetSocket();
    connections.add(connection);
}

refPtr<httpClient_Runner::connection_t>
httpClient_Runner::createConnection(httpClient_Connection::connectionDescriptor const& d) {
    refPtr<connection_t> connection(new connection_t(d));
    addConnection(connection);
    return connection;
}

void httpClient_Runner::removeConnection(refPtr<connection_t> connection) {
    wake();
    stackLock gate(gateLock);
    stackLock list(connectionLock);
    takeWakeBack();
    auto* slot = connections.find(connection);
    if (!slot) {
        auto const& d = connection->getConnectionDescriptor();
        throwEx<std::logic_error>("void httpClient_Runner::removeConnection(refPtr<"
                                  "refCountedTimeSlicer<httpClient_Connection, trigger> >) "
                                  "Connection for " +
                                  d.address + ":" + stringUtil::tos(d.port) + " does not exist");
    }
    slot->machine->closeSocket();
    connections.remove(*slot);
}
