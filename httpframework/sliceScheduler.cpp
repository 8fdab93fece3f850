// sliceScheduler: the epoll set, the time limits and the due list of a runner or listener. Runs
// on the thread that steps the machines. A steady pass (a kept connection reading, answering and
// reading again) changes no registration and so makes no epoll_ctl call.
#include "httpframework/sliceScheduler.h"

#include "foundation/socketOps.h"
#include "foundation/throwEx.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

// Reports taken from one wait; more are left for the next.
constexpr std::size_t eventsPerWait = 256;
// A limit that moves later by less than this stays where it was: the machine is stepped a little
// early now and then, and a machine whose limit moves with every step (an idle time-out from its
// last progress) does not re-sort the limits at every step.
constexpr auto limitSlack = std::chrono::milliseconds(250);

bool names(std::vector<int> const& list, int fd) {
    return std::find(list.begin(), list.end(), fd) != list.end();
}

} // namespace

sliceScheduler::sliceScheduler() {
    waitSet = ::epoll_create1(EPOLL_CLOEXEC);
    if (waitSet == -1)
        throwEx<std::runtime_error>("Could not create the wait set of a runner: " +
                                    socketOps::errMsg());
    events.resize(eventsPerWait);
}

sliceScheduler::~sliceScheduler() {
    ::close(waitSet);
}

void sliceScheduler::addWakeDescriptor(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (fd < 0 || ::epoll_ctl(waitSet, EPOLL_CTL_ADD, fd, &e) != 0)
        throwEx<std::runtime_error>("Could not create the wait set of a runner: " +
                                    socketOps::errMsg());
    if (byDescriptor.size() <= static_cast<std::size_t>(fd))
        byDescriptor.resize(static_cast<std::size_t>(fd) + 1);
    byDescriptor[static_cast<std::size_t>(fd)].wakeOnly = true;
}

void sliceScheduler::schedule(record& r, trigger const& t) {
    for (int fd : t.renewedSockets)
        forgetClosed(r, fd);
    bool refused = false;
    for (int fd : t.readSockets)
        refused |= !watch(r, fd, EPOLLIN | (names(t.writeSockets, fd) ? EPOLLOUT : 0u));
    for (int fd : t.writeSockets) {
        if (!names(t.readSockets, fd))
            refused |= !watch(r, fd, EPOLLOUT);
    }
    for (std::size_t i = r.watched.size(); i-- > 0;) {
        int const fd = r.watched[i];
        if (!names(t.readSockets, fd) && !names(t.writeSockets, fd))
            unwatch(r, fd);
    }
    if (t.wakeAfterMs != 0)
        setLimit(r, t.wakeAfterMs);
    else
        clearLimit(r);
    if (t.runAgain || refused)
        markDue(r);
}

bool sliceScheduler::watch(record& r, int fd, std::uint32_t wanted) {
    if (fd < 0)
        return false; // nothing to wait on: the machine finds out at its next step
    if (byDescriptor.size() <= static_cast<std::size_t>(fd))
        byDescriptor.resize(static_cast<std::size_t>(fd) + 1);
    registration& reg = byDescriptor[static_cast<std::size_t>(fd)];
    if (reg.wakeOnly)
        return false;
    if (reg.owner == &r && reg.events == wanted)
        return true;
    epoll_event e{};
    e.events = wanted;
    e.data.fd = fd;
    // A descriptor closed since it was registered has left the set by itself (ENOENT on a
    // change); one registered by a machine that never told us it was gone is there still.
    int const first = reg.owner ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    bool ok = ::epoll_ctl(waitSet, first, fd, &e) == 0;
    if (!ok && (errno == ENOENT || errno == EEXIST))
        ok = ::epoll_ctl(waitSet, first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) ==
             0;
    if (reg.owner != &r) {
        if (reg.owner) {
            std::vector<int>& theirs = reg.owner->watched;
            theirs.erase(std::remove(theirs.begin(), theirs.end(), fd), theirs.end());
        }
        reg.owner = nullptr;
        if (ok) {
            reg.owner = &r;
            r.watched.push_back(fd);
        }
    }
    reg.events = ok ? wanted : 0;
    return ok;
}

void sliceScheduler::forgetClosed(record& r, int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= byDescriptor.size())
        return;
    registration& reg = byDescriptor[static_cast<std::size_t>(fd)];
    if (reg.owner != &r)
        return;
    reg.owner = nullptr;
    reg.events = 0;
    r.watched.erase(std::remove(r.watched.begin(), r.watched.end(), fd), r.watched.end());
}

void sliceScheduler::unwatch(record& r, int fd) {
    registration& reg = byDescriptor[static_cast<std::size_t>(fd)];
    if (reg.owner == &r) {
        ::epoll_ctl(waitSet, EPOLL_CTL_DEL, fd, nullptr); // gone already when it was closed
        reg.owner = nullptr;
        reg.events = 0;
    }
    r.watched.erase(std::remove(r.watched.begin(), r.watched.end(), fd), r.watched.end());
}

void sliceScheduler::markDue(record& r) {
    if (r.due)
        return;
    r.due = true;
    dueList.push_back(&r);
}

void sliceScheduler::forget(record& r) {
    while (!r.watched.empty())
        unwatch(r, r.watched.back());
    clearLimit(r);
    if (r.due) {
        dueList.erase(std::remove(dueList.begin(), dueList.end(), &r), dueList.end());
        r.due = false;
    }
}

void sliceScheduler::setLimit(record& r, unsigned long ms) {
    clock::time_point const at = clock::now() + std::chrono::milliseconds(ms);
    if (r.timed && r.timer->first <= at && at - r.timer->first < limitSlack)
        return;
    clearLimit(r);
    r.timer = limits.emplace(at, &r);
    r.timed = true;
}

void sliceScheduler::clearLimit(record& r) {
    if (!r.timed)
        return;
    limits.erase(r.timer);
    r.timed = false;
}

void sliceScheduler::expireLimits(clock::time_point now) {
    while (!limits.empty() && limits.begin()->first <= now) {
        record* r = limits.begin()->second;
        clearLimit(*r);
        markDue(*r);
    }
}

unsigned long sliceScheduler::msUntilEarliestLimit() const {
    if (limits.empty())
        return 0;
    auto const left = limits.begin()->first - clock::now();
    auto const ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < 1 ? 1 : static_cast<unsigned long>(ms);
}

void sliceScheduler::wait(int capMs) {
    int waitMs = -1;
    if (!dueList.empty()) {
        waitMs = 0;
    } else if (!limits.empty()) {
        auto const left = limits.begin()->first - clock::now();
        auto const ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
    }
    if (capMs >= 0)
        waitMs = waitMs < 0 ? capMs : std::min(waitMs, capMs);
    int const n = ::epoll_wait(waitSet, events.data(), static_cast<int>(events.size()), waitMs);
    for (int i = 0; i < n; ++i) {
        std::size_t const fd =
            static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.fd);
        if (fd < byDescriptor.size() && byDescriptor[fd].owner)
            markDue(*byDescriptor[fd].owner);
    }
    expireLimits(clock::now());
}

void sliceScheduler::takeDue(std::vector<record*>& out) {
    out.clear();
    out.swap(dueList);
    for (record* r : out)
        r->due = false;
}
