// httpServer_Runner: the server's thread loop, the gate through which other threads add and
// remove listeners, and the orderly stop. The loop runs on the runner's own thread; the gate and
// the destructor on application threads.
#include "httpframework/httpServer_Runner.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/httpClient_Connection.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

unsigned char const wakeByte = 0x13;
// A listener that keeps asking to run again is stepped at most this often in a row per pass.
constexpr int maxListenerSlicesInARow = 16;

void closePipe(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd != -1)
            ::close(fd);
        fd = -1;
    }
}

std::string endpointText(socketOps::endpoint const& ep) {
    return ep.address + ":" + stringUtil::tos(ep.port);
}

} // namespace

httpServer_Runner::httpServer_Runner(threadConfig const& config)
    : listeners(maxListenerSlicesInARow),
      finishUpLimit(static_cast<unsigned>(config.finishUpLimit)),
      byteBudget(new httpServer_ByteBudget(config.maxHeldBytes)) {
    if (::pipe2(donePipe, O_CLOEXEC) != 0) {
        donePipe[0] = donePipe[1] = -1;
        throwEx<std::runtime_error>("httpServer_Runner error creating 'done' pipe");
    }
    if (::pipe2(unlockPipe, O_CLOEXEC) != 0) {
        unlockPipe[0] = unlockPipe[1] = -1;
        closePipe(donePipe);
        throwEx<std::runtime_error>("httpServer_Runner error creating 'unlock' pipe");
    }
    try {
        // The done byte is never read: once written, every wait returns at once.
        listeners.scheduler.addWakeDescriptor(donePipe[0]);
        listeners.scheduler.addWakeDescriptor(unlockPipe[0]);
        start();
    } catch (...) {
        closePipe(donePipe);
        closePipe(unlockPipe);
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    // The byte is never read: every later wait of the thread returns at once.
    ssize_t const written = ::write(donePipe[1], &wakeByte, 1);
    (void)written;
    {
        stackLock guard(stopLock);
        stopFlag = true;
    }
    join();
    closePipe(donePipe);
    closePipe(unlockPipe);
}

bool httpServer_Runner::stopRequested() {
    stackLock guard(stopLock);
    return stopFlag;
}

int httpServer_Runner::operator()() {
    while (!stopRequested()) {
        {
            stackLock guard(listenerLock);
            listeners.stepDue();
            listeners.scheduler.wait(-1);
        }
        // Let a caller of addListener or removeListener (holding the gate, waiting for the list
        // lock) in before the next pass.
        stackLock gate(gateLock);
    }
    finishUp();
    return 0;
}

void httpServer_Runner::finishUp() {
    {
        stackLock guard(listenerLock);
        for (auto& slot : listeners.all())
            slot.machine->finishUp();
        listeners.markAllDue();
    }
    unsigned long start = httpClient_nowMilliseconds();
    for (;;) {
        unsigned long const now = httpClient_nowMilliseconds();
        if (now < start)
            start = now;
        if (now - start >= finishUpLimit / 1000u)
            return;
        stackLock guard(listenerLock);
        listeners.stepDue();
        if (listeners.empty())
            return;
        // The stop byte keeps this wait short; it only gives the sockets a moment.
        listeners.scheduler.wait(1);
    }
}

void httpServer_Runner::enterGate() {
    // The byte ends the thread's current wait, so the gate opens within one pass.
    ssize_t const written = ::write(unlockPipe[1], &wakeByte, 1);
    (void)written;
    gateLock.lock();
    listenerLock.lock();
    unsigned char byte = 0;
    ssize_t const got = ::read(unlockPipe[0], &byte, 1);
    (void)got;
}

void httpServer_Runner::leaveGate() {
    ZELT_namespace::releaseQuietly(listenerLock);
    ZELT_namespace::releaseQuietly(gateLock);
}

refPtr<httpServer_Runner::listener_t>
httpServer_Runner::createListener(socketOps::endpoint const& ep,
                                  std::list<socketOps::endpoint> const& white,
                                  std::list<socketOps::endpoint> const& black) {
    refPtr<listener_t> listener(new listener_t(ep, white, black));
    addListener(listener);
    return listener;
}

void httpServer_Runner::addListener(refPtr<listener_t> listener) {
    enterGate();
    try {
        if (findListener(listener->getEndpoint()))
            throwEx<std::logic_error>(
                "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<"
                "httpServer_SocketListener, trigger> >) -  Listener for " +
                endpointText(listener->getEndpoint()) + " already exists");
        listener->resetSocket();
        listener->setByteBudget(byteBudget);
        listeners.add(listener);
    } catch (...) {
        leaveGate();
        throw;
    }
    leaveGate();
}

void httpServer_Runner::removeListener(refPtr<listener_t> listener) {
    enterGate();
    auto* slot = listeners.find(listener);
    if (!slot) {
        leaveGate();
        throwEx<std::logic_error>("void httpServer_Runner::removeListener(refPtr<"
                                  "refCountedTimeSlicer<httpServer_SocketListener, trigger> >) -  "
                                  "Listener for " +
                                  endpointText(listener->getEndpoint()) + " does not exist");
    }
    slot->machine->closeSocket();
    listeners.remove(*slot);
    leaveGate();
}

void httpServer_Runner::removeListener(socketOps::endpoint const& ep) {
    enterGate();
    auto& all = listeners.all();
    auto it = all.begin();
    while (it != all.end() && it->machine->getEndpoint() != ep)
        ++it;
    if (it == all.end()) {
        leaveGate();
        throwEx<std::logic_error>("void httpServer_Runner::removeListener(const "
                                  "socketOps::endpoint&) -  Listener for " +
                                  endpointText(ep) + " does not exist");
    }
    it->machine->closeSocket();
    listeners.remove(*it);
    leaveGate();
}

bool httpServer_Runner::findListener(socketOps::endpoint const& ep) {
    for (auto& slot : listeners.all()) {
        if (slot.machine->getEndpoint() == ep)
            return true;
    }
    return false;
}
