// ZELT_namespace::event (manual or automatic reset) and the free functions SetEvent and
// ResetEvent, which never throw. Any thread; the flags are touched only under the event's mutex.
#include "foundation/threading.h"

namespace ZELT_namespace {

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::set() {
    stackLock guard(m_lock);
    m_signalled = true;
    // Every waiter wakes and re-checks the flag; for automatic reset only the first one through
    // finds it still set.
    m_cond.broadcast();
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
