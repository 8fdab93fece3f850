// threadedRunner: one network thread. It owns a set of runnables, steps each once per pass,
// merges their results into one wait on their sockets and blocks only there. Any thread hands
// new work to the least-loaded runner with scheduleRunnable; the wake signal ends the wait so
// the work starts at once. The service creates the runners at start-up and stops, joins and
// deletes them at shutdown (main thread).
#pragma once

#include "foundation/pipeDrivenSignal.h"
#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "service/runnable.h"

#include <set>
#include <vector>

class threadedRunner : public Tthread<vthread_stub> {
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

private:
    void deleteAllRunnables();
    // One pass: step every active runnable, then wait. Returns whether the runner is stopping.
    bool runPass();
    // Steps r until it stops asking to run again and adds what it waits for to waitList.
    // Returns whether r finished (done, or it threw).
    bool stepRunnable(runnable* r, timeval& passTimeout);
    // Applies the pending additions and removals (under lock), hands back the removed ones for
    // deletion and returns whether the runner is stopping.
    bool applyPending(std::set<runnable*>& finished);

    mutable ZELT_namespace::mutex lock;
    pipeDrivenSignal<nullLock> wakeSignal;
    bool stopping = false;
    int timeoutCap = -1; // seconds; -1 for none
    std::set<runnable*> pendingAdds;
    std::set<runnable*> pendingRemovals;
    std::set<runnable*> active;
    // The loop's own copies, touched only by its thread: active as a flat list (a pass walks it
    // instead of the tree) and the descriptors of the wait. Their memory is kept from pass to
    // pass, so a pass in steady state allocates nothing of its own.
    std::vector<runnable*> activeList;
    socketOps::socketWaitList waitList;
    int number = 0;
};
