// runnable's owner-thread check, its result record and the results that wait on one socket.
// Pure functions; any thread (timeSliceOnOwnerThread on the runnable's owner only).
#include "service/runner/runnable.h"

#include <algorithm>
#include <cassert>

// With NDEBUG defined the assert disappears and this is a plain call of timeSlice.
runnable::timeSliceResult runnable::timeSliceOnOwnerThread() {
    assert(onOwnerThread() && "runnable: stepped on a thread that does not own it");
    return timeSlice();
}

void runnable::timeSliceResult::reset() {
    readSet.clear();
    writeSet.clear();
    done = false;
    timeout = {0, 0};
    runAgain = false;
    // Descriptor 0 is a valid socket number, so -1 stands for none.
    closeWatch = -1;
}

bool timeoutIsSet(const timeval& t) {
    return t.tv_sec != 0 || t.tv_usec != 0;
}

namespace {

// Zero and negative seconds become 1, because {0, 0} would mean no time-out at all and the step
// might never be repeated.
timeval atLeastOneSecond(long seconds) {
    return {static_cast<time_t>(seconds > 0 ? seconds : 1), 0};
}

timeval atLeastOneMillisecond(std::chrono::microseconds wait) {
    // Raises short waits to 1000 microseconds, then splits them into seconds and the rest: 200
    // gives {0, 1000} and 1500000 gives {1, 500000}.
    const long long us = std::max<long long>(wait.count(), 1000);
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

} // namespace

// Only the read set and the time-out are filled; done, runAgain and closeWatch keep their
// defaults, so the thread neither deletes the runnable nor steps it again at once.
runnable::timeSliceResult waitUntilReadable(int socket, long seconds) {
    runnable::timeSliceResult result;
    result.readSet.insert(socket);
    result.timeout = atLeastOneSecond(seconds);
    return result;
}

runnable::timeSliceResult waitUntilWritable(int socket, long seconds) {
    runnable::timeSliceResult result;
    result.writeSet.insert(socket);
    result.timeout = atLeastOneSecond(seconds);
    return result;
}

runnable::timeSliceResult waitUntilWritable(int socket, std::chrono::microseconds wait) {
    runnable::timeSliceResult result;
    result.writeSet.insert(socket);
    result.timeout = atLeastOneMillisecond(wait);
    return result;
}

runnable::timeSliceResult sleepFor(std::chrono::microseconds wait) {
    // The floor is 1 microsecond here, not the millisecond of the socket waits: 0 gives {0, 1},
    // and 2500000 gives {2, 500000}.
    const long long us = std::max<long long>(wait.count(), 1);
    runnable::timeSliceResult result;
    result.timeout = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return result;
}

runnable::timeSliceResult waitUntilReadable(int socket, std::chrono::microseconds wait) {
    runnable::timeSliceResult result;
    result.readSet.insert(socket);
    result.timeout = atLeastOneMillisecond(wait);
    return result;
}
