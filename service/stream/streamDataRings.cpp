// A stream's ring: the channel and its Quillon form set up with the intro and backup files (in
// the constructor, before the stream is reachable), and its listeners woken at once when the
// source goes or the stream dies. Everything else the ring does is its channel's.
#include "service/stream/streamData.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

std::atomic<bool> failRingAllocation{false};
std::atomic<bool> smallRingsAllowed{false};

// The bitrate a file-name template receives: a peer may announce any number.
constexpr int fileNameBitrateMin = 1;
constexpr int fileNameBitrateMax = 100000;

// Each ring maps its own storage, so that a stream given back returns its rings' memory to the
// system at once instead of leaving it in the heap.
ringStorage allocateRing(uint32_t size) {
    if (failRingAllocation.exchange(false)) {
        return ringStorage();
    }
    return ringStorage::map(size);
}

} // namespace

uint64_t streamData::smallestRingRequest(int bitrate) {
    int const rate = std::clamp(bitrate, 0, fileNameBitrateMax);
    uint64_t const bytesPerSecond =
        rate > 0 ? static_cast<uint64_t>(rate) * 1024 / 8 : fallbackBackupByteRate;
    return uint64_t(sourceWritesHeld) * largestSourceWrite +
           bytesPerSecond * static_cast<uint64_t>(gatherHeld.count()) / 1000;
}

void streamData::allowSmallRingsForTesting(bool allow) {
    smallRingsAllowed = allow;
}

void streamData::failRingAllocationForTesting(bool fail) {
    failRingAllocation = fail;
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
    // A ring smaller than the source's writes laps every listener at each write: they would get
    // their reply and then nothing. It grows, and the operator is told which stream and why.
    uint64_t const smallest = smallestRingRequest(bitrate);
    if (size < smallest && !smallRingsAllowed.load()) {
        uniString::utf8 source;
        int sourcePort = 0;
        {
            stackLock guard(m_stateLock);
            source = m_streamInfo.sourceAddress;
            sourcePort = m_streamInfo.sourcePort;
        }
        logWarning(srcLogString(source, sourcePort, id) + " The buffer options (buffertype, " +
                   "fixedbuffersize, adaptivebuffersize, bufferhardlimit) give stream " +
                   stringUtil::tos(id) + " a buffer of " + stringUtil::tos(size) +
                   " bytes, too small to hold several of its source's writes and the audio " +
                   "its listeners gather: it gets " + stringUtil::tos(ringSizeFor(smallest)) +
                   " bytes");
        size = smallest;
    }
    if (debug) {
        logDebug(prefix + " Requested fixed size of " + stringUtil::tos(size));
    }
    uint32_t const n = ringSizeFor(size);
    if (debug) {
        logDebug(prefix + " Using fixed buffer size of " + stringUtil::tos(n));
    }

    // A ring that cannot be allocated ends the construction; the channel frees what it holds.
    ringStorage storage = allocateRing(n);
    if (!storage) {
        std::string const text = prefix + " Could not allocate ring buffers of " +
                                 stringUtil::tos(n) + " bytes for stream " + stringUtil::tos(id);
        logError(text);
        throwEx<std::runtime_error>(text);
    }
    m_kx1.adoptStorage(std::move(storage));
    m_quil.setUp(n);
}

void streamData::seedRingPositionsForTesting(uint32_t pos) {
    m_kx1.seedPositionForTesting(pos);
}

void streamData::_wakeAllListeners() {
    m_kx1.wakeWaiters();
}
