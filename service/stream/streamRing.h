// The ring buffer record of a stream and its position arithmetic: copying into and out of the
// storage, the start-position deque, where a new reader begins, and what a reader may send.
// Pure functions over the record; the stream (streamData) holds the locks and calls them.
// The writer is the stream's one feeder thread; readers run on any network thread.
//
//   absolute positions (uint32_t, wrapping modulo 2^32):
//
//      pos - size                r                 pos
//          |<---- still held ----|---- available --->|
//          oldest byte           a reader            next byte the writer fills
//
//   The byte at position p lives at data[p & mask]. A reader whose lag pos - r exceeds
//   size - ringWriteChunk(size) may be reading bytes the writer is overwriting at that
//   moment: it counts as lapped and starts again at a start position. All differences are
//   taken modulo 2^32, so nothing changes when pos wraps.
//
//      keep = pos - held: the writer gives back the pages wholly behind it, which no reader
//      within the lap limit and no new reader needs; a reader found behind it counts as lapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

struct streamRingBuffer {
    unsigned char* data = nullptr; // size bytes, allocated at set-up, never initialised
    uint32_t pos = 0;              // bytes ever written, modulo 2^32
    uint32_t mask = 0;             // size - 1
    uint32_t size = 0;             // a power of two
    uint32_t held = ~0u;           // bytes behind pos still kept (pos - keep); all for none
};

// The largest ring: keeps every distance inside a ring below 2^31, where comparisons modulo
// 2^32 are unambiguous, and stops the doubling before it overflows.
constexpr uint32_t ringMaxSize = 1u << 30;
// The writer copies at most this many bytes before it publishes them by advancing pos.
constexpr uint32_t ringMaxWriteChunk = 16384;

// The smallest power of two at least requested, never below 2 nor above ringMaxSize.
uint32_t ringSizeFor(uint64_t requested);

// The largest single copy the writer makes into a ring of this size.
uint32_t ringWriteChunk(uint32_t size);
// The largest lag at which a reader's bytes are certainly not being overwritten.
uint32_t ringLapLimit(uint32_t size);

// Storage copies. The writer's copy and the readers' copies may touch the same bytes when a
// reader is lapped; both go through relaxed atomic accesses, so such a reader reads stale or
// torn bytes (which ringStillHolds then reports) instead of racing with the writer.
void ringCopyIn(unsigned char* ringBytes, unsigned char const* from, size_t n);
void ringCopyOut(unsigned char* to, unsigned char const* ringBytes, size_t n);

// Appends p to the start deque and trims from the front every entry more than size bytes
// behind p, stopping at the first one within.
void recordStartPosition(std::deque<uint32_t>& starts, uint32_t p, uint32_t size);

// About a quarter of the buffer behind the newest entry, on an entry: 0 for an empty deque,
// the newest entry when the entries span nothing or a quarter covers no entry.
uint32_t chooseStartPosition(std::deque<uint32_t> const& starts, uint32_t size);

// The chosen start, unless a reader there would be lapped at once (a single write larger than
// the ring): then the write position itself, a boundary where the next write begins.
uint32_t safeStartPosition(uint32_t chosen, uint32_t pos, uint32_t size);

// The start position at or after the keep line: the chosen one when it is, else the first
// start entry that is (the start rule can reach far back after uneven writes), else pos.
uint32_t keptStartPosition(std::deque<uint32_t> const& starts, uint32_t chosen, uint32_t pos,
                           uint32_t keep);

// The largest lag at which a reader of the snapshot still has its bytes: within the lap limit
// and not behind the keep line.
uint32_t ringHeldLag(streamRingBuffer const& snapshot);

// A reader this far behind may lose the bytes it sends while it sends them (the writer may
// overwrite or give back their pages): it tests ringStillHolds afterwards.
inline bool ringNearLap(streamRingBuffer const& snapshot, uint32_t r) {
    return snapshot.pos - r > ringHeldLag(snapshot) / 2;
}

// What a reader at r may send from a snapshot of the record.
struct ringReadSpan {
    bool lapped = false;                 // restart at a start position
    unsigned char const* data = nullptr; // contiguous bytes from r
    uint32_t length = 0;                 // 0: nothing to send, register for a wake-up
};
ringReadSpan ringReadable(streamRingBuffer const& snapshot, uint32_t r);

// After a reader took the bytes from r on, a later snapshot tells whether they were certainly
// not overwritten meanwhile.
bool ringStillHolds(streamRingBuffer const& later, uint32_t r);

// Bytes written beyond r, modulo 2^32.
inline uint32_t ringAvailable(uint32_t pos, uint32_t r) {
    return pos - r;
}
