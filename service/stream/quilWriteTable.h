// quilWriteTable: the recent writes of a stream's raw audio (kx1) ring as the Quillon listeners
// frame them: for each write the ring positions it covers, the message type its messages carry
// and the largest payload one message takes (a raw write is cut from its start into messages of
// at most that many bytes; a Quillon frame written whole is one message of its own length).
//
// The stream's one feeder records each write before its bytes are published, so a reader that
// sees bytes also finds their write. Readers on any network thread read without a lock: a
// record is one atomic word (its end, type and cap; its start is the end of the record before
// it, the writes being back to back), and a reader checks after reading that the writer had not
// begun to reuse the slots it read. The table holds a fixed number of the newest records; a
// reader whose write has left it counts as lapped.
//
//   index:   count - capacity + 2 ...  i  ...  count - 1   | count (being written)
//   record i (slots i - 1 and i) is read safely while count - (i - 1) < capacity, tested
//   after the read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

struct quilWrite_t {
    uint32_t start = 0; // the first ring position of the write
    uint32_t end = 0;   // the position after its last byte (modulo 2^32)
    uint16_t type = 0;  // the messages' type
    uint16_t cap = 0;   // the largest payload of one of its messages; 0: it gives no message
};

class quilWriteTable {
public:
    // Records for a ring of that size: one for each 256 bytes, at least 64 (8 bytes each).
    static uint32_t capacityFor(uint32_t ringSize);

    quilWriteTable() = default;
    quilWriteTable(quilWriteTable const&) = delete;
    quilWriteTable& operator=(quilWriteTable const&) = delete;

    // Set-up, before any reader sees the table: room for capacity records (a power of two,
    // at least 2). The storage is not touched until records are written.
    void allocate(uint32_t capacity);
    uint32_t capacity() const { return m_mask + 1; }

    // The writer: publishes the record as the newest one; it begins where the one before ended
    // (the first one anywhere).
    void record(quilWrite_t const& write);

    // Records ever written.
    uint64_t count() const { return m_count.load(); }
    // Record index, when it was written and is still held.
    bool read(uint64_t index, quilWrite_t& out) const;
    // The oldest held record that ends after p (the one holding p, or the first after it when p
    // lies before every held record), with its index; false when there is none or the writer
    // overtook the search.
    bool findFrom(uint32_t p, uint64_t& index, quilWrite_t& out) const;

private:
    // cap << 48 | type << 32 | end
    std::unique_ptr<std::atomic<uint64_t>[]> m_slots;
    uint32_t m_mask = 0;
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint32_t> m_firstStart{0}; // where record 0 begins
};
