// quilWriteTable: the recent writes of a stream's raw audio (kx1) ring as the Quillon listeners
// frame them: for each write the ring positions it covers, the message type its messages carry
// and the largest payload one message takes (a raw write is cut from its start into messages of
// at most that many bytes; a Quillon frame written whole is one message of its own length).
//
// The stream's one feeder records each write before its bytes are published, so a reader that
// sees bytes also finds their write. Readers on any network thread read without a lock: every
// record is one pair of atomic words, and a reader checks after reading that the writer had not
// begun to reuse the slot. The table holds a fixed number of the newest records; a reader whose
// write has left it counts as lapped.
//
//   index:   count - capacity + 1 ...  i  ...  count - 1   | count (being written)
//   a record i is read safely while count - i < capacity, tested after the read.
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
    // Records for a ring of that size: one for each 256 bytes, at least 64.
    static uint32_t capacityFor(uint32_t ringSize);

    quilWriteTable() = default;
    quilWriteTable(quilWriteTable const&) = delete;
    quilWriteTable& operator=(quilWriteTable const&) = delete;

    // Set-up, before any reader sees the table: room for capacity records (a power of two,
    // at least 2). The storage is not touched until records are written.
    void allocate(uint32_t capacity);
    uint32_t capacity() const { return m_mask + 1; }

    // The writer: publishes the record as the newest one.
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
    struct slot_t {
        std::atomic<uint64_t> span; // start << 32 | end
        std::atomic<uint32_t> form; // type << 16 | cap
    };
    std::unique_ptr<slot_t[]> m_slots;
    uint32_t m_mask = 0;
    std::atomic<uint64_t> m_count{0};
};
