// WaitForSingleObject and WaitForMultipleObjects over Win32SyncObject. They never throw: a
// failure of an object becomes the result -1. Any thread; no lock is held between polls.
#include "foundation/threading.h"

#include <unistd.h>

#include <vector>

namespace {
constexpr int pollPauseMicroseconds = 1000; // one pass of WaitForMultipleObjects per millisecond
}

int WaitForSingleObject(Win32SyncObject* object, int timeoutMs) {
    try {
        return object->syncObjectTimedWait(timeoutMs) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int WaitForMultipleObjects(int count, Win32SyncObject* const objects[], bool waitAll,
                           int timeoutMs) {
    const bool forever = (timeoutMs == -1);
    if (!forever && timeoutMs <= 0)
        return 0;
    try {
        std::vector<bool> seen(count > 0 ? count : 0, false);
        int satisfied = 0;
        for (int passes = 0;;) {
            for (int i = 0; i < count; ++i) {
                if (seen[i] || !objects[i]->syncObjectTimedWait(0))
                    continue;
                seen[i] = true;
                if (!waitAll)
                    return i + 1;
                if (++satisfied == count)
                    return 1;
            }
            usleep(pollPauseMicroseconds);
            ++passes;
            if (!forever && timeoutMs <= passes)
                return 0;
        }
    } catch (...) {
        return -1;
    }
}
