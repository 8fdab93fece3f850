// A network thread's wait: the epoll set of the sockets its runnables wait on and their
// time-outs, both kept between passes. Runs on the runner's own thread only (creation and
// closing aside). Hot path: arming a socket is one epoll_ctl, a time-out a link in its grain's
// list; nothing allocates once the vectors have grown.
//
// Every socket is armed for one report (EPOLLONESHOT) each time a result names it, so a result
// that no longer names a socket leaves at most one stray report behind (one extra step), and a
// socket closed and opened again under the same number is armed afresh. The one exception: a
// watch for the peer's close alone that is still armed, unreported, is left as it is. socketOwner
// says which runnable watches a descriptor here; a runnable's descriptors leave the set when it
// finishes, so no report names a deleted runnable.
#include "service/runner/threadedRunner.h"

#include "foundation/socketOps.h"
#include "foundation/throwEx.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace {

// Reports taken from one wait; more wait for the next pass.
constexpr size_t eventsPerWait = 256;

constexpr uint32_t readEvents = EPOLLIN | EPOLLPRI;
constexpr uint32_t writeEvents = EPOLLOUT | EPOLLPRI;
// The peer's close or reset (epoll reports the last two whatever was asked).
constexpr uint32_t closeEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

} // namespace

void threadedRunner::createWaitSet() {
    waitSet = epoll_create1(EPOLL_CLOEXEC);
    if (waitSet == -1) {
        throwEx<std::runtime_error>("threadedRunner Could not create its wait set. " +
                                    socketErrorString(errno));
    }
    // The wake signal stays in the set for good, reported while it is set.
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = wakeSignal.test();
    if (epoll_ctl(waitSet, EPOLL_CTL_ADD, wakeSignal.test(), &e) != 0) {
        const int error = errno;
        close(waitSet);
        throwEx<std::runtime_error>("threadedRunner Could not watch its wake signal. " +
                                    socketErrorString(error));
    }
    events.resize(eventsPerWait);
}

void threadedRunner::closeWaitSet() {
    if (waitSet != -1) {
        close(waitSet);
        waitSet = -1;
    }
}

namespace {

// Arms the descriptor for one report; false when epoll cannot watch it (not a socket, or not
// open), which poll would report at once.
bool arm(int set, int fd, uint32_t wanted, bool known) {
    epoll_event e{};
    e.events = wanted | EPOLLONESHOT;
    e.data.fd = fd;
    if (epoll_ctl(set, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0) {
        return true;
    }
    // Closed and opened again (its registration went with the close), or registered before
    // by a runnable that finished without this runner knowing.
    if ((known && errno == ENOENT) || (!known && errno == EEXIST)) {
        return epoll_ctl(set, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) == 0;
    }
    return false;
}

} // namespace

void threadedRunner::watchSockets(runnable* r, const runnable::timeSliceResult& result) {
    auto watch = [this, r](int fd, uint32_t wanted) {
        if (fd < 0) {
            return false; // poll ignores negative descriptors too
        }
        if (socketOwner.size() <= static_cast<size_t>(fd)) {
            socketOwner.resize(static_cast<size_t>(fd) + 1, nullptr);
        }
        runnable*& owner = socketOwner[static_cast<size_t>(fd)];
        if (!arm(waitSet, fd, wanted, owner != nullptr)) {
            markReady(r); // stepped again in the next pass, as a poll would report it at once
            return false;
        }
        if (owner != r) {
            if (owner) {
                std::vector<int>& theirs = owner->runnerState.watched;
                theirs.erase(std::remove(theirs.begin(), theirs.end(), fd), theirs.end());
                if (owner->runnerState.closeWatched == fd) {
                    owner->runnerState.closeArmed = false; // its watch is this one's now
                }
            }
            r->runnerState.watched.push_back(fd);
            owner = r;
        }
        return true;
    };
    auto closeBit = [&result](int fd) {
        return fd == result.closeWatch ? static_cast<uint32_t>(EPOLLRDHUP) : 0u;
    };
    for (int fd : result.readSet) {
        watch(fd, readEvents | (result.writeSet.count(fd) ? writeEvents : 0u) | closeBit(fd));
    }
    for (int fd : result.writeSet) {
        if (!result.readSet.count(fd)) {
            watch(fd, writeEvents | closeBit(fd));
        }
    }
    // A close-only watch still armed from the last result (nothing reported since) stays as it
    // is: a listener that gathers asks for it at every gather, and its own socket is never
    // closed and opened again under it. closeArmed is cleared whenever the runnable stops
    // owning that descriptor here, so the test reads only the runnable's own fields (not the
    // thread's table of owners, a cache miss per listener and step).
    runnable::runnerState_t& mine = r->runnerState;
    const int fd = result.closeWatch;
    const bool closeOnly = fd >= 0 && !result.readSet.count(fd) && !result.writeSet.count(fd);
    const bool stillArmed = closeOnly && mine.closeArmed && mine.closeWatched == fd;
    if (!stillArmed) {
        mine.closeArmed = closeOnly && watch(fd, EPOLLRDHUP);
    }
    mine.closeWatched = fd;
}

void threadedRunner::forgetRunnable(runnable* r) {
    for (int fd : r->runnerState.watched) {
        runnable*& owner = socketOwner[static_cast<size_t>(fd)];
        if (owner == r) {
            epoll_ctl(waitSet, EPOLL_CTL_DEL, fd, nullptr); // gone already when it was closed
            owner = nullptr;
        }
    }
    r->runnerState.watched.clear();
    r->runnerState.closeWatched = -1;
    r->runnerState.closeArmed = false;
    timers.clear(r);
}

void threadedRunner::waitForWork(int capSeconds) {
    int waitMs = -1;
    if (!ready.empty()) {
        waitMs = 0;
    } else if (!timers.empty()) {
        const auto left = timers.earliest() - clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
    }
    if (capSeconds != -1) {
        const int capMs = capSeconds * 1000;
        waitMs = waitMs < 0 ? capMs : std::min(waitMs, capMs);
    }
    const int n = epoll_wait(waitSet, events.data(), static_cast<int>(events.size()), waitMs);
    for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == wakeSignal.test() || static_cast<size_t>(fd) >= socketOwner.size()) {
            continue;
        }
        if (runnable* owner = socketOwner[static_cast<size_t>(fd)]) {
            if (fd == owner->runnerState.closeWatched) {
                owner->runnerState.closeArmed = false; // one report disarms it
                if ((events[static_cast<size_t>(i)].events & closeEvents) != 0) {
                    owner->markPeerCloseSeen();
                }
            }
            markReady(owner);
        }
    }
}

void threadedRunner::setTimer(runnable* r, const timeval& timeout, clock::time_point now) {
    // Up to the next grain step, never earlier than asked.
    timers.set(r, now + std::chrono::seconds(timeout.tv_sec) +
                      std::chrono::microseconds(timeout.tv_usec));
}
