// A stream's ring buffers: set-up with the intro and backup files (in the constructor, before
// the stream is reachable), the write primitive (the feeder's thread), start positions and
// record copies (any listener's thread), and the listeners' wake-up lists. A ring lock
// is held only around pos and the start deque, never while storage bytes are copied, and never
// together with a wait lock. A wait lock is held while a write hands its sleepers to their
// network threads (which take their own lock under it).
#include "service/streamData.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

namespace {

std::atomic<bool> failRingAllocation{false};
std::atomic<void (*)(streamData*)> registrationHook{nullptr};

// The bitrate a file-name template receives: a peer may announce any number.
constexpr int fileNameBitrateMin = 1;
constexpr int fileNameBitrateMax = 100000;

unsigned char* allocateRing(uint32_t size) {
    if (failRingAllocation.exchange(false)) {
        return nullptr;
    }
    return new (std::nothrow) unsigned char[size];
}

} // namespace

void streamData::failRingAllocationForTesting(bool fail) {
    failRingAllocation = fail;
}

void streamData::setRegistrationHookForTesting(void (*hook)(streamData*)) {
    registrationHook = hook;
}

void streamData::_setupBuffers() {
    unsigned long const id = m_ID;
    int bitrate = 0;
    int maxPayload = 0;
    int dataType = 0;
    {
        stackLock guard(m_stateLock);
        bitrate = m_streamInfo.bitrate;
        maxPayload = m_streamInfo.maxPayloadSize;
        dataType = m_streamInfo.quilDataType;
    }
    uniString::utf8 const introTemplate = globalConfig.effective_stream_introFile(id);
    uniString::utf8 const backupTemplate = globalConfig.effective_stream_backupFile(id);
    int const nameBitrate = std::clamp(bitrate, fileNameBitrateMin, fileNameBitrateMax);
    m_introFile.loadFromFile(introTemplate, nameBitrate, maxPayload, dataType);
    m_backupFile.loadFromFile(backupTemplate, nameBitrate, maxPayload, dataType);

    bool const debug = globalConfig.streamDataDebug();
    std::string const prefix = _identity() + " _setupBuffers";
    uint64_t size = globalConfig.fixedBufferSize();
    if (globalConfig.bufferType() == 1 && bitrate != 0) {
        if (debug) {
            logDebug(prefix + " Calculating buffer size from time");
        }
        double const bytes = globalConfig.adaptiveBufferSize() * bitrate * 1024 * 0.125;
        // "not above 0" also catches a NaN from a malformed option
        size = bytes > 0 ? static_cast<uint32_t>(std::min(bytes, 4294967295.0)) : 0;
    }
    size = std::min<uint64_t>(size, globalConfig.bufferHardLimit());
    if (debug) {
        logDebug(prefix + " Requested fixed size of " + stringUtil::tos(size));
    }
    uint32_t const n = ringSizeFor(size);
    if (debug) {
        logDebug(prefix + " Using fixed buffer size of " + stringUtil::tos(n));
    }

    for (ringBuffer_t* ring : {&m_kx1Ring, &m_kx2Ring, &m_kx21Ring}) {
        ring->data = allocateRing(n);
        if (!ring->data) {
            _freeBuffers();
            std::string const text = prefix + " Could not allocate ring buffers of " +
                                     stringUtil::tos(n) + " bytes for stream " +
                                     stringUtil::tos(id);
            logError(text);
            throwEx<std::runtime_error>(text);
        }
        ring->pos = 0;
        ring->size = n;
        ring->mask = n - 1;
    }
    m_kx1WritePos = 0;
    m_kx2WritePos = 0;
    m_kx21WritePos = 0;
}

void streamData::seedRingPositionsForTesting(uint32_t pos) {
    struct {
        ZELT_namespace::mutex* lock;
        ringBuffer_t* ring;
        std::atomic<uint32_t>* published;
    } const rings[] = {{&m_kx1RingLock, &m_kx1Ring, &m_kx1WritePos},
                       {&m_kx2RingLock, &m_kx2Ring, &m_kx2WritePos},
                       {&m_kx21RingLock, &m_kx21Ring, &m_kx21WritePos}};
    for (auto const& r : rings) {
        stackLock guard(*r.lock);
        r.ring->pos = pos;
        r.published->store(pos);
    }
}

void streamData::_freeBuffers() {
    for (ringBuffer_t* ring : {&m_kx1Ring, &m_kx2Ring, &m_kx21Ring}) {
        delete[] ring->data;
        ring->data = nullptr;
        ring->pos = 0;
    }
    m_kx1WritePos = 0;
    m_kx2WritePos = 0;
    m_kx21WritePos = 0;
}

// --- the write primitive and the readers' accessors ---

void streamData::_writeToRingBuffer(unsigned char const* data, unsigned long length,
                                    ZELT_namespace::mutex& ringLock, ringBuffer_t& ring,
                                    std::deque<uint32_t>* starts,
                                    std::atomic<uint32_t>* published) {
    if (starts) {
        stackLock guard(ringLock);
        recordStartPosition(*starts, ring.pos, ring.size);
    }
    // Only this writer changes pos, so it reads pos without the lock; each chunk is in place
    // before pos covers it, and chunks are small enough for the lap rule of the readers.
    uint32_t const chunkLimit = ringWriteChunk(ring.size);
    while (length != 0) {
        uint32_t const offset = ring.pos & ring.mask;
        uint32_t const n = static_cast<uint32_t>(
            std::min<unsigned long>({ring.size - offset, length, chunkLimit}));
        ringCopyIn(ring.data + offset, data, n);
        {
            stackLock guard(ringLock);
            ring.pos += n;
            if (published) {
                published->store(ring.pos);
            }
        }
        data += n;
        length -= n;
    }
}

streamData::ringBuffer_t streamData::_copyRing(ringBuffer_t const& ring,
                                               std::atomic<uint32_t> const& published) {
    ringBuffer_t copy;
    copy.data = ring.data;
    copy.mask = ring.mask;
    copy.size = ring.size;
    copy.pos = published.load();
    return copy;
}

uint32_t streamData::_getStartPosition(ringBuffer_t const& ring, std::deque<uint32_t> const& starts,
                                       ZELT_namespace::mutex& ringLock) {
    stackLock guard(ringLock);
    return safeStartPosition(chooseStartPosition(starts, ring.size), ring.pos, ring.size);
}

streamData::ringBuffer_t streamData::getKx1RingBuffer() const {
    return _copyRing(m_kx1Ring, m_kx1WritePos);
}
streamData::ringBuffer_t streamData::getKx2RingBuffer() const {
    return _copyRing(m_kx2Ring, m_kx2WritePos);
}
streamData::ringBuffer_t streamData::getKx21RingBuffer() const {
    return _copyRing(m_kx21Ring, m_kx21WritePos);
}

uint32_t streamData::getKx1WritePosition() const {
    return m_kx1WritePos.load();
}
uint32_t streamData::getKx2WritePosition() const {
    return m_kx2WritePos.load();
}
uint32_t streamData::getKx21WritePosition() const {
    return m_kx21WritePos.load();
}

uint32_t streamData::getKx1StartPosition() const {
    return _getStartPosition(m_kx1Ring, m_kx1Starts, m_kx1RingLock);
}
uint32_t streamData::getKx2StartPosition() const {
    return _getStartPosition(m_kx2Ring, m_kx2Starts, m_kx2RingLock);
}
uint32_t streamData::getKx21StartPosition() const {
    return _getStartPosition(m_kx21Ring, m_kx21Starts, m_kx21RingLock);
}

// --- wake-ups ---

// The entry joins the list first and the ring is tested afterwards: a write that lands between
// the two finds it in the list, so no listener sleeps while data waits. The write position is
// read without the ring lock: it is published only after the bytes are in place.
bool streamData::_scheduleWakeUpForPosition(wakeUpEntry& entry, uint32_t position,
                                            std::atomic<uint32_t> const& published,
                                            ZELT_namespace::mutex& waitLock, wakeUpList& wakeUps) {
    {
        stackLock guard(waitLock);
        wakeUps.add(&entry);
    }
    if (auto hook = registrationHook.load()) {
        hook(this);
    }
    if (ringAvailable(published.load(), position) == 0) {
        return true;
    }
    stackLock guard(waitLock);
    wakeUps.remove(&entry);
    return false;
}

void streamData::_unscheduleWakeUp(wakeUpEntry& entry, ZELT_namespace::mutex& waitLock,
                                   wakeUpList& wakeUps) {
    stackLock guard(waitLock);
    wakeUps.remove(&entry);
}

void streamData::_wakeWaiters(ZELT_namespace::mutex& waitLock, wakeUpList& wakeUps) {
    stackLock guard(waitLock);
    wakeUps.wakeAll();
}

void streamData::_wakeAllListeners() {
    _wakeWaiters(m_kx1WaitLock, m_kx1WakeUps);
    _wakeWaiters(m_kx2WaitLock, m_kx2WakeUps);
    _wakeWaiters(m_kx21WaitLock, m_kx21WakeUps);
}

bool streamData::scheduleKx1WakeUp(wakeUpEntry& entry, uint32_t position) {
    return _scheduleWakeUpForPosition(entry, position, m_kx1WritePos, m_kx1WaitLock, m_kx1WakeUps);
}
bool streamData::scheduleKx2WakeUp(wakeUpEntry& entry, uint32_t position) {
    return _scheduleWakeUpForPosition(entry, position, m_kx2WritePos, m_kx2WaitLock, m_kx2WakeUps);
}
bool streamData::scheduleKx21WakeUp(wakeUpEntry& entry, uint32_t position) {
    return _scheduleWakeUpForPosition(entry, position, m_kx21WritePos, m_kx21WaitLock,
                                      m_kx21WakeUps);
}
void streamData::unscheduleKx1WakeUp(wakeUpEntry& entry) {
    _unscheduleWakeUp(entry, m_kx1WaitLock, m_kx1WakeUps);
}
void streamData::unscheduleKx2WakeUp(wakeUpEntry& entry) {
    _unscheduleWakeUp(entry, m_kx2WaitLock, m_kx2WakeUps);
}
void streamData::unscheduleKx21WakeUp(wakeUpEntry& entry) {
    _unscheduleWakeUp(entry, m_kx21WaitLock, m_kx21WakeUps);
}
