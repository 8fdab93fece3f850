// ZELT_namespace::event (manual or automatic reset), the watcher by which a wait over several
// events learns that one was set, and the free functions SetEvent and ResetEvent, which never
// throw. Any thread; the flags and the watcher list are touched only under the event's mutex.
#include "foundation/threading.h"

#include <algorithm>
#include <chrono>

namespace ZELT_namespace {

void eventWatcher::tell() {
    stackLock guard(m_lock);
    m_wasTold = true;
    m_told.signal();
}

void eventWatcher::forget() {
    stackLock guard(m_lock);
    m_wasTold = false;
}

bool eventWatcher::waitUntilTold(int timeoutMs) {
    typedef std::chrono::steady_clock clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    stackLock guard(m_lock);
    while (!m_wasTold) {
        if (timeoutMs == -1) {
            m_told.wait(m_lock);
            continue;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            return false;
        }
        m_told.timedWait(m_lock, static_cast<int>(left));
    }
    return true;
}

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::set() {
    stackLock guard(m_lock);
    m_signalled = true;
    // Every waiter wakes and re-checks the flag; for automatic reset only the first one through
    // finds it still set.
    m_cond.broadcast();
    for (eventWatcher* w : m_watchers) {
        w->tell();
    }
}

void event::addWatcher(eventWatcher* w) {
    stackLock guard(m_lock);
    m_watchers.push_back(w);
}

void event::removeWatcher(eventWatcher* w) {
    stackLock guard(m_lock);
    m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), w), m_watchers.end());
}

void event::reset() {
    stackLock guard(m_lock);
    m_signalled = false;
}

void event::wait() {
    stackLock guard(m_lock);
    while (!m_signalled)
        m_cond.wait(m_lock);
    if (!m_manualReset)
        m_signalled = false;
}

bool event::timedWait(int timeoutMs) {
    if (timeoutMs == -1) {
        wait();
        return true;
    }
    stackLock guard(m_lock);
    if (timeoutMs == 0) {
        const bool result = m_signalled;
        if (!m_manualReset)
            m_signalled = false;
        return result;
    }
    for (;;) {
        if (m_signalled) {
            if (!m_manualReset)
                m_signalled = false;
            return true;
        }
        // A wake-up that finds the flag clear (another waiter took it) waits the full time
        // again.
        if (!m_cond.timedWait(m_lock, timeoutMs))
            return false;
    }
}

} // namespace ZELT_namespace

bool SetEvent(ZELT_namespace::event& e) {
    try {
        e.set();
        return true;
    } catch (...) {
        return false;
    }
}

bool SetEvent(ZELT_namespace::event* e) {
    return e != nullptr && SetEvent(*e);
}

bool ResetEvent(ZELT_namespace::event& e) {
    try {
        e.reset();
        return true;
    } catch (...) {
        return false;
    }
}

bool ResetEvent(ZELT_namespace::event* e) {
    return e != nullptr && ResetEvent(*e);
}
