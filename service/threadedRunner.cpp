// The network threads' loop, hand-over and load balancing. The loop runs on its own runner's
// thread; addRunnable, removeRunnable, stop and scheduleRunnable come from any thread.
// Hot path: the pass below must not allocate in steady state, log above debug (a runnable's
// failure aside) or hold a lock while it steps the runnables or waits.
//
// Lock order: allRunnersLock before a runner's lock. The loop takes only its own lock, and
// deletes finished runnables after releasing it, so a destructor may hand work to any runner.
#include "service/threadedRunner.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"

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

void deleteEach(const std::set<runnable*>& rs) {
    for (runnable* r : rs) {
        delete r;
    }
}

} // namespace

threadedRunner::threadedRunner() {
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

void threadedRunner::deleteAllRunnables() {
    std::set<runnable*> pending;
    std::set<runnable*> owned;
    {
        stackLock guard(lock);
        pending.swap(pendingAdds);
        owned.swap(active);
        pendingRemovals.clear();
    }
    activeList.clear();
    deleteEach(pending);
    deleteEach(owned);
}

bool threadedRunner::stepRunnable(runnable* r, timeval& passTimeout) {
    runnable::timeSliceResult result;
    try {
        do {
            result = r->timeSliceOnOwnerThread();
        } while (result.runAgain && !result.done);
    } catch (const std::exception& e) {
        // Nearly always a peer's doing (a reset, a time-out, a bad request): limited, so that a
        // flood of them cannot fill the disk.
        logErrorLimited(e.what());
        return true;
    }
    if (result.done) {
        return true;
    }
    for (int s : result.readSet) {
        waitList.watchRead(s);
    }
    for (int s : result.writeSet) {
        waitList.watchWrite(s);
    }
    passTimeout = shorterTimeout(passTimeout, result.timeout);
    return false;
}

bool threadedRunner::applyPending(std::set<runnable*>& finished) {
    bool changed = false;
    bool stopNow = false;
    {
        stackLock guard(lock);
        changed = !pendingAdds.empty() || !pendingRemovals.empty();
        // From here on only this thread steps them.
        for (runnable* r : pendingAdds) {
            r->adoptOnThisThread();
        }
        active.insert(pendingAdds.begin(), pendingAdds.end());
        pendingAdds.clear();
        for (runnable* r : pendingRemovals) {
            active.erase(r);
        }
        finished.swap(pendingRemovals);
        stopNow = stopping;
        wakeSignal.clear();
    }
    // Only this thread changes active, so the copy needs no lock.
    if (changed) {
        activeList.assign(active.begin(), active.end());
    }
    return stopNow;
}

bool threadedRunner::runPass() {
    int cap = -1;
    {
        stackLock guard(lock);
        cap = timeoutCap;
    }

    // activeList changes only in applyPending, on this thread, after the wait.
    waitList.clear();
    timeval passTimeout = {0, 0};
    for (runnable* r : activeList) {
        if (stepRunnable(r, passTimeout)) {
            removeRunnable(r);
        }
    }

    if (cap != -1 && (!timeoutIsSet(passTimeout) || cap <= passTimeout.tv_sec)) {
        passTimeout = {cap, 0};
    }
    waitList.watchRead(wakeSignal.test());
    waitList.wait(timeoutIsSet(passTimeout) ? &passTimeout : nullptr);

    std::set<runnable*> finishedRunnables;
    const bool stopNow = applyPending(finishedRunnables);
    deleteEach(finishedRunnables);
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
