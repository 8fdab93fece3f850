// ZELT_namespace::readWriteLock, which lets waiting writers in before new readers, and its
// scoped lockers. Any thread; the count and the flag are touched only under the lock's mutex.
#include "foundation/threading.h"

namespace ZELT_namespace {

void readWriteLock::readLock() {
    stackLock guard(m_lock);
    while (m_count < 0 || m_writerWaiting)
        m_readers.wait(m_lock);
    ++m_count;
}

void readWriteLock::readUnlock() {
    stackLock guard(m_lock);
    --m_count;
    if (m_count == 0 && m_writerWaiting)
        m_writers.signal();
}

void readWriteLock::writeLock() {
    stackLock guard(m_lock);
    while (m_count != 0) {
        m_writerWaiting = true;
        m_writers.wait(m_lock);
    }
    m_count = -1;
    m_writerWaiting = false;
}

void readWriteLock::writeUnlock() {
    stackLock guard(m_lock);
    m_writerWaiting = false;
    m_count = 0;
    // A waiting writer wakes, re-checks and raises the flag again when readers got in first.
    m_readers.broadcast();
    m_writers.signal();
}

stackReadLock::~stackReadLock() {
    try {
        m_lock.readUnlock();
    } catch (...) {
        // Destructors do not report; the lock's own mutex failed.
    }
}

stackWriteLock::~stackWriteLock() {
    try {
        m_lock.writeUnlock();
    } catch (...) {
        // Destructors do not report; the lock's own mutex failed.
    }
}

} // namespace ZELT_namespace
