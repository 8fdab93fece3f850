// streamQuilForm: what a stream keeps so that its Quillon 2.0 and 2.1 listeners can frame their
// messages from the one raw-audio (kx1) ring: the table of the ring's recent writes (where each
// write's messages lie, and their type), the in-band messages laid in between two writes
// (metadata messages just before the audio write that followed them, pass-through frames in their
// order), the metadata messages still waiting for the next write, and the 0x3901 and 0x3902
// metadata in force, each positioned in kx1 ring positions.
//
//   kx1 ring:    ...| write w (cut into messages) | write w+1 |...
//   in-band:           ^ items at the position where w+1 begins, sent before its first message
//
// Threads: the stream's one feeder records writes and lays messages in; metadata arrives from the
// feeder's or the administration's thread; listeners on any network thread read. The write table
// takes no lock; the in-band queue and the metadata each have their own lock, held only around
// their members (never together, never with a ring's lock). A listener takes the in-band lock
// only for an item it has not seen yet.
#pragma once

#include "foundation/threading.h"
#include "service/stream/quilWriteTable.h"
#include "service/stream/streamMetadataQueue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class streamQuilForm {
public:
    // The listener flavours an in-band item is for.
    enum forms_t : uint8_t { form20 = 1, form21 = 2, bothForms = 3 };
    typedef std::shared_ptr<const std::vector<unsigned char>> itemBytes_t;
    struct inBandItem_t {
        uint32_t position = 0; // the kx1 position it goes out at, before the write there
        uint8_t forms = 0;
        itemBytes_t bytes; // whole messages
    };
    // The in-band items kept at most, and their bytes at most (besides the ring's window): far
    // more than real sources send while a ring plays.
    static constexpr size_t maxInBandItems = 1024;
    static constexpr size_t maxInBandBytes = size_t(1) << 20;

    streamQuilForm() = default;
    streamQuilForm(streamQuilForm const&) = delete;
    streamQuilForm& operator=(streamQuilForm const&) = delete;

    // Set-up, before the stream is reachable: the table for a kx1 ring of that size.
    void setUp(uint32_t ringSize);
    uint32_t ringSize() const { return m_ringSize; }

    // --- the writer (the feeder's thread) ---

    // Before the write's bytes go into the ring.
    void recordWrite(quilWrite_t const& write) { m_writes.record(write); }
    // Whole messages for the listeners of forms, at kx1 position p.
    void addInBand(uint32_t p, uint8_t forms, std::vector<unsigned char> bytes);
    // The metadata messages still waiting become in-band items at p; true when there were any.
    bool layInPendingMetadata(uint32_t p);

    // --- metadata (any thread) ---

    // The form's metadata messages are in force from kx1 position p on and wait for the next
    // write; returns how many older titles the bounds dropped. Empty messages change nothing.
    size_t addMetadata(uint8_t form, uint32_t p, std::vector<unsigned char> messages);
    std::vector<unsigned char> metadataAt(uint8_t form, uint32_t position) const;
    bool metadataIs(uint8_t form, uint32_t position, std::vector<unsigned char> const& value) const;
    // Forgets the entries and the waiting messages.
    void clearMetadata();
    // The writer, after a feeder call: the entries follow the write position into the window,
    // and in-band items the ring no longer holds are dropped.
    void refreshMetadataWindow(uint32_t pos);

    // --- readers (any thread) ---

    quilWriteTable const& writes() const { return m_writes; }
    // In-band items ever added.
    uint64_t inBandCount() const { return m_inBandCount.load(); }
    // Item seq, when added and still kept; an item dropped by the bounds moves seq to the oldest
    // one kept. False when seq is not added yet.
    bool inBandItem(uint64_t& seq, inBandItem_t& out) const;
    // The first item from seq on that lies after p (at or after p when atToo); inBandCount()
    // when there is none.
    uint64_t firstInBandAfter(uint64_t seq, uint32_t p, bool atToo) const;

private:
    struct metadataForm_t {
        positionedMetadata<std::vector<unsigned char>> queue;
        std::vector<unsigned char> pending;
        uint32_t refreshMark = 0;
    };
    metadataForm_t& metadataOf(uint8_t form) { return form == form20 ? m_meta20 : m_meta21; }
    metadataForm_t const& metadataOf(uint8_t form) const {
        return form == form20 ? m_meta20 : m_meta21;
    }

    uint32_t m_ringSize = 0;
    quilWriteTable m_writes;

    mutable ZELT_namespace::mutex m_inBandLock;
    std::deque<inBandItem_t> m_inBand; // item m_inBandFirst first
    uint64_t m_inBandFirst = 0;
    size_t m_inBandBytes = 0;
    std::atomic<uint64_t> m_inBandCount{0};

    mutable ZELT_namespace::mutex m_metadataLock;
    metadataForm_t m_meta20;
    metadataForm_t m_meta21;
    uint32_t m_refreshMark = 0; // the writer's
};
