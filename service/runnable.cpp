// runnable's result record and the time-out merge rule of a network thread's pass.
// Pure functions; any thread.
#include "service/runnable.h"

void runnable::timeSliceResult::reset() {
    readSet.clear();
    writeSet.clear();
    done = false;
    timeout = {0, 0};
    runAgain = false;
}

bool timeoutIsSet(const timeval& t) {
    return t.tv_sec != 0 || t.tv_usec != 0;
}

timeval shorterTimeout(const timeval& a, const timeval& b) {
    if (!timeoutIsSet(a)) {
        return b;
    }
    if (!timeoutIsSet(b)) {
        return a;
    }
    if (a.tv_sec != b.tv_sec) {
        return a.tv_sec < b.tv_sec ? a : b;
    }
    return a.tv_usec <= b.tv_usec ? a : b;
}
