// The ring of a stream: the write primitive, the keep line with the pages given back behind it,
// and the wake-ups (the feeder's thread), the record copies, start positions, the readers' slots
// and joining the wake-up list (any listener's thread), and the
// positioned metadata (the feeder's, the administration's and the listeners' threads). Each lock
// is held only around its own members: a ring lock never while storage bytes are copied, and
// never together with the metadata or the wait lock.
#include "service/stream/streamChannel.h"

#include <algorithm>
#include <utility>

namespace {

std::atomic<void (*)(streamChannelBase&)> registrationHook{nullptr};
std::atomic<bool> keepEveryPage{false};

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

// The writer moves the keep line each time it has written this much (a share of a small ring),
// reading every bound reader's position under the ring lock; pages are given back once at least
// as much lies behind the line, so a ring holds its start burst and one batch more.
constexpr uint32_t keepLineBatch = 16384;
uint32_t keepLineInterval(uint32_t size) {
    return std::max<uint32_t>(1, std::min<uint32_t>(keepLineBatch, size / 8));
}
// Rings smaller than this many pages keep their pages: a batch would be less than one.
constexpr uint32_t releasablePages = 8;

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

void streamChannelBase::keepPagesForTesting(bool keep) {
    keepEveryPage = keep;
}

void streamChannelBase::setRegistrationHookForTesting(void (*hook)(streamChannelBase&)) {
    registrationHook = hook;
}

// --- set-up ---

void streamChannelBase::adoptStorage(ringStorage storage) {
    m_storage = std::move(storage);
    m_ring.data = m_storage.data();
    m_ring.pos = 0;
    m_ring.size = m_storage.size();
    m_ring.mask = m_ring.size - 1;
    m_published = 0;
}

void streamChannelBase::seedPositionForTesting(uint32_t pos) {
    stackLock guard(m_ringLock);
    m_ring.pos = pos;
    m_published = pos;
    m_keep = pos - m_ring.size;
    m_keptAt = pos;
    m_releasedTo = pos - m_ring.size;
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
    if (ringAvailable(m_ring.pos, m_keptAt) >= keepLineInterval(m_ring.size)) {
        releaseBehindReaders();
    }
}

// The line is stored before any page behind it is given back: a reader that took bytes there
// meanwhile finds itself behind the line when it looks again (ringStillHolds) and drops them.
void streamChannelBase::releaseBehindReaders() {
    uint32_t const pos = m_ring.pos;
    uint32_t line = 0;
    {
        stackLock guard(m_ringLock);
        line = nextKeepLineLocked();
        m_keep.store(line);
    }
    m_keptAt = pos;
    uint32_t const size = m_ring.size;
    uint32_t const page = ringStorage::pageSize();
    if (size < releasablePages * page || keepEveryPage.load(std::memory_order_relaxed)) {
        return;
    }
    // Bytes more than a ring behind were overwritten: their storage is that of newer ones.
    uint32_t from = m_releasedTo;
    if (ringAvailable(pos, from) > size) {
        from = pos - size;
    }
    uint32_t const begin = (from + page - 1) & ~(page - 1);
    uint32_t const end = line & ~(page - 1);
    uint32_t const n = end - begin;
    if (ringAvailable(pos, begin) < ringAvailable(pos, end) ||
        n < std::max(page, keepLineInterval(size))) {
        return;
    }
    uint32_t const offset = begin & m_ring.mask;
    uint32_t const first = std::min(n, size - offset);
    m_storage.releasePages(offset, first);
    m_storage.releasePages(0, n - first);
    m_releasedTo = end;
}

// The oldest of where a new reader would begin and of the positions the placed readers published
// within the lap limit; a reader behind the line already does not hold it (it is lapped and will
// restart on the line or after it). Never behind the line: it only moves forward.
uint32_t streamChannelBase::nextKeepLineLocked() const {
    uint32_t const pos = m_ring.pos;
    uint32_t const limit = ringHeldLag(ring()); // under the lock ring().pos is pos
    uint32_t behind = ringAvailable(pos, startLocked());
    for (ringReader const* r = m_readers; r != nullptr; r = r->m_next) {
        if (!r->m_placed) {
            continue;
        }
        uint32_t const lag = ringAvailable(pos, r->m_position.load(std::memory_order_acquire));
        if (lag <= limit && lag > behind) {
            behind = lag;
        }
    }
    return pos - behind;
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
    // The line first: it never lies beyond a write position published before it moved.
    uint32_t const keep = m_keep.load();
    copy.pos = m_published.load();
    copy.held = ringAvailable(copy.pos, keep);
    return copy;
}

uint32_t streamChannelBase::startPosition() const {
    stackLock guard(m_ringLock);
    return startLocked();
}

uint32_t streamChannelBase::startPosition(ringReader& reader) {
    stackLock guard(m_ringLock);
    uint32_t const position = startLocked();
    placeLocked(reader, position);
    return position;
}

uint32_t streamChannelBase::returnPosition(std::optional<uint32_t> leftAt) const {
    stackLock guard(m_ringLock);
    return returnLocked(leftAt);
}

uint32_t streamChannelBase::returnPosition(ringReader& reader, std::optional<uint32_t> leftAt) {
    stackLock guard(m_ringLock);
    uint32_t const position = returnLocked(leftAt);
    placeLocked(reader, position);
    return position;
}

uint32_t streamChannelBase::startLocked() const {
    uint32_t const pos = m_ring.pos;
    uint32_t const chosen =
        safeStartPosition(chooseStartPosition(m_starts, m_ring.size), pos, m_ring.size);
    return keptStartPosition(m_starts, chosen, pos, m_keep.load());
}

uint32_t streamChannelBase::returnLocked(std::optional<uint32_t> leftAt) const {
    uint32_t const pos = m_ring.pos;
    uint32_t const held = ringHeldLag(ring());
    uint32_t const base = leftAt && ringAvailable(pos, *leftAt) <= held ? *leftAt : startLocked();
    if (m_sourceStartHeld && ringAvailable(pos, m_sourceStart) <= held &&
        ringAvailable(pos, m_sourceStart) < ringAvailable(pos, base)) {
        return m_sourceStart;
    }
    return base;
}

// --- bound readers ---

void streamChannelBase::placeLocked(ringReader& reader, uint32_t position) {
    if (reader.m_channel == nullptr) {
        return; // not bound: it holds nothing
    }
    reader.m_position.store(position, std::memory_order_release);
    reader.m_placed = true;
}

void streamChannelBase::joinLocked(ringReader& reader) {
    reader.m_placed = false;
    reader.m_prev = nullptr;
    reader.m_next = m_readers;
    if (m_readers != nullptr) {
        m_readers->m_prev = &reader;
    }
    m_readers = &reader;
}

void streamChannelBase::leaveLocked(ringReader& reader) {
    if (reader.m_prev != nullptr) {
        reader.m_prev->m_next = reader.m_next;
    } else {
        m_readers = reader.m_next;
    }
    if (reader.m_next != nullptr) {
        reader.m_next->m_prev = reader.m_prev;
    }
    reader.m_prev = nullptr;
    reader.m_next = nullptr;
    reader.m_placed = false;
}

void streamChannelBase::join(ringReader& reader) {
    stackLock guard(m_ringLock);
    joinLocked(reader);
}

void streamChannelBase::leave(ringReader& reader) {
    stackLock guard(m_ringLock);
    leaveLocked(reader);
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
