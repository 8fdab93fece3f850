// The stream registry: creation and takeover by sources, counted references, kills and the
// dead pool. Runs on the network threads (sources, listeners, pages, administration) and the
// main thread (shutdown); every registry container is touched only under the registry lock,
// which is taken before any stream lock.
#include "service/stream/streamData.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/runner/wakeUpEntry.h"
#include "service/stream/stats.h"

#include <stdexcept>

// Guards the registry containers below. Functions without a lock of their own, such as
// _createStreamOfType, _accessStream and _killStream, rely on the caller holding it.
ZELT_namespace::mutex streamData::s_registryLock;
// Maps an id to the stream that serves it now. A killed stream leaves this map at once but stays
// in the set, the counts and the flags until its last reference is given back, so its id can
// already belong to a successor.
std::map<unsigned long, streamData*> streamData::s_streamMap;
std::set<streamData*> streamData::s_streams;
// One reference for the attached source and one for each successful accessStream; the stream is
// deleted when the count reaches 0.
std::map<streamData*, int> streamData::s_referenceCounts;
std::map<streamData*, bool> streamData::s_sourceFlags;
streamDataTypes::specialFileCache streamData::s_specialFiles;

namespace {

void streamDataDebug(uniString::utf8 const& text) {
    if (globalConfig.streamDataDebug()) {
        logDebug(text);
    }
}

} // namespace

// Runs under the registry lock. The stream information and the buffers are set up before the
// directory entry is asked for.
streamData::streamData(unsigned long id, headerMap_t const& headers,
                       sourceDescription_t const& source)
    : m_ID(id), m_lastReportTime(serviceNow()), m_introFile("intro", &s_specialFiles),
      m_backupFile("backup", &s_specialFiles) {
    _kx1HeadersToStreamInfo(id, headers, source);
    _setupBuffers();
    if (globalConfig.yp2()) {
        _yp2AddLocked();
    } else {
        _yp1Add();
    }
}

streamData::streamData(unsigned long id, quilConfigData_t const& configData,
                       sourceDescription_t const& source)
    : m_ID(id), m_lastReportTime(serviceNow()), m_introFile("intro", &s_specialFiles),
      m_backupFile("backup", &s_specialFiles) {
    _quilConfigToStreamInfo(id, configData, source);
    _setupBuffers();
    if (globalConfig.yp2()) {
        _yp2AddLocked();
    } else {
        _yp1Add();
    }
}

// An exception leaving a destructor would end the process, so a failed withdrawal is only logged.
// For a killed stream this is a second withdrawal, after the one in _kill.
streamData::~streamData() {
    try {
        if (globalConfig.yp2()) {
            _yp2RemoveLocked();
        } else {
            _yp1RemoveLocked();
        }
    } catch (std::exception const& e) {
        logError(std::string("~streamData directory withdrawal failed: ") + e.what());
    }
}

// A killed stream answers 0, so a lookup by its ID cannot hit the successor that took over its id.
unsigned long streamData::ID() const {
    return m_dead ? 0 : m_ID;
}

// The caller holds the registry lock, under which the feeder stays registered until it gives the
// stream up: the entry woken here still exists.
void streamData::_kill() {
    {
        // The withdrawal and the dead mark share one hold of the state lock, which is released
        // before anyone is woken.
        stackLock guard(m_stateLock);
        if (globalConfig.yp2()) {
            _yp2Remove();
        } else {
            _yp1Remove();
        }
        // Set before the wake-ups below; a listener woken earlier could still find the stream
        // alive and go back to sleep.
        m_dead = true;
    }
    // Listeners asleep until the next write, and a feeder whose encoder sends nothing, would
    // otherwise only leave at their time-outs (shutdown waits for them).
    _wakeAllListeners();
    if (m_feeder) {
        m_feeder->wake();
    }
}

// Before the flag tells the listeners: one that comes back from its backup file on seeing the
// source begins at the source's first write.
void streamData::_sourceAttaches() {
    m_kx1.markSourceStart();
}

// Keeps the registry's flag, the stream's own flag and the feeder entry in step. Detaching drops
// the feeder pointer whatever was passed, so a later _kill does not wake a feeder that has left.
void streamData::_setSourceFlag(streamData* stream, bool attached, wakeUpEntry* feeder) {
    s_sourceFlags[stream] = attached;
    stream->m_sourceAttached = attached;
    stream->m_feeder = attached ? feeder : nullptr;
}

// --- creation and takeover ---

template <typename C>
streamData* streamData::_createNewStream(unsigned long id, C const& announced,
                                         sourceDescription_t const& source) {
    streamData* stream = new streamData(id, announced, source);
    s_streamMap[id] = stream;
    s_streams.insert(stream);
    // This first reference belongs to the source and is given back through streamSourceLost.
    s_referenceCounts[stream] = 1;
    stream->_sourceAttaches();
    _setSourceFlag(stream, true, source.feeder);
    streamDataDebug(std::string("_createNewStream") + " Creating new stream for ID " +
                    stringUtil::tos(id));
    return stream;
}

// Four outcomes: an unknown id gets a new stream; an id with an attached source is refused; a
// sourceless stream of the same format is taken over with its listeners; one of another format is
// killed and replaced.
template <typename C>
streamData* streamData::_createStreamOfType(unsigned long id, C const& announced,
                                            sourceDescription_t const& source) {
    auto const found = s_streamMap.find(id);
    if (found != s_streamMap.end()) {
        streamData* const existing = found->second;
        // The refusal takes no reference, so a caller that gets null has nothing to give back.
        if (s_sourceFlags[existing]) {
            return nullptr;
        }
        // Must be tested before _fillFromSource, which overwrites the information it compares
        // with.
        if (existing->_sourceFormatUnchanged(announced)) {
            existing->_fillFromSource(id, announced, source);
            existing->_clearTitleForNewSource();
            // The new source's rate is measured afresh (its first writes came after a gap).
            existing->m_rateWindowOpen = false;
            existing->_sourceAttaches();
            _setSourceFlag(existing, true, source.feeder);
            // The returning source takes a reference again: a stream kept by two listeners goes
            // from 2 to 3.
            ++s_referenceCounts[existing];
            return existing;
        }
        streamDataDebug(std::string("_createStreamOfType") +
                        " Source has changed. Moving old stream " + stringUtil::tos(id) +
                        " to dead pool and creating a new one.");
        // Logged before the kill, whose wake-ups set the counted listeners leaving.
        existing->_logFormatChangeClosing(_announcedContentType(announced), source);
        _killStreamAt(found);
    }
    return _createNewStream(id, announced, source);
}

void streamData::_logFormatChangeClosing(uniString::utf8 const& announced,
                                         sourceDescription_t const& source) const {
    uint32_t listeners = 0;
    uint32_t unused = 0;
    // Only the listener count is wanted; the other results all go into one throwaway variable.
    stats::getStats(m_ID, listeners, unused, unused, unused, unused, unused, unused, false);
    if (listeners == 0) {
        return;
    }
    uniString::utf8 former;
    {
        // Held just long enough to copy the string; comparing and logging run without it.
        stackLock guard(m_stateLock);
        former = m_streamInfo.contentType;
    }
    uniString::utf8 const what =
        streamDataTypes::contentTypeChanges(former, announced)
            ? uniString::utf8("content type changed from " + former + " to " + announced)
            : uniString::utf8("source format changed");
    logInfo(srcLogString(source.sourceAddress, source.sourcePort, m_ID) + " " + what +
            ": closing " + stringUtil::tos(listeners) + " listeners");
}

void streamData::_fillFromSource(unsigned long id, headerMap_t const& headers,
                                 sourceDescription_t const& source) {
    _kx1HeadersToStreamInfo(id, headers, source);
}

void streamData::_fillFromSource(unsigned long id, quilConfigData_t const& configData,
                                 sourceDescription_t const& source) {
    _quilConfigToStreamInfo(id, configData, source);
}

streamData* streamData::createNewStream(unsigned long id, headerMap_t const& headers,
                                        sourceDescription_t const& source) {
    // One hold covers lookup and creation, so of two sources announcing the same id at once the
    // second finds the first attached and gets null.
    stackLock guard(s_registryLock);
    return _createStreamOfType(id, headers, source);
}

streamData* streamData::createNewStream(unsigned long id, quilConfigData_t const& configData,
                                        sourceDescription_t const& source) {
    stackLock guard(s_registryLock);
    return _createStreamOfType(id, configData, source);
}

// --- references ---

streamData* streamData::_accessStream(unsigned long id) {
    // Finding the stream and counting the reference happen in one hold of the registry lock;
    // otherwise the last holder could delete the stream in between.
    auto const found = s_streamMap.find(id);
    if (found == s_streamMap.end()) {
        return nullptr;
    }
    ++s_referenceCounts[found->second];
    return found->second;
}

streamData* streamData::accessStream(unsigned long id) {
    stackLock guard(s_registryLock);
    return _accessStream(id);
}

streamData* streamData::accessStream(unsigned long id, bool& sourceConnected) {
    sourceConnected = false;
    stackLock guard(s_registryLock);
    streamData* const stream = _accessStream(id);
    if (stream) {
        sourceConnected = s_sourceFlags[stream];
        // With yp2, a public stream counts as connected only once it is listed. Until then the
        // caller gets the stream, with its reference, and false.
        if (globalConfig.yp2() && stream->streamPublic()) {
            sourceConnected = sourceConnected && stream->_yp2Listed();
        }
    }
    return stream;
}

// The pointer is looked up before anything of the object is read: one without a count entry
// may not be a stream at all.
streamData* streamData::_reduceReferenceCount(streamData* stream) {
    auto const count = s_referenceCounts.find(stream);
    if (count == s_referenceCounts.end()) {
        throw std::logic_error(std::string("_reduceReferenceCount") +
                               " Fatal internal error. Stream reference counts corrupted");
    }
    // Read now because the debug line needs it after the delete; it is 0 for a killed stream.
    unsigned long const id = stream->ID();
    if (--count->second > 0) {
        return stream;
    }
    if (id != 0) {
        auto const entry = s_streamMap.find(id);
        // The entry is erased only if it still points to this stream, never when a successor holds
        // the id.
        if (entry != s_streamMap.end() && entry->second == stream) {
            s_streamMap.erase(entry);
        }
    }
    s_referenceCounts.erase(count);
    s_sourceFlags.erase(stream);
    s_streams.erase(stream);
    delete stream;
    streamDataDebug(std::string("_reduceReferenceCount") + " Cleaning up stream ID " +
                    stringUtil::tos(id));
    return nullptr;
}

void streamData::streamClientLost(streamData* stream) {
    stackLock guard(s_registryLock);
    _reduceReferenceCount(stream);
}

void streamData::streamSourceLost(streamData* stream) {
    stackLock guard(s_registryLock);
    // Null means the source held the last reference and the stream is deleted, so nothing of it
    // may be touched.
    if (!_reduceReferenceCount(stream)) {
        return;
    }
    // Cleared before the wake-up, so that woken listeners find the source gone, and a new source
    // may take the stream over.
    _setSourceFlag(stream, false);
    unsigned long const id = stream->ID();
    if (globalConfig.effective_stream_autoDumpUsers(id)) {
        _killStream(stream);
        return; // the kill woke the listeners
    }
    // Caught-up listeners turn to the backup file (or wait for a returning source) at once.
    stream->_wakeAllListeners();
}

bool streamData::isSourceConnected(streamData* stream) {
    stackLock guard(s_registryLock);
    // The pointer serves only as a key and is not followed; find, unlike operator[], adds no entry
    // for an unknown one.
    auto const found = s_sourceFlags.find(stream);
    return found != s_sourceFlags.end() && found->second;
}

// --- lookups ---

void streamData::getStreamInfo(unsigned long id, bool& sourceConnected, bool& listed,
                               streamInfo& info) {
    listed = false;
    stackLock guard(s_registryLock);
    auto const found = s_streamMap.find(id);
    if (found == s_streamMap.end()) {
        // For an unknown id, info stays as the caller passed it.
        sourceConnected = false;
        return;
    }
    streamData* const stream = found->second;
    sourceConnected = s_sourceFlags[stream];
    if (stream->streamPublic()) {
        listed = globalConfig.yp2() ? stream->_yp2Listed() : stream->_yp1HasServerID();
    }
    stream->getAllInfo(info);
}

uniString::utf8 streamData::getStreamContentType(unsigned long id) {
    stackLock guard(s_registryLock);
    auto const found = s_streamMap.find(id);
    return found == s_streamMap.end() ? uniString::utf8() : found->second->streamContentType();
}

bool streamData::streamHasSourceInfo(unsigned long id) {
    stackLock guard(s_registryLock);
    auto const found = s_streamMap.find(id);
    if (found == s_streamMap.end()) {
        return false;
    }
    stackLock streamGuard(found->second->m_stateLock);
    return !found->second->m_streamInfo.relayURL.empty();
}

unsigned long streamData::totalStreams() {
    stackLock guard(s_registryLock);
    // Includes killed streams that still have references, which enumStreams does not reach: with
    // three streams, one of them killed, this gives 3 while enumStreams(2) gives 0.
    return s_streams.size();
}

unsigned long streamData::enumStreams(unsigned long n) {
    stackLock guard(s_registryLock);
    // n counts from 0 in ascending order of id, and 0 marks the end. The lock is released between
    // calls, so positions can shift while a caller enumerates.
    if (s_streamMap.size() <= n) {
        return 0;
    }
    auto it = s_streamMap.begin();
    std::advance(it, n);
    return it->second->ID();
}

// --- kills ---

void streamData::_killStreamAt(std::map<unsigned long, streamData*>::iterator at) {
    // Killed first, since erasing invalidates the iterator. The object lives on until its
    // references are gone.
    at->second->_kill();
    s_streamMap.erase(at);
}

void streamData::_killStreamByID(unsigned long id) {
    auto const found = s_streamMap.find(id);
    if (found != s_streamMap.end()) {
        _killStreamAt(found);
    }
}

void streamData::_killStream(streamData* stream) {
    // The map entry goes before the kill, because ID() returns 0 afterwards and the entry could no
    // longer be found.
    auto const found = s_streamMap.find(stream->ID());
    if (found != s_streamMap.end() && found->second == stream) {
        s_streamMap.erase(found);
    }
    stream->_kill();
}

void streamData::killStreamByID(unsigned long id) {
    stackLock guard(s_registryLock);
    _killStreamByID(id);
}

void streamData::killAllStreams() {
    stackLock guard(s_registryLock);
    // Walks the set rather than the map, so streams killed earlier have their listeners woken
    // again. Nothing is deleted during the loop, as dropping a reference needs the lock held here.
    for (streamData* stream : s_streams) {
        stream->_kill();
    }
    s_streamMap.clear();
}

void streamData::updateSourceInfo(streamData* stream, uniString::utf8 const& authhash,
                                  unsigned long maxUsers) {
    stackLock guard(s_registryLock);
    bool changed = false;
    {
        stackLock streamGuard(stream->m_stateLock);
        changed = stream->m_streamInfo.authHash != authhash;
        stream->m_streamInfo.authHash = authhash;
        stream->m_streamInfo.maxUsers = maxUsers;
    }
    // Only a new hash renews the directory entry; raising maxUsers from 100 to 200 under the same
    // hash ends here.
    if (!changed) {
        return;
    }
    if (globalConfig.yp2()) {
        // Removed and added again after the new hash is stored and the state lock released.
        stream->_yp2RemoveLocked();
        stream->_yp2AddLocked();
    } else {
        stream->_yp1RemoveLocked();
        stream->_yp1Add();
    }
}

std::string streamData::_identity() const {
    // The object's address as a decimal number; unlike ID(), it does not change when the stream is
    // killed.
    return stringUtil::tos(static_cast<long>(reinterpret_cast<intptr_t>(this)));
}
