// runnable: the base of all network work, and the record a time slice returns.
// Runs on the network threads (threadedRunner); a runnable is stepped by one thread at a time,
// its owner, and touches only its own sockets and the shared objects its protocol names.
// Other threads may wake it (wakeUp): its network thread then steps it at its next pass.
#pragma once

#include "foundation/uniString.h"
#include "service/runner/wakeUpEntry.h"

#include <chrono>
#include <cstddef>
#include <set>
#include <sys/time.h>
#include <thread>
#include <vector>

class threadedRunner;

class runnable {
public:
    // What a time slice asks of its network thread before the next step.
    struct timeSliceResult {
        std::set<int> readSet;    // sockets to wait on until readable
        std::set<int> writeSet;   // sockets to wait on until writable
        bool done = false;        // finished: the thread deletes the runnable
        timeval timeout = {0, 0}; // longest wait before the next step; {0, 0} asks for none
        bool runAgain = false;    // step again at once, before the thread waits
        // A socket whose peer's close (or reset) steps the runnable and marks it
        // (peerCloseSeen); data arriving on it does not. -1: none.
        int closeWatch = -1;

        void reset();
    };

    runnable() = default;
    runnable(const runnable&) = delete;
    runnable& operator=(const runnable&) = delete;
    virtual ~runnable() = default;

    // One non-blocking step. May throw a std::exception: the thread logs its text and deletes
    // the runnable.
    virtual timeSliceResult timeSlice() = 0;
    virtual uniString::utf8 name() const = 0;

    // The owner is the one thread that steps the runnable: the thread that created it, until a
    // network thread takes it over (threadedRunner adopts every runnable it is handed). A test
    // that steps a runnable made on another thread adopts it first.
    void adoptOnThisThread() { owner = std::this_thread::get_id(); }
    bool onOwnerThread() const { return owner == std::this_thread::get_id(); }
    // timeSlice() as a network thread calls it; debug builds assert that the caller is the
    // owner, so that no runnable is ever stepped by two threads.
    timeSliceResult timeSliceOnOwnerThread();

    // Any thread: asks the network thread that owns this runnable to step it soon, whatever
    // its last result waits for. The caller makes sure the runnable still exists (holds a lock
    // its destructor takes, as the stream's wait lists and the statistics do).
    void wakeUp() { wakeEntry.wake(); }
    // The entry other threads wake this runnable through; streams keep it in their wait
    // lists (a runnable leaves them before it is destroyed).
    wakeUpEntry& wakeUpHandle() { return wakeEntry; }
    // Whether a wake-up came since the runnable was last stepped by its network thread (tests
    // that step a runnable themselves read it).
    bool wakeUpPending() const { return wakeEntry.pending(); }

    // Whether the peer of the socket a result watched for its close (closeWatch) closed or reset
    // it. Its network thread marks it; a test that steps a runnable itself stands in for that
    // thread and marks it too.
    bool peerCloseSeen() const { return closeSeen; }
    void markPeerCloseSeen() { closeSeen = true; }

private:
    friend class threadedRunner;
    friend class runnerTimers;

    // What the owning network thread keeps about this runnable; touched only by that thread.
    struct runnerState_t {
        enum timerPlace_t : unsigned char { noTimer, inWheel, inHeap };
        std::chrono::steady_clock::time_point deadline{}; // when its time-out ends
        // Its place among the thread's time-outs: the list of its grain, or a heap slot.
        runnable* wheelPrev = nullptr;
        runnable* wheelNext = nullptr;
        size_t heapSlot = 0;
        timerPlace_t timerPlace = noTimer;
        bool ready = false;       // to be stepped in the coming pass
        std::vector<int> watched; // descriptors in the thread's wait set for it
        int closeWatched = -1;    // the one of them whose close marks it
        bool closeArmed = false;  // watched for its close alone, nothing reported since
    };

    std::thread::id owner = std::this_thread::get_id();
    wakeUpEntry wakeEntry{this};
    runnerState_t runnerState;
    bool closeSeen = false;
};

// True when the time-out asks for a wait limit ({0, 0} asks for none).
bool timeoutIsSet(const timeval& t);

// A step that waits until the socket is readable (writable), at most the given seconds. With no
// time left it still waits one second, so that the next step runs and meets its own limit.
runnable::timeSliceResult waitUntilReadable(int socket, long seconds);
runnable::timeSliceResult waitUntilWritable(int socket, long seconds);
// The same at sub-second precision; with no time left it waits one millisecond.
runnable::timeSliceResult waitUntilReadable(int socket, std::chrono::microseconds wait);
runnable::timeSliceResult waitUntilWritable(int socket, std::chrono::microseconds wait);
// A step that waits on no socket, only for the time (or a wake-up): at least one microsecond,
// since a time-out of {0, 0} asks for none and nothing would step the runnable again.
runnable::timeSliceResult sleepFor(std::chrono::microseconds wait);
