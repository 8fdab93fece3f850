// pipeDrivenSignal<L>: a wake-up flag for a thread that sleeps in select(). Another thread calls
// set(), which makes test()'s descriptor readable and so ends the select(); the sleeping thread
// then calls clear(). The flag lives in one eventfd descriptor: readable exactly while the
// signal is set, and at most one wake-up is ever pending. L guards the flag and the descriptor:
// ZELT_namespace::mutex when several threads set the signal, nullLock when its owner calls it
// only under a lock of its own.
#pragma once

#include "foundation/threading.h"

// A lock that does nothing.
class nullLock {
public:
    void lock() {}
    void unlock() {}
};

namespace pipeDrivenSignalDetail {
int createDescriptor();  // throws "pipeDrivenSignal Could not create signal pipe"
void postWakeUp(int fd); // makes the descriptor readable
void takeWakeUp(int fd); // makes it unreadable again; called only while it is readable
void closeDescriptor(int fd);

// Holds any lock with lock() and unlock() for a scope.
template <typename L> class scopedLock {
public:
    explicit scopedLock(L& l) : m_lock(l) { m_lock.lock(); }
    ~scopedLock() {
        try {
            m_lock.unlock();
        } catch (...) {
            // Unlocking a lock this scope holds does not fail; destructors do not report.
        }
    }
    scopedLock(const scopedLock&) = delete;
    scopedLock& operator=(const scopedLock&) = delete;

private:
    L& m_lock;
};
} // namespace pipeDrivenSignalDetail

template <typename L> class pipeDrivenSignal {
public:
    pipeDrivenSignal() : m_fd(pipeDrivenSignalDetail::createDescriptor()) {}
    ~pipeDrivenSignal() {
        if (m_fd != -1)
            pipeDrivenSignalDetail::closeDescriptor(m_fd);
    }
    pipeDrivenSignal(const pipeDrivenSignal&) = delete;
    pipeDrivenSignal& operator=(const pipeDrivenSignal&) = delete;

    // Sets the signal; a signal already set costs no system call.
    void set() {
        pipeDrivenSignalDetail::scopedLock<L> guard(m_lock);
        if (m_signalled)
            return;
        pipeDrivenSignalDetail::postWakeUp(m_fd);
        m_signalled = true;
    }

    // Clears the signal; never blocks.
    void clear() {
        pipeDrivenSignalDetail::scopedLock<L> guard(m_lock);
        if (!m_signalled)
            return;
        pipeDrivenSignalDetail::takeWakeUp(m_fd);
        m_signalled = false;
    }

    // The descriptor for the caller's select() read set; readable exactly while set.
    int test() const { return m_fd; }

private:
    L m_lock;
    bool m_signalled = false;
    int m_fd = -1;
};
