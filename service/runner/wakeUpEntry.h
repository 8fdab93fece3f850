// wakeUpEntry: one sleeper that other threads may wake, without a descriptor of its own: a
// runnable waiting for its stream's next write, or a test's reader thread. Waking marks the
// entry pending and hands it to its sink (wakeUpSink), the thing that steps or wakes its owner:
// the network thread that owns the runnable. An entry already pending is not handed over
// again, so a burst of wake-ups costs the sink one hand-over.
//
// Threads: any thread wakes an entry; its owner takes the pending mark (before it looks at
// what it waits for, so a wake-up landing after that look is never lost). The waking side
// makes sure the entry still exists (the stream's wait lock does so for listeners, whose
// destructors leave every wait list under that lock).
#pragma once

#include <atomic>
#include <cstddef>

class wakeUpEntry;

// Where woken entries go. Implemented by the network threads (and by tests).
class wakeUpSink {
public:
    virtual ~wakeUpSink() = default;
    // Any thread, possibly under the waking side's lock: each entry has just turned pending.
    // The sink takes only locks of its own.
    virtual void wakeUpEntries(wakeUpEntry* const* entries, size_t count) = 0;
};

class wakeUpList;

class wakeUpEntry {
public:
    // owner: what the sink steps (a network thread's runnable); the entry only carries it.
    explicit wakeUpEntry(void* owner_) : owner(owner_) {}
    wakeUpEntry(const wakeUpEntry&) = delete;
    wakeUpEntry& operator=(const wakeUpEntry&) = delete;

    void* ownerObject() const { return owner; }
    // The sink is set by whoever steps the owner (a network thread when it adopts its
    // runnable); without one a wake-up only marks the entry pending.
    void setSink(wakeUpSink* s) { sink.store(s); }
    wakeUpSink* currentSink() const { return sink.load(); }

    // Any thread: marks the entry pending; true when it was not yet (its sink must be told).
    bool markPending() { return !pendingFlag.exchange(true); }
    // The owner: takes the pending mark; true when one was there.
    bool takePending() { return pendingFlag.exchange(false); }
    bool pending() const { return pendingFlag.load(); }

    // Any thread: marks the entry pending and, when it was not yet, tells its sink.
    void wake() {
        if (markPending()) {
            if (wakeUpSink* s = sink.load()) {
                wakeUpEntry* self = this;
                s->wakeUpEntries(&self, 1);
            }
        }
    }

private:
    friend class wakeUpList;

    void* const owner;
    std::atomic<wakeUpSink*> sink{nullptr};
    std::atomic<bool> pendingFlag{false};
    // The list the entry waits in; guarded by that list's owner's lock. An entry waits in one
    // list at a time.
    wakeUpList* listedIn = nullptr;
};
