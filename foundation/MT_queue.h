// MT_queue<T>: an unbounded first-in first-out queue shared between threads, whose consumer can
// block until an element arrives. Elements are copied in and out. Its mutex is the innermost
// lock of the system: it is held only inside these operations, so any thread may push while it
// holds locks of its own.
#pragma once

#include <deque>
#include <queue>

#include "foundation/threading.h"

template <typename T> class MT_queue {
public:
    typedef T value_type;

    MT_queue() = default;
    MT_queue(const MT_queue&) = delete;
    MT_queue& operator=(const MT_queue&) = delete;

    // Appends a copy and wakes one waiting consumer.
    void push(const T& value) {
        stackLock guard(m_lock);
        m_queue.push(value);
        m_cond.signal();
    }

    // Removes and returns the front element, waiting without limit while the queue is empty.
    T get() {
        stackLock guard(m_lock);
        while (m_queue.empty())
            m_cond.wait(m_lock);
        T value = m_queue.front();
        m_queue.pop();
        return value;
    }

    bool empty() const {
        stackLock guard(m_lock);
        return m_queue.empty();
    }

    // Removes the front element; does nothing on an empty queue.
    void pop() {
        stackLock guard(m_lock);
        if (!m_queue.empty())
            m_queue.pop();
    }

    // A copy of the front element; the queue must not be empty.
    T front() const {
        stackLock guard(m_lock);
        return m_queue.front();
    }

    // Sets present to whether an element is queued and, when one is, copies the front into
    // value. The queue is not changed.
    void has_front(T& value, bool& present) const {
        stackLock guard(m_lock);
        present = !m_queue.empty();
        if (present)
            value = m_queue.front();
    }

private:
    std::queue<T, std::deque<T>> m_queue;
    mutable ZELT_namespace::mutex m_lock;
    conditionVariable m_cond;
};
