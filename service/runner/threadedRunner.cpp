// The network threads' loop, hand-over and load balancing. The loop runs on its own runner's
// thread; addRunnable, removeRunnable, stop, scheduleRunnable and wake-ups come from any thread.
// Hot path: the pass below must not allocate in steady state, log above debug (a runnable's
// failure aside) or hold a lock while it steps the runnables or waits.
//
// Lock order: allRunnersLock before a runner's lock; a stream's wait lock or the statistics lock
// before a runner's lock (wake-ups). The loop takes only its own lock, and deletes finished
// runnables after releasing it, so a destructor may hand work to any runner; the joins a pass
// collected take their lists' locks (a stream's wait lock) holding none of the runner's.
#include "service/runner/threadedRunner.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"

#include <algorithm>
#include <functional>

namespace {

struct registry_t {
    ZELT_namespace::mutex allRunnersLock;
    std::set<threadedRunner*> allRunners;
    int nextThreadNumber = 0;
};

registry_t& registry() {
    static registry_t r;
    return r;
}

bool debugOn() {
    return globalConfig.threadRunnerDebug();
}

thread_local uint64_t passNumber = 0; // of this thread's runner; 0 on other threads
// The runner whose pass steps its runnables on this thread; null outside the steps.
thread_local threadedRunner* steppingRunner = nullptr;

// Marks the calling thread as stepping runner's runnables for the scope it lives in.
class steppingScope {
public:
    explicit steppingScope(threadedRunner* runner) { steppingRunner = runner; }
    ~steppingScope() { steppingRunner = nullptr; }
    steppingScope(const steppingScope&) = delete;
    steppingScope& operator=(const steppingScope&) = delete;
};

void deleteEach(const std::set<runnable*>& rs) {
    for (runnable* r : rs) {
        delete r;
    }
}

// Asks for the first bytes of the runnable stepped next while this one steps: with thousands of
// listeners a thread's runnables are not in the cache, and a step (a send) takes long enough
// for the next one's fields to arrive meanwhile instead of on first touch. A prefetch past the
// end of a smaller object reads nothing it could harm.
void prefetchRunnable(const runnable* r) {
    constexpr size_t bytes = 1024; // a listener object, base classes included
    constexpr size_t line = 64;
    const char* const at = reinterpret_cast<const char*>(r);
    for (size_t offset = 0; offset < bytes; offset += line) {
        __builtin_prefetch(at + offset);
    }
}

} // namespace

threadedRunner::threadedRunner() {
    createWaitSet();
    registry_t& reg = registry();
    stackLock guard(reg.allRunnersLock);
    reg.allRunners.insert(this);
    number = reg.nextThreadNumber++;
}

threadedRunner::~threadedRunner() {
    if (running()) {
        try {
            stop(true);
        } catch (...) {
            // The lock failed: join anyway, the loop ends on its own error.
        }
        join();
    }
    deleteAllRunnables();
    closeWaitSet();
    registry_t& reg = registry();
    try {
        stackLock guard(reg.allRunnersLock);
        reg.allRunners.erase(this);
    } catch (...) {
        reg.allRunners.erase(this);
    }
}

unsigned threadedRunner::load() const {
    stackLock guard(lock);
    const size_t owned = active.size() + pendingAdds.size();
    return owned > pendingRemovals.size() ? static_cast<unsigned>(owned - pendingRemovals.size())
                                          : 0;
}

bool threadedRunner::addRunnable(runnable* r) {
    if (!r) {
        return false;
    }
    stackLock guard(lock);
    if (stopping) {
        return false;
    }
    pendingAdds.insert(r);
    wakeSignal.set();
    if (debugOn()) {
        logDebug("[THREADRUNNER] Adding " + r->name() + " to thread " + stringUtil::tos(number));
    }
    return true;
}

bool threadedRunner::addRunnables(const std::set<runnable*>& rs) {
    stackLock guard(lock);
    if (stopping) {
        return false;
    }
    for (runnable* r : rs) {
        if (!r) {
            continue;
        }
        pendingAdds.insert(r);
        if (debugOn()) {
            logDebug("[THREADRUNNER] Adding " + r->name() + " to thread " +
                     stringUtil::tos(number));
        }
    }
    wakeSignal.set();
    return true;
}

bool threadedRunner::removeRunnable(runnable* r) {
    if (!r) {
        return false;
    }
    stackLock guard(lock);
    if (active.count(r) == 0) {
        return false;
    }
    pendingRemovals.insert(r);
    wakeSignal.set();
    if (debugOn()) {
        logDebug("[THREADRUNNER] Removing " + r->name() + " from thread " +
                 stringUtil::tos(number));
    }
    return true;
}

void threadedRunner::stop(bool value) {
    stackLock guard(lock);
    stopping = value;
    wakeSignal.set();
}

bool threadedRunner::scheduleRunnable(runnable* r) {
    registry_t& reg = registry();
    stackLock guard(reg.allRunnersLock);
    const bool debug = debugOn();
    threadedRunner* best = nullptr;
    unsigned bestLoad = 0;
    for (threadedRunner* runner : reg.allRunners) {
        const unsigned l = runner->load();
        if (debug) {
            logDebug("[THREADRUNNER] thread " + stringUtil::tos(runner->number) +
                     " amt=" + stringUtil::tos(l));
        }
        if (!best || l < bestLoad) {
            best = runner;
            bestLoad = l;
        }
    }
    if (best && best->addRunnable(r)) {
        return true;
    }
    if (debug) {
        logDebug("[THREADRUNNER] schedule failure, trying any thread");
    }
    for (threadedRunner* runner : reg.allRunners) {
        if (runner->addRunnable(r)) {
            return true;
        }
    }
    return false;
}

void threadedRunner::removeRunnableFromAnyThread(runnable* r) {
    registry_t& reg = registry();
    stackLock guard(reg.allRunnersLock);
    for (threadedRunner* runner : reg.allRunners) {
        if (runner->removeRunnable(r)) {
            return;
        }
    }
}

void threadedRunner::wakeUpEntries(wakeUpEntry* const* entries, size_t count) {
    stackLock guard(lock);
    for (size_t i = 0; i < count; ++i) {
        woken.push_back(static_cast<runnable*>(entries[i]->ownerObject()));
    }
    wakeSignal.set();
}

void threadedRunner::deleteAllRunnables() {
    std::set<runnable*> pending;
    std::set<runnable*> owned;
    {
        stackLock guard(lock);
        pending.swap(pendingAdds);
        owned.swap(active);
        pendingRemovals.clear();
        woken.clear();
    }
    joins.clear();
    for (runnable* r : owned) {
        forgetRunnable(r);
    }
    ready.clear();
    deleteEach(pending);
    deleteEach(owned);
}

void threadedRunner::markReady(runnable* r) {
    if (!r->runnerState.ready) {
        r->runnerState.ready = true;
        ready.push_back(r);
    }
}

void threadedRunner::wakeEveryRunnableForTesting() {
    stackLock guard(lock);
    wakeEveryRunnable = true;
    wakeSignal.set();
}

void threadedRunner::takeWokenRunnables() {
    bool everyRunnable = false;
    {
        stackLock guard(lock);
        wokenNow.swap(woken);
        everyRunnable = wakeEveryRunnable;
        wakeEveryRunnable = false;
        if (everyRunnable) {
            wokenNow.insert(wokenNow.end(), active.begin(), active.end());
        }
    }
    for (runnable* r : wokenNow) {
        markReady(r);
    }
    wokenNow.clear();
}

bool threadedRunner::stepRunnable(runnable* r) {
    // Taken before the step looks at anything: a wake-up from now on steps it again.
    r->wakeEntry.takePending();
    runnable::timeSliceResult result;
    try {
        do {
            result = r->timeSliceOnOwnerThread();
        } while (result.runAgain && !result.done);
    } catch (const std::exception& e) {
        // Nearly always a peer's doing (a reset, a time-out, a bad request): limited, so that a
        // flood of them cannot fill the disk, and cut, since the text may quote the peer.
        logErrorLimited(peerText::forLog(e.what()));
        forgetRunnable(r);
        return true;
    }
    if (result.done) {
        forgetRunnable(r);
        return true;
    }
    watchSockets(r, result);
    if (timeoutIsSet(result.timeout)) {
        setTimer(r, result.timeout, clock::now());
    } else {
        timers.clear(r);
    }
    return false;
}

bool threadedRunner::applyPending(std::set<runnable*>& finished) {
    std::set<runnable*> added;
    bool stopNow = false;
    {
        stackLock guard(lock);
        // From here on only this thread steps them, and wake-ups come here.
        for (runnable* r : pendingAdds) {
            r->adoptOnThisThread();
            r->wakeEntry.setSink(this);
        }
        active.insert(pendingAdds.begin(), pendingAdds.end());
        added.swap(pendingAdds);
        for (runnable* r : pendingRemovals) {
            active.erase(r);
        }
        finished.swap(pendingRemovals);
        stopNow = stopping;
        wakeSignal.clear();
    }
    for (runnable* r : added) {
        markReady(r); // a new runnable is stepped in the next pass
    }
    return stopNow;
}

void threadedRunner::deleteFinished(const std::set<runnable*>& finished) {
    if (finished.empty()) {
        return;
    }
    for (runnable* r : finished) {
        forgetRunnable(r);
    }
    ready.erase(std::remove_if(ready.begin(), ready.end(),
                               [&finished](runnable* r) { return finished.count(r) != 0; }),
                ready.end());
    deleteEach(finished);
    // A wake-up may have come until the destructor left the stream's wait lists.
    stackLock guard(lock);
    woken.erase(std::remove_if(woken.begin(), woken.end(),
                               [&finished](runnable* r) { return finished.count(r) != 0; }),
                woken.end());
}

uint64_t threadedRunner::passOnThisThread() {
    return passNumber;
}

bool threadedRunner::joinAtPassEnd(wakeUpJoinable& list, wakeUpEntry& entry, uint32_t seen,
                                   uint32_t wakeCount) {
    threadedRunner* const runner = steppingRunner;
    if (!runner) {
        return false;
    }
    runner->joins.push_back(wakeUpJoin_t{&list, &entry, seen, wakeCount, true});
    return true;
}

void threadedRunner::joinCollected() {
    if (joins.empty()) {
        return;
    }
    // Each list's joins side by side; in steady state the vector keeps its memory.
    std::sort(joins.begin(), joins.end(), [](const wakeUpJoin_t& a, const wakeUpJoin_t& b) {
        return std::less<wakeUpJoinable*>()(a.list, b.list);
    });
    for (size_t from = 0; from < joins.size();) {
        size_t to = from + 1;
        while (to < joins.size() && joins[to].list == joins[from].list) {
            ++to;
        }
        joins[from].list->joinAll(joins.data() + from, to - from);
        from = to;
    }
    for (const wakeUpJoin_t& j : joins) {
        if (!j.waits) {
            markReady(static_cast<runnable*>(j.entry->ownerObject()));
        }
    }
    joins.clear();
}

bool threadedRunner::runPass() {
    ++passNumber;
    int cap = -1;
    {
        stackLock guard(lock);
        cap = timeoutCap;
    }

    takeWokenRunnables();
    timers.expire(clock::now(), [this](runnable* r) { markReady(r); });
    // Runnables made due while stepping (a wait a descriptor cannot express) go to the next
    // pass.
    const size_t due = ready.size();
    {
        steppingScope stepping(this);
        for (size_t i = 0; i < due; ++i) {
            if (i + 1 < due) {
                prefetchRunnable(ready[i + 1]);
            }
            runnable* r = ready[i];
            r->runnerState.ready = false;
            if (stepRunnable(r)) {
                removeRunnable(r);
            }
        }
    }
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(due));
    // Before the wait: a runnable whose join finds data is stepped again without waiting.
    joinCollected();

    waitForWork(cap);

    std::set<runnable*> finishedRunnables;
    const bool stopNow = applyPending(finishedRunnables);
    deleteFinished(finishedRunnables);
    return stopNow;
}

int threadedRunner::operator()() {
    bool failed = false;
    try {
        bool stopNow = false;
        {
            stackLock guard(lock);
            stopNow = stopping;
        }
        while (!stopNow) {
            stopNow = runPass();
        }
    } catch (const std::exception& e) {
        logError(uniString::utf8("[THREADRUNNER] ") + e.what());
        failed = true;
    } catch (...) {
        logError("[THREADRUNNER] Unknown exception");
        failed = true;
    }
    if (failed) {
        // Refuse further hand-overs: nothing would step them.
        try {
            stackLock guard(lock);
            stopping = true;
        } catch (...) {
            // The lock itself failed; the runner can do nothing more.
        }
    }
    deleteAllRunnables();
    return failed ? 1 : 0;
}
