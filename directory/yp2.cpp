// yp2: the single instance, the static entry points the stream core calls (on its own threads,
// holding its stream lock), the station table and the building and queueing of commands. The
// answers are read in yp2Answers.cpp on the client's network thread. Every entry point takes
// instanceLock for its whole call; the table is touched only under serverMapLock.
#include "directory/yp2.h"

#include "config/config.h"
#include "directory/webClientText.h"
#include "directory/yp2Commands.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/serviceClock.h"

#include <mutex>
#include <optional>

using uniString::utf8;
using yp2Commands::keyText;

// Keeps one entry per station key in serverMap and lets its state decide which command may go out.
// pvt_add moves a new or failed entry to pending and queues an add, pvt_update sends only for a
// listed entry, and pvt_remove sends, postpones or just erases. gotFailure finds the entry again
// through the key carried in the request and undoes what was waiting. The static entry points take
// instanceLock first and the pvt_ methods serverMapLock second; commands are queued with both
// held. Exceptions of add, update and remove end in the log.
yp2* yp2::instance = nullptr;
ZELT_namespace::mutex yp2::instanceLock;

namespace {

// The add re-send time-out is read from yptimeout once, the first time an entry in state 3
// is looked at, and kept for the life of the process.
std::mutex resendTimeoutLock;
// Empty means not read yet, so a configured 0 is kept like any other value.
std::optional<int> resendTimeoutCopy;

// The update and the remove are called only for keys the table holds: a missing one, or a
// listed entry without its server id, is our own fault.
template <typename Map> typename Map::iterator existingEntry(Map& table, unsigned int key) {
    // Hands back the iterator so that pvt_remove can erase the entry without a second search. The
    // exception is caught and logged in update or remove.
    auto const found = table.find(key);
    if (found == table.end()) {
        throwEx<std::runtime_error>("Internal error. " + keyText(key) +
                                    " does not exist in server map.");
    }
    return found;
}

// Update and remove commands name the station by its server id, so they must not be built with an
// empty one.
void throwIfNoServerId(const utf8& serverId, unsigned int key) {
    if (serverId.empty()) {
        throwEx<std::runtime_error>("Internal error. serverID for " + keyText(key) + " is empty.");
    }
}

} // namespace

utf8 yp2::yp2_server_state::logString() const {
    return keyText(key) + " state=" + stringUtil::tos(state) + " serverId=" + serverId + " " +
           station.logString();
}

// Keys start at 1 because pvt_add reads 0 as a request for a new key. nextKey is set without
// serverMapLock; the entry points cannot reach the object until instanceLock is released.
yp2::yp2() : webClient("[YP2] ") {
    stackLock guard(instanceLock);
    instance = this;
    nextKey = 1;
}

// Clears the pointer only if it still means this object, so a newer instance stays registered.
yp2::~yp2() {
    stackLock guard(instanceLock);
    if (instance == this)
        instance = nullptr;
}

// Called from pvt_add with serverMapLock held, so resendTimeoutLock is the innermost lock and
// nothing in here may ask for the table.
int yp2::resendTimeout() {
    std::lock_guard<std::mutex> guard(resendTimeoutLock);
    if (!resendTimeoutCopy)
        resendTimeoutCopy = globalConfig.ypTimeout();
    return *resendTimeoutCopy;
}

void yp2::resetResendTimeoutForTesting() {
    std::lock_guard<std::mutex> guard(resendTimeoutLock);
    resendTimeoutCopy.reset();
}

void yp2::setNextKeyForTesting(unsigned int key) {
    stackLock guard(serverMapLock);
    nextKey = key;
}

// Copies the entry out, so the caller holds no reference into the table once the lock is gone.
// entry is left alone when the key is missing.
bool yp2::entryForTesting(unsigned int key, yp2_server_state& entry) {
    stackLock guard(serverMapLock);
    auto found = serverMap.find(key);
    if (found == serverMap.end())
        return false;
    entry = found->second;
    return true;
}

// Without an instance, or after an exception, the caller gets a default addResult; the exception
// itself does not reach the stream core.
yp2::addResult yp2::add(unsigned int key, const utf8& authhash, int bitrate,
                        const urlUtils::urlBuilder& url, unsigned long maxclients,
                        const utf8& mimetype, const utf8& relayurl, const utf8& source) {
    stackLock guard(instanceLock);
    if (!instance)
        return addResult();
    try {
        return instance->pvt_add(key, authhash, bitrate, url, maxclients, mimetype, relayurl,
                                 source);
    } catch (const std::exception& e) {
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
    }
    return addResult();
}

yp2::updateResult yp2::update(unsigned int key, const utf8& authhash, unsigned long listeners,
                              long avglistentime, unsigned long newsessions, unsigned long connects,
                              const utf8& metadata, const utf8& source) {
    stackLock guard(instanceLock);
    updateResult result;
    // Set before anything can fail, so the caller still gets a reporting interval when there is no
    // instance or pvt_update throws.
    result.updatefreq = globalConfig.ypReportInterval();
    if (!instance)
        return result;
    try {
        return instance->pvt_update(key, authhash, listeners, avglistentime, newsessions, connects,
                                    metadata, source);
    } catch (const std::exception& e) {
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
    }
    return result;
}

void yp2::remove(unsigned int key, const utf8& authhash) {
    stackLock guard(instanceLock);
    if (!instance)
        return;
    try {
        instance->pvt_remove(key, authhash);
    } catch (const std::exception& e) {
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
    }
}

// addState_none stands for a missing instance as well as for an unknown key.
yp2::addState_t yp2::getStationInfo(unsigned int key, stationInfo& info) {
    stackLock guard(instanceLock);
    if (!instance)
        return addState_none;
    return instance->pvt_getStationInfo(key, info);
}

std::size_t yp2::pendingRequests() {
    stackLock guard(instanceLock);
    return instance ? instance->queueSize() : 0;
}

// Makes or refreshes the entry and sends an add only when its state is none, or failed for long
// enough. In any other state just the key and the authhash are stored. The caller must keep the
// returned key and pass it in later calls, as passing 0 again makes another entry.
yp2::addResult yp2::pvt_add(unsigned int key, const utf8& authhash, int bitrate,
                            const urlUtils::urlBuilder& url, unsigned long maxclients,
                            const utf8& mimetype, const utf8& relayurl, const utf8& source) {
    stackLock guard(serverMapLock);
    addResult result;
    if (key == 0) {
        key = nextKey++;
        // After the largest unsigned int the counter wraps to 0, which is skipped because it means
        // "no key yet".
        if (nextKey == 0)
            nextKey = 1;
    }
    const bool debug = globalConfig.yp2Debug();
    if (debug && serverMap.find(key) == serverMap.end()) {
        logDebug(utf8("[YP2] ") + "pvt_add" + " No entry for " + keyText(key));
    }
    // Creates the entry when the key is new, which is why the debug test above has to look first.
    yp2_server_state& entry = serverMap[key];
    entry.authhash = authhash;
    entry.key = key;

    bool send = entry.state == addState_none;
    if (entry.state == addState_failed) {
        const time_t current = serviceNow();
        // When the clock has been set back, the wait starts again from the current time; otherwise
        // the difference would be negative and hold the retry back until the clock caught up.
        if (current < entry.lastAddTime)
            entry.lastAddTime = current;
        // With a time-out of 30 and an add at 1000, a call at 1020 sends nothing and one at 1030
        // sends again.
        send = current - entry.lastAddTime >= resendTimeout();
    }
    if (send) {
        // Built before the entry changes, so an exception here leaves the state as it was and a
        // later add can try again.
        const utf8 text =
            yp2Commands::addCommand(url, bitrate, mimetype, maxclients, authhash, source, relayurl);
        const webClient::request r = yp2Commands::commandRequest(key, cmdAdd, text);
        if (debug) {
            logDebug(utf8("[YP2] ") + "pvt_add" + " add for " + keyText(key) + " [" +
                     stringUtil::tos(entry.pendingCount) + "]" + stringUtil::eol() +
                     webClientText::maskAuthhash(text));
        }
        ++entry.pendingCount;
        // Holds the state before the add, which differs from pending, so the first pvt_update that
        // finds the add still open reports it once.
        entry.lastSeenState = entry.state;
        entry.state = addState_pending;
        entry.lastAddTime = serviceNow();
        // Queued only after the entry is pending, and with serverMapLock still held, so gotFailure
        // cannot meet the entry in its old state.
        queueRequest(r);
        result.sent = true;
    }
    result.key = key;
    return result;
}

yp2::addState_t yp2::pvt_getStationInfo(unsigned int key, stationInfo& info) {
    stackLock guard(serverMapLock);
    auto found = serverMap.find(key);
    if (found == serverMap.end())
        return addState_none;
    // info is filled only for a listed station; in the other states the caller's copy stays
    // untouched and only the state counts.
    if (found->second.state == addState_listed)
        info = found->second.station;
    return found->second.state;
}

yp2::updateResult yp2::pvt_update(unsigned int key, const utf8& authhash, unsigned long listeners,
                                  long avglistentime, unsigned long newsessions,
                                  unsigned long connects, const utf8& metadata,
                                  const utf8& source) {
    updateResult result;
    stackLock guard(serverMapLock);
    auto found = existingEntry(serverMap, key);
    yp2_server_state& entry = found->second;
    const bool debug = globalConfig.yp2Debug();
    // Only a listed entry sends an update. In other states the call leaves at most a debug line,
    // and result.sent is not set.
    if (entry.state == addState_listed) {
        throwIfNoServerId(entry.serverId, key);
        // The extension goes out unescaped, so only text that is plain XML is sent as it is.
        const utf8 extension = yp2Commands::isSafeMetadata(metadata) ? metadata : utf8();
        const utf8 text =
            yp2Commands::updateCommand(entry.serverId, authhash, source, listeners, avglistentime,
                                       newsessions, connects, extension);
        const webClient::request r = yp2Commands::commandRequest(key, cmdUpdate, text);
        if (debug) {
            logDebug(utf8("[YP2] ") + "pvt_update" + " " + keyText(key) + stringUtil::eol() +
                     webClientText::maskAuthhash(text));
        }
        queueRequest(r);
        result.sent = true;
    } else if (entry.state != entry.lastSeenState) {
        // Remembering the state limits the message to one per change, however often update is
        // called while the add is open.
        entry.lastSeenState = entry.state;
        if (debug) {
            logDebug(utf8("[YP2] ") + "pvt_update" + " add still pending for " + keyText(key) +
                     " [" + stringUtil::tos(entry.state) + "] [" +
                     stringUtil::tos(entry.pendingCount) + "]");
        }
        ++entry.pendingCount;
    }
    // Replaces the configured interval that update starts from with the one kept in the station's
    // entry.
    result.updatefreq = entry.station.updatefreq;
    return result;
}

void yp2::pvt_remove(unsigned int key, const utf8& authhash) {
    stackLock guard(serverMapLock);
    auto found = existingEntry(serverMap, key);
    yp2_server_state& entry = found->second;
    switch (entry.state) {
    // The station cannot be named yet, as its add is still open, so the wish is only noted. If
    // that add fails, gotFailure erases the entry.
    case addState_pending:
        entry.lastSeenState = addState_pending;
        entry.state = addState_removePending;
        return;
    case addState_listed:
        throwIfNoServerId(entry.serverId, key);
        if (globalConfig.yp2Debug()) {
            logDebug("[YP2] Sending remove for " + entry.logString());
        }
        // The entry stays in the table while the remove is on its way; gotFailure erases it if the
        // request is given up.
        pvt_queue_remove(key, entry.serverId, authhash);
        return;
    // No add is open and nothing is listed, so there is nothing to tell the directory and the
    // entry can go at once. entry and found must not be used after the erase.
    case addState_none:
    case addState_failed:
        if (globalConfig.yp2Debug()) {
            logDebug(utf8("[YP2] ") + "pvt_remove" +
                     " erasing map entry for key=" + stringUtil::tos(key));
        }
        serverMap.erase(found);
        return;
    // A second remove while the first still waits for the add ends here, since
    // addState_removePending has no case of its own; remove logs the exception.
    default:
        throwEx<std::runtime_error>(utf8("[YP2] ") + "pvt_remove" + " Internal error. Bad state");
    }
}

// Catches its own exceptions, so a command that cannot be built is logged here and the entry keeps
// its state. The caller holds serverMapLock.
void yp2::pvt_queue_remove(unsigned int key, const utf8& serverId, const utf8& authhash) {
    try {
        const utf8 text = yp2Commands::removeCommand(serverId, authhash);
        const webClient::request r = yp2Commands::commandRequest(key, cmdRemove, text);
        if (globalConfig.yp2Debug()) {
            logDebug(utf8("[YP2] ") + "pvt_queue_remove" + " " + keyText(key) + stringUtil::eol() +
                     webClientText::maskAuthhash(text));
        }
        queueRequest(r);
    } catch (const std::exception& e) {
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
    }
}

// A given-up request must not leave its entry stuck: an add goes to failed (so a later add
// retries it), a remove ends the entry as its answer would have.
void yp2::gotFailure(const request& r) {
    const unsigned int key = static_cast<unsigned int>(r.userData2);
    if (globalConfig.yp2Debug()) {
        logDebug(utf8("gotFailure") + "Reqest " + keyText(key) +
                 " cmd=" + stringUtil::tos(r.userData3) + stringUtil::eol());
    }
    // The cast lets one comparison turn down negative values too: -1 becomes the largest unsigned
    // int. Only 0 to 2 go on.
    if (static_cast<unsigned int>(r.userData3) > 2) {
        logError("[YP2] Internal error. Unknown cmd value in failure ( " +
                 stringUtil::tos(r.userData3) + ")");
        return;
    }
    stackLock guard(serverMapLock);
    // The entry may have been erased since the request was queued; there is then nothing left to
    // settle.
    auto found = serverMap.find(key);
    if (found == serverMap.end())
        return;
    yp2_server_state& entry = found->second;
    // lastAddTime is not renewed, so the wait before the next add counts from when this one was
    // queued, not from its failure. A failed update matches none of these branches and changes
    // nothing.
    if (r.userData3 == cmdAdd && entry.state == addState_pending) {
        entry.lastSeenState = entry.state;
        entry.state = addState_failed;
    } else if (r.userData3 == cmdAdd && entry.state == addState_removePending) {
        // The erase ends the entry reference, so the message below uses the local key.
        serverMap.erase(found);
        logWarning("[YP2] remove called while add was pending. Deleting serverMap "
                   "entry " +
                   keyText(key));
    } else if (r.userData3 == cmdRemove) {
        serverMap.erase(found);
    }
}
