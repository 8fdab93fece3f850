// The ring of a stream: the write primitive and the wake-ups (the feeder's thread), the record
// copies, start positions and joining the wake-up list (any listener's thread), and the
// positioned metadata (the feeder's, the administration's and the listeners' threads). Each lock
// is held only around its own members: a ring lock never while storage bytes are copied, and
// never together with the metadata or the wait lock.
#include "service/stream/streamChannel.h"

#include <algorithm>
#include <utility>

namespace {

std::atomic<void (*)(streamChannelBase&)> registrationHook{nullptr};

// The metadata positions are brought back into the ring's window each time a ring's write
// position passes a multiple of this, well before any distance nears 2^31.
constexpr unsigned int metadataRefreshShift = 28;

// The bytes a metadata value holds, for the queue's bound.
size_t valueBytes(std::shared_ptr<const streamDataTypes::kx1MetadataEntry> const& entry) {
    return entry
               ? entry->info.metadata.size() + entry->info.extension.size() + entry->icyBlock.size()
               : 0;
}

// The listeners of a stream's network threads join its wake-up list together, right after the
// write that woke them all, each holding the wait lock only for an append. Blocking in the kernel
// for that costs more than the wait: spin for a few microseconds first, then block.
constexpr int waitLockSpins = 200;

// Holds the wait lock for the scope it lives in, as stackLock does, spinning before it blocks.
class spinningLock {
public:
    explicit spinningLock(ZELT_namespace::mutex& m) : m_mutex(m) {
        for (int i = 0; i < waitLockSpins; ++i) {
            if (m_mutex.timedLock(0)) {
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        m_mutex.lock();
    }
    ~spinningLock() {
        ZELT_namespace::releaseQuietly(m_mutex);
    }
    spinningLock(const spinningLock&) = delete;
    spinningLock& operator=(const spinningLock&) = delete;

private:
    ZELT_namespace::mutex& m_mutex;
};

} // namespace

void streamChannelBase::setRegistrationHookForTesting(void (*hook)(streamChannelBase&)) {
    registrationHook = hook;
}

// --- set-up ---

void streamChannelBase::adoptStorage(std::unique_ptr<unsigned char[]> storage, uint32_t size) {
    m_storage = std::move(storage);
    m_ring.data = m_storage.get();
    m_ring.pos = 0;
    m_ring.size = size;
    m_ring.mask = size - 1;
    m_published = 0;
}

void streamChannelBase::seedPositionForTesting(uint32_t pos) {
    stackLock guard(m_ringLock);
    m_ring.pos = pos;
    m_published = pos;
}

// --- the writer ---

void streamChannelBase::write(unsigned char const* data, unsigned long length, bool startEntry) {
    if (startEntry) {
        stackLock guard(m_ringLock);
        recordStartPosition(m_starts, m_ring.pos, m_ring.size);
        if (m_sourceStartHeld && ringAvailable(m_ring.pos, m_sourceStart) > m_ring.size) {
            m_sourceStartHeld = false;
        }
    }
    // Only this writer changes pos, so it reads pos without the lock; each chunk is in place
    // before pos covers it, and chunks are small enough for the lap rule of the readers.
    uint32_t const chunkLimit = ringWriteChunk(m_ring.size);
    while (length != 0) {
        uint32_t const offset = m_ring.pos & m_ring.mask;
        uint32_t const n = static_cast<uint32_t>(
            std::min<unsigned long>({m_ring.size - offset, length, chunkLimit}));
        ringCopyIn(m_ring.data + offset, data, n);
        {
            stackLock guard(m_ringLock);
            m_ring.pos += n;
            m_published.store(m_ring.pos);
        }
        data += n;
        length -= n;
    }
}

// The lock orders this after the last source's writes (it took the lock for each chunk).
void streamChannelBase::markSourceStart() {
    stackLock guard(m_ringLock);
    m_sourceStart = m_ring.pos;
    m_sourceStartHeld = true;
}

// Counted in the same hold as the wake-up: a join either comes before it (and is woken) or
// after it (and sees the count moved).
void streamChannelBase::wakeWaiters() {
    stackLock guard(m_waitLock);
    m_wakeCount.fetch_add(1);
    m_wakeUps.wakeAll();
}

// --- readers ---

streamChannelBase::ringBuffer_t streamChannelBase::ring() const {
    ringBuffer_t copy;
    copy.data = m_ring.data;
    copy.mask = m_ring.mask;
    copy.size = m_ring.size;
    copy.pos = m_published.load();
    return copy;
}

uint32_t streamChannelBase::startPosition() const {
    stackLock guard(m_ringLock);
    return safeStartPosition(chooseStartPosition(m_starts, m_ring.size), m_ring.pos, m_ring.size);
}

uint32_t streamChannelBase::returnPosition(std::optional<uint32_t> leftAt) const {
    stackLock guard(m_ringLock);
    uint32_t const pos = m_ring.pos;
    uint32_t const held = ringLapLimit(m_ring.size);
    uint32_t const base =
        leftAt && ringAvailable(pos, *leftAt) <= held
            ? *leftAt
            : safeStartPosition(chooseStartPosition(m_starts, m_ring.size), pos, m_ring.size);
    if (m_sourceStartHeld && ringAvailable(pos, m_sourceStart) <= held &&
        ringAvailable(pos, m_sourceStart) < ringAvailable(pos, base)) {
        return m_sourceStart;
    }
    return base;
}

// The entry joins the list first and the ring is tested afterwards: a write that lands between
// the two finds it in the list, so no listener sleeps while data waits. The write position is
// read without the ring lock: it is published only after the bytes are in place.
bool streamChannelBase::scheduleWakeUp(wakeUpEntry& entry, uint32_t position) {
    {
        spinningLock guard(m_waitLock);
        m_wakeUps.add(&entry);
    }
    if (auto hook = registrationHook.load()) {
        hook(*this);
    }
    if (ringAvailable(m_published.load(), position) == 0) {
        return true;
    }
    stackLock guard(m_waitLock);
    m_wakeUps.remove(&entry);
    return false;
}

// Joining first, testing afterwards, as scheduleWakeUp does, for the whole batch: a write landing
// after the join wakes the entries; one that landed before it moved the write position (and
// the wake count) the test reads.
void streamChannelBase::joinAll(wakeUpJoin_t* joins, size_t count) {
    {
        spinningLock guard(m_waitLock);
        for (size_t i = 0; i < count; ++i) {
            m_wakeUps.add(joins[i].entry);
        }
    }
    if (auto hook = registrationHook.load()) {
        hook(*this);
    }
    uint32_t const published = m_published.load();
    uint32_t const wakes = m_wakeCount.load();
    bool anyDone = false;
    for (size_t i = 0; i < count; ++i) {
        wakeUpJoin_t& j = joins[i];
        j.waits = ringAvailable(published, j.seen) == 0 && j.wakeCount == wakes;
        anyDone = anyDone || !j.waits;
    }
    if (!anyDone) {
        return;
    }
    // Backwards: the entries joined last sit at the ends of their groups.
    stackLock guard(m_waitLock);
    for (size_t i = count; i-- != 0;) {
        if (!joins[i].waits) {
            m_wakeUps.remove(joins[i].entry);
        }
    }
}

void streamChannelBase::unscheduleWakeUp(wakeUpEntry& entry) {
    stackLock guard(m_waitLock);
    m_wakeUps.remove(&entry);
}

// --- metadata ---

// The position is the published one: under the ring lock pos and its published copy are equal.
template <typename Metadata> size_t streamChannel<Metadata>::addMetadata(Metadata value) {
    uint32_t const pos = writePosition();
    size_t const bytes = valueBytes(value);
    stackLock guard(m_metadataLock);
    return m_metadata.place(pos, std::move(value), bytes, size());
}

template <typename Metadata> Metadata streamChannel<Metadata>::metadataAt(uint32_t position) const {
    stackLock guard(m_metadataLock);
    return m_metadata.at(position);
}

template <typename Metadata>
bool streamChannel<Metadata>::metadataIs(uint32_t position, Metadata const& value) const {
    stackLock guard(m_metadataLock);
    return m_metadata.is(position, value);
}

template <typename Metadata> void streamChannel<Metadata>::clearMetadata() {
    stackLock guard(m_metadataLock);
    m_metadata.clear();
}

template <typename Metadata> void streamChannel<Metadata>::refreshMetadataWindow() {
    uint32_t const pos = writerPosition();
    uint32_t const mark = pos >> metadataRefreshShift;
    if (mark == m_refreshMark) {
        return;
    }
    m_refreshMark = mark;
    stackLock guard(m_metadataLock);
    m_metadata.refreshWindow(pos, size());
}

template class streamChannel<std::shared_ptr<const streamDataTypes::kx1MetadataEntry>>;
