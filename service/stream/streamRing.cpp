// Ring buffer position arithmetic and storage copies; pure functions, any thread.
#include "service/stream/streamRing.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uintptr_t wordAlignMask = sizeof(uint64_t) - 1;

bool wordAligned(void const* p) {
    return (reinterpret_cast<uintptr_t>(p) & wordAlignMask) == 0;
}

} // namespace

uint32_t ringSizeFor(uint64_t requested) {
    uint32_t n = 2;
    // A request of 100000 gives 131072. Without the second test, a request above 2^31 would double
    // n to 0 and never end.
    while (n < requested && n < ringMaxSize) {
        n *= 2;
    }
    return n;
}

uint32_t ringWriteChunk(uint32_t size) {
    // A ring of 65536 bytes gives 16384 and one of 32768 gives 8192; the lower bound of 1 keeps a
    // ring of 2 bytes writable.
    return std::max<uint32_t>(1, std::min<uint32_t>(ringMaxWriteChunk, size / 4));
}

uint32_t ringLapLimit(uint32_t size) {
    // For size 0 the subtraction would wrap to 4294967295, and no reader would count as lapped.
    return size == 0 ? 0 : size - ringWriteChunk(size);
}

// Nothing here wraps at the ring's end, so the caller splits a copy that crosses it.
void ringCopyIn(unsigned char* ringBytes, unsigned char const* from, size_t n) {
    // The ring side is the one aligned, since the word-wide atomic access needs it; memcpy copes
    // with any alignment on the other side.
    while (n != 0 && !wordAligned(ringBytes)) {
        __atomic_store_n(ringBytes++, *from++, __ATOMIC_RELAXED);
        --n;
    }
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, from, sizeof word);
        __atomic_store_n(reinterpret_cast<uint64_t*>(ringBytes), word, __ATOMIC_RELAXED);
        ringBytes += sizeof word;
        from += sizeof word;
    }
    while (n != 0) {
        __atomic_store_n(ringBytes++, *from++, __ATOMIC_RELAXED);
        --n;
    }
}

void ringCopyOut(unsigned char* to, unsigned char const* ringBytes, size_t n) {
    while (n != 0 && !wordAligned(ringBytes)) {
        *to++ = __atomic_load_n(ringBytes++, __ATOMIC_RELAXED);
        --n;
    }
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t)) {
        uint64_t const word =
            __atomic_load_n(reinterpret_cast<uint64_t const*>(ringBytes), __ATOMIC_RELAXED);
        std::memcpy(to, &word, sizeof word);
        ringBytes += sizeof word;
        to += sizeof word;
    }
    while (n != 0) {
        *to++ = __atomic_load_n(ringBytes++, __ATOMIC_RELAXED);
        --n;
    }
}

void recordStartPosition(std::deque<uint32_t>& starts, uint32_t p, uint32_t size) {
    starts.push_back(p);
    // The entry just added lies 0 behind p, so the loop ends before the deque is empty.
    while (ringAvailable(p, starts.front()) > size) {
        starts.pop_front();
    }
}

uint32_t chooseStartPosition(std::deque<uint32_t> const& starts, uint32_t size) {
    uint64_t const n = starts.size();
    if (n == 0) {
        return 0;
    }
    uint32_t const newest = starts.back();
    uint32_t const span = ringAvailable(newest, starts.front());
    if (span == 0) {
        return newest;
    }
    uint64_t const quarter = size / 4;
    // Assumes evenly spaced entries: with size 65536 and 9 entries spanning 40960, k is 10 * 16384
    // / 40960 = 4, the entry three steps (15360 bytes) behind the newest.
    uint64_t const k = std::min<uint64_t>(n, (n + 1) * quarter / span);
    // Two entries spanning 65536 give k = 0, which would index past the end.
    if (k == 0) {
        return newest;
    }
    return starts[n - k];
}

uint32_t safeStartPosition(uint32_t chosen, uint32_t pos, uint32_t size) {
    if (ringAvailable(pos, chosen) > ringLapLimit(size)) {
        return pos;
    }
    return chosen;
}

uint32_t keptStartPosition(std::deque<uint32_t> const& starts, uint32_t chosen, uint32_t pos,
                           uint32_t keep) {
    uint32_t const kept = ringAvailable(pos, keep);
    if (ringAvailable(pos, chosen) <= kept) {
        return chosen;
    }
    // Entries run oldest first, so the first match leaves the reader the longest backlog still
    // kept.
    auto const first = std::find_if(starts.begin(), starts.end(), [&](uint32_t entry) {
        return ringAvailable(pos, entry) <= kept;
    });
    return first == starts.end() ? pos : *first;
}

uint32_t ringHeldLag(streamRingBuffer const& snapshot) {
    return std::min(ringLapLimit(snapshot.size), snapshot.held);
}

ringReadSpan ringReadable(streamRingBuffer const& snapshot, uint32_t r) {
    ringReadSpan span;
    uint32_t const available = ringAvailable(snapshot.pos, r);
    // A position ahead of pos wraps to a huge distance and so counts as lapped too.
    if (available > ringHeldLag(snapshot)) {
        span.lapped = true;
        return span;
    }
    uint32_t const offset = r & snapshot.mask;
    span.data = snapshot.data + offset;
    // The span stops at the end of the storage: offset 65000 in a ring of 65536 with 1000
    // available gives 536 bytes, and the next call continues at offset 0.
    span.length = std::min(available, snapshot.size - offset);
    return span;
}

bool ringStillHolds(streamRingBuffer const& later, uint32_t r) {
    // Take the later snapshot after the copy. With a limit of 49152, a reader that lagged 49000
    // fails once pos has moved 153 further.
    return ringAvailable(later.pos, r) <= ringHeldLag(later);
}
