// runnerTimers: the time-outs of one network thread's runnables. Deadlines lie on whole grains of
// the steady clock; those within the next wheelSpan sit in a wheel of one list per grain, the
// rest in a heap. Many runnables end on the same grain (every gathering listener of a thread
// ends on the next gather moment), and the wheel gives each of them a place touching at most the
// one set before it: setting a time-out links the runnable at the tail of its grain's list,
// ending a grain takes its whole list in order. So listeners that gather are stepped in the same
// order at every moment, each about one period after its last step: a listener stepped early in
// one pass and late in the next would see a gap of the period plus the pass, across the 200 ms
// at which the peer's acknowledgements and the sender's idle restart cost more. Only a time-out
// cleared before it ends touches its two neighbours; the heap holds the rare long waits.
//
// Runs on the owning network thread only, like the runnables' runnerState it keeps its links in.
// Allocates nothing once the heap has grown.
#pragma once

#include "service/runner/runnable.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

class runnerTimers {
public:
    typedef std::chrono::steady_clock clock;

    static constexpr clock::duration grain = std::chrono::milliseconds(10);
    static constexpr size_t wheelSlots = 4096;
    // Deadlines up to this far beyond the last grain ended sit in the wheel: the listeners'
    // send limits (30 s by default) fit.
    static constexpr clock::duration wheelSpan = grain * wheelSlots;

    // origin: a whole grain of the steady clock, from which grains are counted.
    explicit runnerTimers(clock::time_point origin);
    runnerTimers(const runnerTimers&) = delete;
    runnerTimers& operator=(const runnerTimers&) = delete;

    clock::time_point origin() const { return from; }
    // The first grain at or after t, never earlier.
    clock::time_point grainAtOrAfter(clock::time_point t) const;

    // r's time-out ends at deadline (a whole grain, rounded up when not); an earlier one of r's
    // is replaced. A deadline on a grain already ended is moved to the next one.
    void set(runnable* r, clock::time_point deadline);
    void clear(runnable* r);
    bool empty() const { return count == 0; }
    // The earliest deadline held; only when not empty.
    clock::time_point earliest() const;

    // Takes every time-out that ended at or before now and calls ended(r) for each (r's
    // time-out is cleared first).
    template <typename F> void expire(clock::time_point now, F ended);

private:
    typedef runnable::runnerState_t state_t;

    static state_t& stateOf(runnable* r) { return r->runnerState; }
    int64_t grainOf(clock::time_point t) const { return (t - from) / grain; }
    size_t slotOf(int64_t g) const { return static_cast<size_t>(g) % wheelSlots; }

    void link(runnable* r, int64_t g);
    void unlink(runnable* r);
    // The first grain after `ended` whose slot holds a list; 0 when none does.
    int64_t nextHeldGrain() const;
    void markSlot(size_t slot, bool isHeld);

    void heapPush(runnable* r);
    void heapRemove(runnable* r);
    void heapSiftUp(size_t at);
    void heapSiftDown(size_t at);
    void heapSwap(size_t a, size_t b);

    clock::time_point from;
    int64_t ended = 0;            // every grain up to this one has ended
    size_t count = 0;             // time-outs held, in the wheel and the heap
    std::vector<runnable*> heads; // of each grain's list, first set first
    std::vector<runnable*> tails;
    std::array<uint64_t, wheelSlots / 64> held{}; // one bit a slot: its list is not empty
    std::vector<runnable*> heap;                  // by deadline, heap[0] ends first
};

template <typename F> void runnerTimers::expire(clock::time_point now, F ended_) {
    const int64_t nowGrain = grainOf(now);
    while (ended < nowGrain) {
        const int64_t g = nextHeldGrain();
        if (g == 0 || g > nowGrain) {
            break;
        }
        const size_t slot = slotOf(g);
        runnable* r = heads[slot];
        heads[slot] = tails[slot] = nullptr;
        markSlot(slot, false);
        while (r) {
            state_t& s = stateOf(r);
            runnable* next = s.wheelNext;
            s.wheelNext = s.wheelPrev = nullptr;
            s.timerPlace = state_t::noTimer;
            --count;
            ended_(r);
            r = next;
        }
        ended = g;
    }
    if (ended < nowGrain) {
        ended = nowGrain;
    }
    while (!heap.empty() && stateOf(heap.front()).deadline <= now) {
        runnable* r = heap.front();
        heapRemove(r);
        ended_(r);
    }
}
