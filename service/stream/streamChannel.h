// streamChannel: the ring of a stream with everything that belongs to it: the ring record and its
// lock, the write position published for readers that take no lock, the start-position deque, the
// positioned metadata queue, bounded, and the wake-up list of the listeners waiting on the ring. A
// stream (streamData) holds one channel; every listener reads and waits on it.
//
// streamChannelBase is the part that does not depend on the kind of metadata: what a listener
// waits on and reads audio from (listenerWakeUp takes it). streamChannel<Metadata> adds the
// metadata queue; kx1Channel_t is the kind a stream has.
//
// Threads: the stream's one feeder writes (write, wakeWaiters, refreshMetadataWindow);
// listeners on any network thread read and join the wake-up list;
// metadata arrives from the feeder's or the administration's thread. The channel lives as long
// as its stream; the storage is set up before the stream is reachable and never changes size.
//
// Pages: the storage is a mapping of its own (ringStorage). As the writer goes it moves a keep line
// forward, the oldest of where a new reader would begin and of the positions its bound readers
// (ringReader) published within the lap limit, and gives back the pages wholly behind it, a batch
// at a time; start and return positions never lie behind the line.
//
// Locks: the ring lock guards pos, the start deque, the newest source's start, the readers' list
// and the keep line's moves, the metadata lock the metadata queue, the wait lock the wake-up list
// and its count of wake-ups. No function holds
// two of them, and none holds one while storage bytes are copied. A wake-up hands the woken entries
// to their network threads under the wait lock (each of those takes only its own lock there). A
// network thread joins all of its listeners that go to sleep on the channel in one pass in one
// hold of the wait lock (joinAll).
#pragma once

#include "foundation/threading.h"
#include "service/runner/wakeUpBatch.h"
#include "service/runner/wakeUpList.h"
#include "service/stream/ringReader.h"
#include "service/stream/ringStorage.h"
#include "service/stream/streamInfo.h"
#include "service/stream/streamMetadataQueue.h"
#include "service/stream/streamRing.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class streamChannelBase : public wakeUpJoinable {
public:
    typedef streamRingBuffer ringBuffer_t;

    streamChannelBase() = default;
    streamChannelBase(streamChannelBase const&) = delete;
    streamChannelBase& operator=(streamChannelBase const&) = delete;

    // --- set-up (the stream's constructor, before anyone else sees the channel) ---

    // Takes the storage, its size a power of two (ringSizeFor); the write position is 0.
    void adoptStorage(ringStorage storage);
    // Moves the write position, as if that many bytes had been written (before the first write);
    // the keep line goes a ring behind it, holding nothing back.
    void seedPositionForTesting(uint32_t pos);

    // --- the writer (the stream's feeder thread) ---

    // Copies the bytes in, each chunk in place before pos (and its published copy) covers it.
    // A recorded write (startEntry) first appends its position to the start deque, so that a new
    // reader may begin there. Each time pos has gone a batch further, the keep line moves and the
    // pages behind it are given back (without the ring lock).
    void write(unsigned char const* data, unsigned long length, bool startEntry);
    // Wakes every listed listener once, one hand-over per network thread, and empties the list.
    void wakeWaiters();
    // The write position as the writer knows it: only the writer changes it, so it needs no lock.
    uint32_t writerPosition() const { return m_ring.pos; }

    // --- a source attaches (the registry, before that source writes and after the last one
    // stopped) ---

    // The attaching source's first write begins at the write position.
    void markSourceStart();

    // --- readers (any thread) ---

    // The ring record with the published write position: data, mask and size never change after
    // set-up, so no lock is needed.
    ringBuffer_t ring() const;
    // The published write position, for a reader's test of whether anything was written beyond
    // its position.
    uint32_t writePosition() const { return m_published.load(); }
    uint32_t size() const { return m_ring.size; }
    // Where a new reader begins: about a quarter of the ring behind the newest recorded write,
    // never behind the keep line.
    uint32_t startPosition() const;
    // The same for a bound reader, which holds that position from the same hold of the lock on.
    uint32_t startPosition(ringReader& reader);
    // Where a listener coming back to the live stream from a file (its intro, or the backup file
    // it played while no source fed the stream) goes on: where it left the live stream (leftAt,
    // none after the intro; a fresh start position when the ring no longer holds it), but never
    // before the first write of the newest source that attached. A listener back from the
    // backup so begins at the returning source's first write and hears nothing twice; only a
    // new listener gets the start burst.
    uint32_t returnPosition(std::optional<uint32_t> leftAt) const;
    // The same for a bound reader, which holds that position from the same hold of the lock on.
    uint32_t returnPosition(ringReader& reader, std::optional<uint32_t> leftAt);
    // The keep line: no byte behind it is needed any more (its pages may be given back).
    uint32_t keepLine() const { return m_keep.load(); }
    // The storage, for tests of what is resident.
    unsigned char const* storageForTesting() const { return m_storage.data(); }
    // The entry joins the wake-up list for data beyond the position: the next write (or the
    // stream's wakeWaiters on a lost source or a kill) wakes it, once. True when it waits; false
    // when such data is already there (the entry is then not left in the list).
    bool scheduleWakeUp(wakeUpEntry& entry, uint32_t position);
    // Leaves the list (a listener's destructor); nothing happens when it is not there.
    void unscheduleWakeUp(wakeUpEntry& entry);
    // The wake-ups of the list so far (wakeWaiters), counted from 0 and wrapping. A listener
    // reads it before it looks at the stream's state and the ring; a join that finds it moved
    // knows that a wake-up passed the listener by before it joined.
    uint32_t wakeCount() const { return m_wakeCount.load(); }
    // A network thread's batch (wakeUpBatch): every entry joins the list in one hold of the
    // wait lock, then each is tested as scheduleWakeUp tests: one with data beyond its seen
    // position, or whose wake count moved, leaves the list again and stops waiting.
    void joinAll(wakeUpJoin_t* joins, size_t count) override;

    // Tests that read back everything a writer put into the storage keep every page: the keep
    // line still moves, no page is given back.
    static void keepPagesForTesting(bool keep);

    // Runs between an entry joining the list and its test for data; null for none.
    static void setRegistrationHookForTesting(void (*hook)(streamChannelBase&));

private:
    friend class ringReader;

    // A reader joins and leaves the list (the ring lock taken).
    void join(ringReader& reader);
    void leave(ringReader& reader);
    // The ring lock is held for these.
    void joinLocked(ringReader& reader);
    void leaveLocked(ringReader& reader);
    uint32_t startLocked() const;
    uint32_t returnLocked(std::optional<uint32_t> leftAt) const;
    uint32_t nextKeepLineLocked() const;
    static void placeLocked(ringReader& reader, uint32_t position);
    // The writer's: moves the keep line and gives back the pages wholly behind it.
    void releaseBehindReaders();

    mutable ZELT_namespace::mutex m_ringLock;
    ringStorage m_storage; // m_ring.data
    ringBuffer_t m_ring;
    std::atomic<uint32_t> m_published{0}; // follows m_ring.pos after each chunk
    std::atomic<uint32_t> m_keep{0};      // moves forward only, under the ring lock
    std::deque<uint32_t> m_starts;
    ringReader* m_readers = nullptr; // the bound readers, a list through the readers
    // The writer's: pos at the last move of the keep line, and where the given-back pages end.
    uint32_t m_keptAt = 0;
    uint32_t m_releasedTo = 0;
    // The newest source's first write, while the ring still holds it (the writer lets go of it
    // a ring later, before the distance could wrap).
    uint32_t m_sourceStart = 0;
    bool m_sourceStartHeld = false;
    ZELT_namespace::mutex m_waitLock;
    wakeUpList m_wakeUps;
    std::atomic<uint32_t> m_wakeCount{0}; // changed under m_waitLock
};

template <typename Metadata> class streamChannel : public streamChannelBase {
public:
    typedef Metadata metadata_t;

    // --- metadata (any thread) ---

    // The value is in force from the current write position on, replacing one that arrived at
    // the same position; entries that the ring no longer needs are dropped, and beyond the
    // queue's bounds (positionedMetadata) the oldest titles. Returns how many of those.
    size_t addMetadata(Metadata value);
    // The newest value at or before the position; the empty value when there is none.
    Metadata metadataAt(uint32_t position) const;
    // Whether the value in force at the position is value, compared without a copy.
    bool metadataIs(uint32_t position, Metadata const& value) const;
    // Forgets the entries.
    void clearMetadata();

    // --- the writer ---

    // After the writes of one feeder call: each time the write position passes a refresh mark,
    // the entries are brought back into the ring's window, so that their distances behind the
    // write position stay far below 2^31 however long no metadata comes.
    void refreshMetadataWindow();

private:
    mutable ZELT_namespace::mutex m_metadataLock;
    positionedMetadata<Metadata> m_metadata;
    uint32_t m_refreshMark = 0; // the writer's
};

// The ring: its metadata are shared entries with their ICY block, built once for every v1
// listener. The Quillon forms of the metadata are the stream's streamQuilForm's.
typedef streamChannel<std::shared_ptr<const streamDataTypes::kx1MetadataEntry>> kx1Channel_t;

extern template class streamChannel<std::shared_ptr<const streamDataTypes::kx1MetadataEntry>>;
