// runnerTimers: the wheel of per-grain lists and the heap of long waits. The owning network
// thread only.
#include "service/runner/runnerTimers.h"

#include <algorithm>

// Keeps one deadline per runnable and answers which comes first. set() picks the place by the
// distance from ended: up to 4096 grains ahead goes into a wheel list, farther into a binary heap,
// and an entry stays where it was put until it ends or is cleared. The links and the heap position
// live in the runnable's own state, so clear() needs no search.
constexpr runnerTimers::clock::duration runnerTimers::grain;
constexpr size_t runnerTimers::wheelSlots;
constexpr runnerTimers::clock::duration runnerTimers::wheelSpan;

runnerTimers::runnerTimers(clock::time_point origin)
    : from(origin), heads(wheelSlots, nullptr), tails(wheelSlots, nullptr) {}

runnerTimers::clock::time_point runnerTimers::grainAtOrAfter(clock::time_point t) const {
    // Adding one tick less than a grain before the truncating division rounds up: 21 ms after from
    // gives 30 ms, while 20 ms stays 20 ms.
    const auto steps = (t - from + grain - clock::duration(1)) / grain;
    return from + steps * grain;
}

void runnerTimers::set(runnable* r, clock::time_point deadline) {
    int64_t g = grainOf(grainAtOrAfter(deadline));
    // A grain that has ended is not looked at again before its slot comes round, so a late
    // deadline moves to the next one.
    g = std::max(g, ended + 1);
    const clock::time_point at = from + g * grain;
    state_t& s = stateOf(r);
    if (s.timerPlace != state_t::noTimer) {
        if (s.deadline == at) {
            return; // already there: a step that asked for the same end again
        }
        // Must come before s.deadline changes: unlink() finds the list's slot from the old
        // deadline.
        clear(r);
    }
    s.deadline = at;
    ++count;
    // Within this range no two grains share a slot, so a list never mixes deadlines.
    if (g - ended <= static_cast<int64_t>(wheelSlots)) {
        link(r, g);
    } else {
        heapPush(r);
    }
}

void runnerTimers::clear(runnable* r) {
    state_t& s = stateOf(r);
    if (s.timerPlace == state_t::inWheel) {
        unlink(r);
    } else if (s.timerPlace == state_t::inHeap) {
        heapRemove(r);
    }
}

runnerTimers::clock::time_point runnerTimers::earliest() const {
    clock::time_point first = clock::time_point::max();
    if (const int64_t g = nextHeldGrain()) {
        first = from + g * grain;
    }
    if (!heap.empty()) {
        // A long wait stays in the heap even once its deadline is within the wheel's reach, so
        // both places are compared.
        first = std::min(first, stateOf(heap.front()).deadline);
    }
    return first;
}

// --- the wheel ---

void runnerTimers::link(runnable* r, int64_t g) {
    const size_t slot = slotOf(g);
    state_t& s = stateOf(r);
    s.timerPlace = state_t::inWheel;
    s.wheelNext = nullptr;
    s.wheelPrev = tails[slot];
    if (s.wheelPrev) {
        stateOf(s.wheelPrev).wheelNext = r;
    } else {
        heads[slot] = r;
        markSlot(slot, true);
    }
    tails[slot] = r;
}

void runnerTimers::unlink(runnable* r) {
    state_t& s = stateOf(r);
    const size_t slot = slotOf(grainOf(s.deadline));
    if (s.wheelPrev) {
        stateOf(s.wheelPrev).wheelNext = s.wheelNext;
    } else {
        heads[slot] = s.wheelNext;
    }
    if (s.wheelNext) {
        stateOf(s.wheelNext).wheelPrev = s.wheelPrev;
    } else {
        tails[slot] = s.wheelPrev;
    }
    // The bit must follow the list: nextHeldGrain() reads only the bits, never heads.
    if (!heads[slot]) {
        markSlot(slot, false);
    }
    s.wheelPrev = s.wheelNext = nullptr;
    s.timerPlace = state_t::noTimer;
    --count;
}

void runnerTimers::markSlot(size_t slot, bool isHeld) {
    const uint64_t bit = uint64_t(1) << (slot % 64);
    if (isHeld) {
        held[slot / 64] |= bit;
    } else {
        held[slot / 64] &= ~bit;
    }
}

int64_t runnerTimers::nextHeldGrain() const {
    // The wheel holds the grains ended + 1 ... ended + wheelSlots, one a slot: look at the
    // slots in that order, a word of them at a time.
    const size_t first = slotOf(ended + 1);
    const size_t words = held.size();
    // One round more than there are words, since the starting word is read twice, in two parts.
    // With ended 99, first is 100: round 0 reads bits 36 to 63 of word 1, the last round its bits
    // 0 to 35.
    for (size_t i = 0; i <= words; ++i) {
        const size_t word = (first / 64 + i) % words;
        uint64_t bits = held[word];
        if (i == 0) {
            bits &= ~uint64_t(0) << (first % 64); // the slots before first come last
        } else if (i == words) {
            bits &= (first % 64) == 0 ? 0 : ~(~uint64_t(0) << (first % 64));
        }
        if (bits != 0) {
            const size_t slot = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
            // Slots before first belong to the next turn of the wheel: with first 100, slot 70 is
            // 4066 ahead, which is grain 4166.
            const size_t ahead = (slot + wheelSlots - first) % wheelSlots;
            return ended + 1 + static_cast<int64_t>(ahead);
        }
    }
    // Cannot be mistaken for a grain, as held grains start at ended + 1.
    return 0;
}

// --- the heap of long waits: heap[0] ends first; each runnable knows its slot ---

void runnerTimers::heapPush(runnable* r) {
    state_t& s = stateOf(r);
    s.timerPlace = state_t::inHeap;
    s.heapSlot = heap.size();
    heap.push_back(r);
    heapSiftUp(s.heapSlot);
}

void runnerTimers::heapRemove(runnable* r) {
    state_t& s = stateOf(r);
    const size_t slot = s.heapSlot;
    heapSwap(slot, heap.size() - 1);
    heap.pop_back();
    s.timerPlace = state_t::noTimer;
    --count;
    // The entry moved in from the end may come from another branch and be earlier than its new
    // parent or later than its children, so both directions are tried; at most one moves it.
    if (slot < heap.size()) {
        heapSiftUp(slot);
        heapSiftDown(slot);
    }
}

void runnerTimers::heapSwap(size_t a, size_t b) {
    std::swap(heap[a], heap[b]);
    stateOf(heap[a]).heapSlot = a;
    stateOf(heap[b]).heapSlot = b;
}

void runnerTimers::heapSiftUp(size_t at) {
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (stateOf(heap[parent]).deadline <= stateOf(heap[at]).deadline) {
            return;
        }
        heapSwap(parent, at);
        at = parent;
    }
}

void runnerTimers::heapSiftDown(size_t at) {
    for (;;) {
        const size_t left = 2 * at + 1;
        if (left >= heap.size()) {
            return;
        }
        size_t first = left;
        if (left + 1 < heap.size() &&
            stateOf(heap[left + 1]).deadline < stateOf(heap[left]).deadline) {
            // The earlier child has to rise, or it would end up below a later one.
            first = left + 1;
        }
        if (stateOf(heap[at]).deadline <= stateOf(heap[first]).deadline) {
            return;
        }
        heapSwap(at, first);
        at = first;
    }
}
