// The Quillon write table of a kx1 ring: the feeder's record and the readers' lock-free reads.
// Pure; every access to a slot is atomic, so a reader never reads a torn record, and the count
// test after a read tells whether the slot was being reused.
#include "service/stream/quilWriteTable.h"

#include <algorithm>

namespace {

constexpr uint32_t bytesPerRecord = 256;
constexpr uint32_t fewestRecords = 64;

// Whether a lies after b within half the position space.
bool positionAfter(uint32_t a, uint32_t b) {
    return a != b && static_cast<int32_t>(a - b) > 0;
}

} // namespace

uint32_t quilWriteTable::capacityFor(uint32_t ringSize) {
    return std::max(fewestRecords, ringSize / bytesPerRecord);
}

void quilWriteTable::allocate(uint32_t capacity) {
    // No value-initialisation: untouched records cost no memory until the writer reaches them.
    m_slots.reset(new std::atomic<uint64_t>[capacity]);
    m_mask = capacity - 1;
    m_count = 0;
}

void quilWriteTable::record(quilWrite_t const& write) {
    uint64_t const index = m_count.load(std::memory_order_relaxed);
    if (index == 0) {
        m_firstStart.store(write.start);
    }
    m_slots[index & m_mask].store(static_cast<uint64_t>(write.cap) << 48 |
                                  static_cast<uint64_t>(write.type) << 32 | write.end);
    m_count.store(index + 1);
}

bool quilWriteTable::read(uint64_t index, quilWrite_t& out) const {
    if (!m_slots || index >= m_count.load()) {
        return false;
    }
    uint64_t const word = m_slots[index & m_mask].load();
    uint32_t const start = index == 0 ? m_firstStart.load()
                                      : static_cast<uint32_t>(m_slots[(index - 1) & m_mask].load());
    // The writer reuses the slot of index - 1 only once it writes index - 1 + capacity.
    if (m_count.load() - (index == 0 ? 0 : index - 1) > m_mask) {
        return false;
    }
    out.start = start;
    out.end = static_cast<uint32_t>(word);
    out.type = static_cast<uint16_t>(word >> 32);
    out.cap = static_cast<uint16_t>(word >> 48);
    return true;
}

// A binary search over the held records: their ends grow with the index.
bool quilWriteTable::findFrom(uint32_t p, uint64_t& index, quilWrite_t& out) const {
    uint64_t const count = m_count.load();
    // The oldest record whose start is still held.
    uint64_t lo = count <= m_mask ? 0 : count - m_mask + 1;
    uint64_t hi = count;
    quilWrite_t probe;
    while (lo < hi) {
        uint64_t const mid = lo + (hi - lo) / 2;
        if (!read(mid, probe)) {
            return false;
        }
        if (positionAfter(probe.end, p)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo == count || !read(lo, out)) {
        return false;
    }
    index = lo;
    return true;
}
