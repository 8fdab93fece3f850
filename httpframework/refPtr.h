// refPtr<T>: the counted pointer through which every shared object of the HTTP framework is held
// and passed. T derives from refCountBaseMT. One refPtr variable is used by one thread at a time;
// threads share an object through separate copies, whose counting is thread-safe.
#pragma once

#include "httpframework/refCountBaseMT.h"

template <typename T> class refPtr {
public:
    refPtr() = default;
    // Wraps an object made with new (its count becomes 1). Explicit, so that a raw pointer is
    // never wrapped twice by accident.
    explicit refPtr(T* p) : m_p(p) { take(m_p); }
    refPtr(refPtr const& o) : m_p(o.m_p) { take(m_p); }
    ~refPtr() { release(m_p); }

    // The new object is counted before the old one is released, so assigning a refPtr that
    // lives inside the object it replaces never works on a deleted object.
    refPtr& operator=(refPtr const& o) {
        if (m_p == o.m_p)
            return *this;
        T* old = m_p;
        take(o.m_p);
        m_p = o.m_p;
        release(old);
        return *this;
    }

    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    T* get() const { return m_p; }
    operator T*() const { return m_p; }

    // Identity, not contents.
    bool operator==(refPtr const& o) const { return m_p == o.m_p; }
    bool operator!=(refPtr const& o) const { return m_p != o.m_p; }

private:
    static void take(T* p) {
        if (p)
            static_cast<refCountBaseMT const*>(p)->refIncrement();
    }
    static void release(T* p) {
        if (p && static_cast<refCountBaseMT const*>(p)->refDecrement() == 0)
            delete static_cast<refCountBaseMT const*>(p);
    }

    T* m_p = nullptr;
};
