// refCountBaseMT: the base of every object of the HTTP framework that two threads share or a
// runner thread steps. It holds a reference count changed under the object's own mutex, so
// references may be taken and dropped on different threads at once; refPtr deletes the object
// through the virtual destructor when the last reference goes. Any thread.
#pragma once

#include "foundation/threading.h"

#include <cstdint>

class refCountBaseMT {
public:
    refCountBaseMT() = default;
    virtual ~refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT&) = delete;
    refCountBaseMT& operator=(const refCountBaseMT&) = delete;

    void refIncrement() const;
    // The count after the decrement; the caller that sees 0 deletes the object.
    int refDecrement() const;

private:
    mutable int32_t m_count = 0;
    mutable ZELT_namespace::mutex m_lock;
};
