// refCountBaseMT: the reference count under the object's own mutex. Any thread.
#include "httpframework/refCountBaseMT.h"

void refCountBaseMT::refIncrement() const {
    stackLock guard(m_lock);
    ++m_count;
}

int refCountBaseMT::refDecrement() const {
    stackLock guard(m_lock);
    return --m_count;
}
