// threadedRunner: one network thread. It owns a set of runnables and steps those that are due:
// woken by one of their sockets, by their time-out, or by another thread (runnable::wakeUp, a
// stream's write). It keeps what each one waits for in an epoll set and its time-outs
// (runnerTimers) between passes, so a pass costs what is due, not what is owned, and blocks only in
// its epoll wait. Any thread hands new work to the least-loaded runner with scheduleRunnable; the
// wake signal ends the wait so the work starts at once. The service creates the runners at start-up
// and stops, joins and deletes them at shutdown (main thread).
#pragma once

#include "foundation/pipeDrivenSignal.h"
#include "foundation/threading.h"
#include "service/runner/runnable.h"
#include "service/runner/runnerTimers.h"
#include "service/runner/wakeUpBatch.h"
#include "service/runner/wakeUpEntry.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <sys/epoll.h>
#include <vector>

class threadedRunner : public Tthread<vthread_stub>, private wakeUpSink {
public:
    threadedRunner();
    // Stops and joins a thread still running; deletes no runnable still named in the sets
    // (the loop deletes its runnables when it ends).
    ~threadedRunner() override;

    // The thread body: 0 after a stop, 1 after the loop ended on an unexpected error.
    int operator()() override;

    int threadNumber() const { return number; }
    // Runnables owned: active + pending additions - pending removals (never below 0).
    unsigned load() const;

    // Hands r to this runner; false for null or while stopping.
    bool addRunnable(runnable* r);
    bool addRunnables(const std::set<runnable*>& rs);
    // Marks an active r for deletion after the next wait; false when r is not active.
    bool removeRunnable(runnable* r);
    void stop(bool value);

    static bool scheduleRunnable(runnable* r);
    static void removeRunnableFromAnyThread(runnable* r);

    // The number of the pass the calling network thread is in, counted from 1; 0 on a thread
    // that is no network thread. What its runnables read in one pass may be shared among them.
    static uint64_t passOnThisThread();

    // Inside a time slice on a network thread: the stepped runnable's entry joins list at the
    // end of the pass, together with the other entries of the pass that go to sleep on it (one
    // lock hold instead of one each), and the runnable is stepped again at once when the join
    // finds data beyond seen or a wake-up of list since wakeCount. True when the join is so
    // taken; false on any other thread (the caller joins itself).
    static bool joinAtPassEnd(wakeUpJoinable& list, wakeUpEntry& entry, uint32_t seen,
                              uint32_t wakeCount);

    // Steps every runnable at the next pass, as though each had been woken (for tests that
    // move a settable clock, which wakes nothing).
    void wakeEveryRunnableForTesting();

    // Time-outs end on whole multiples of this on the steady clock, never earlier than asked, so
    // runnables whose time-outs end close together are stepped in one pass.
    static constexpr std::chrono::milliseconds timerGrain{10};
    static_assert(timerGrain == runnerTimers::grain, "the time-outs' grain");

private:
    typedef std::chrono::steady_clock clock;

    // wakeUpSink: runnables woken from any thread (under their waker's lock).
    void wakeUpEntries(wakeUpEntry* const* entries, size_t count) override;

    void deleteAllRunnables();
    // One pass: step every due runnable, then wait. Returns whether the runner is stopping.
    bool runPass();
    // Steps r until it stops asking to run again and records what it waits for. Returns
    // whether r finished (done, or it threw).
    bool stepRunnable(runnable* r);
    // Applies the pending additions and removals (under lock), hands back the removed ones for
    // deletion and returns whether the runner is stopping.
    bool applyPending(std::set<runnable*>& finished);
    void deleteFinished(const std::set<runnable*>& finished);
    void markReady(runnable* r);
    void takeWokenRunnables();
    // Joins the entries collected by joinAtPassEnd, each list's in one call, and marks ready the
    // runnables whose join found something to do.
    void joinCollected();

    // The wait set and the timers (threadedRunnerWait.cpp), touched by the loop only.
    void createWaitSet();
    void closeWaitSet();
    void watchSockets(runnable* r, const runnable::timeSliceResult& result);
    void forgetRunnable(runnable* r);
    // Waits until a socket is ready, a time-out ends, the runner is woken or the cap passes;
    // marks what became due.
    void waitForWork(int capSeconds);
    void setTimer(runnable* r, const timeval& timeout, clock::time_point now);

    mutable ZELT_namespace::mutex lock;
    pipeDrivenSignal<nullLock> wakeSignal;
    bool stopping = false;
    int timeoutCap = -1; // seconds; -1 for none
    std::set<runnable*> pendingAdds;
    std::set<runnable*> pendingRemovals;
    std::set<runnable*> active;
    // Runnables woken from other threads since the loop last looked; under lock. Its memory
    // is kept, so waking allocates nothing in steady state.
    std::vector<runnable*> woken;
    bool wakeEveryRunnable = false; // under lock

    // The loop's own, touched only by its thread; their memory is kept from pass to pass, so a
    // pass in steady state allocates nothing of its own.
    int waitSet = -1;                   // the epoll descriptor
    std::vector<runnable*> socketOwner; // by descriptor: the runnable that watches it here
    std::vector<epoll_event> events;
    std::vector<runnable*> ready;    // due in the coming pass
    std::vector<runnable*> wokenNow; // woken, taken from woken
    std::vector<wakeUpJoin_t> joins; // collected during the pass's steps
    // Time-outs end on timerGrain steps of the steady clock counted from a whole grain, the
    // same steps for every runner (listenerWakeUp relies on it).
    runnerTimers timers{
        clock::time_point(clock::now().time_since_epoch() / timerGrain * timerGrain)};
    int number = 0;
};
