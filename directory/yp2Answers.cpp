// yp2: reading the directory's answers, on the client's network thread. gotResponse takes
// serverMapLock (never instanceLock) and hands each complete answer of status 200 to the reader
// of its command; a reader may queue a remove, taking the client's queueLock inside, which keeps
// the lock order serverMapLock before queueLock. Every answer document looks like
//   <yp><resp><status><statuscode>200</statuscode>...</status> ... </resp></yp>
#include "directory/yp2.h"

#include "config/config.h"
#include "directory/yp2Commands.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/zeltxml.h"

#include <memory>

using uniString::utf8;
using yp2Commands::keyText;

namespace {

// Owns the parsed tree, so the node that parseXML hands back is deleted on each way out of a
// reader, including a throw.
typedef std::unique_ptr<zeltxml::node> document_t;

document_t parseBody(const std::vector<unsigned char>& body) {
    return document_t(zeltxml::parseXML(body.data(), static_cast<unsigned long>(body.size())));
}

utf8 textAt(const document_t& doc, const char* path, const utf8& deflt) {
    return zeltxml::subNodeText<utf8>(doc.get(), path, deflt);
}

// Like textAt, but for an int. The default decides what an absent element means: 200 for a missing
// status, 0 for a missing error code, or the present value in response_update.
int numberAt(const document_t& doc, const char* path, int deflt) {
    return zeltxml::subNodeText<int>(doc.get(), path, deflt);
}

// An answer whose status code is not 200 throws "<what>" with the key, the code, and the
// status text after textLabel; a missing status counts as 200.
void throwIfRefused(const document_t& doc, const char* what, unsigned int key,
                    const char* textLabel) {
    const int status = numberAt(doc, "/yp/resp/status/statuscode", 200);
    const utf8 statusText = textAt(doc, "/yp/resp/status/statustext", utf8());
    // With key 7, code 400 and the label " text=", an add answer throws "add error. key=7 code=400
    // text=" followed by the status text. Each reader catches this in its own handler and logs it.
    if (status != 200) {
        throwEx<std::runtime_error>(what + keyText(key) + " code=" + stringUtil::tos(status) +
                                    textLabel + statusText);
    }
}

// A required element: "<path> missing" when it is absent.
template <typename T> void requiredAt(const document_t& doc, const char* path, T& out) {
    zeltxml::subNodeTextTHROW<T>(doc.get(), path, out);
}

} // namespace

void yp2::gotResponse(const request& r, const response& answer) {
    // Held until the reader returns, so the readers use serverMap without locking it themselves,
    // and a map entry they refer to can't be erased by another thread that takes this lock.
    stackLock guard(serverMapLock);
    if (globalConfig.yp2Debug()) {
        utf8 body(answer.body.begin(), answer.body.end());
        logDebug(utf8("gotResponse") + "Reqest " + keyText(static_cast<unsigned int>(r.userData2)) +
                 " cmd=" + stringUtil::tos(r.userData3) + stringUtil::eol() + " Response body=[" +
                 stringUtil::eol() + body + stringUtil::eol() + "]");
    }
    switch (r.userData3) {
    case cmdAdd:
        response_add(r, answer);
        return;
    case cmdRemove:
        response_remove(r, answer);
        return;
    case cmdUpdate:
        response_update(r, answer);
        return;
    default:
        logError("[YP2] Internal error. Unknown cmd value in response ( " +
                 stringUtil::tos(r.userData3) + ")");
    }
}

// Settles a pending add. An accepted answer fills the station data and makes the entry listed; a
// refused or incomplete one makes it failed. If a remove was asked in the meantime, the entry ends
// in a queued remove or is erased. A missing entry throws out of gotResponse, since this lookup
// stands before the try block.
void yp2::response_add(const request& r, const response& answer) {
    // commandRequest stored the unsigned key as an int, so a key above 2147483647 travels as a
    // negative number; the cast back restores it.
    const unsigned int key = static_cast<unsigned int>(r.userData2);
    auto found = serverMap.find(key);
    if (found == serverMap.end()) {
        throwEx<std::runtime_error>(utf8("Internal error in ") + "response_add" +
                                    " serverMap entry missing for " + keyText(key));
    }
    yp2_server_state& entry = found->second;
    // Declared outside the try block because the handler below reads the error code and message
    // from the same document.
    document_t doc;
    try {
        doc = parseBody(answer.body);
        throwIfRefused(doc, "add error. ", key, " text=");
        // The directory has just accepted a stream that is no longer wanted. Its id is known only
        // from this answer, so the remove can be queued only now. The entry stays in the map until
        // response_remove erases it.
        if (entry.state == addState_removePending) {
            logWarning("[YP2] remove called while add was pending. Reissuing remove. " +
                       keyText(key));
            entry.serverId = textAt(doc, "/yp/resp/id", utf8());
            pvt_queue_remove(key, entry.serverId, entry.authhash);
            return;
        }
        stationInfo& station = entry.station;
        // A missing required element throws to the handler below, which marks the entry failed.
        // Fields assigned before the throw keep their new values.
        requiredAt(doc, "/yp/resp/updatefreq", station.updatefreq);
        station.backupserver = textAt(doc, "/yp/resp/backupserver", utf8());
        requiredAt(doc, "/yp/resp/station/name", station.name);
        requiredAt(doc, "/yp/resp/station/genre", station.genre);
        station.url = textAt(doc, "/yp/resp/station/url", utf8());
        station.irc = textAt(doc, "/yp/resp/station/irc", utf8());
        station.pagerly = textAt(doc, "/yp/resp/station/pagerly", utf8());
        station.parley = textAt(doc, "/yp/resp/station/parley", utf8());
        // Read before the state changes, so an entry becomes listed only once it has the id that
        // updates and removes must name.
        requiredAt(doc, "/yp/resp/id", entry.serverId);
        entry.lastSeenState = entry.state;
        entry.pendingCount = 0;
        entry.state = addState_listed;
        logInfo("[YP2] Connected to " + globalConfig.ypAddr() +
                ". The station should now be listed in the Larkspan Radio Directory "
                "(YP).");
    } catch (const std::exception& e) {
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
        // The add came to nothing, so there is no listing to remove at the directory and dropping
        // the entry completes the remove.
        if (entry.state == addState_removePending) {
            serverMap.erase(found);
            logWarning("[YP2] remove called while add was pending. Deleting serverMap entry " +
                       keyText(key));
            // The erase has ended the life of entry, so the code below must not run in this case.
            return;
        }
        // Copied before the state is overwritten; in the opposite order both fields would read
        // addState_failed.
        entry.lastSeenState = entry.state;
        entry.state = addState_failed;
        const utf8 message = textAt(doc, "/yp/resp/error/message", utf8());
        const utf8 code = textAt(doc, "/yp/resp/error/code", utf8());
        logError("[YP2] Connection attempt failed. YP2 error code is " + peerText::forLog(code) +
                 " (" + peerText::forLog(message) + ")");
    }
}

// Refreshes the station data of a listed stream. Elements are optional here, unlike in
// response_add: each present value is passed as the default, so an answer that holds only
// updatefreq leaves the name, genre and the rest unchanged.
void yp2::response_update(const request& r, const response& answer) {
    const unsigned int key = static_cast<unsigned int>(r.userData2);
    yp2_server_state& entry = serverMap[key];
    // An update answer can arrive after the entry has left the listed state, for instance once an
    // earlier answer made it failed. It must then change neither the data nor the state.
    if (entry.state != addState_listed)
        return;
    try {
        document_t doc = parseBody(answer.body);
        throwIfRefused(doc, "update error. ", key, " msg=");
        stationInfo& station = entry.station;
        station.updatefreq = numberAt(doc, "/yp/resp/updatefreq", station.updatefreq);
        station.backupserver = textAt(doc, "/yp/resp/backupserver", station.backupserver);
        station.name = textAt(doc, "/yp/resp/station/name", station.name);
        station.genre = textAt(doc, "/yp/resp/station/genre", station.genre);
        station.url = textAt(doc, "/yp/resp/station/url", station.url);
        station.irc = textAt(doc, "/yp/resp/station/irc", station.irc);
        station.pagerly = textAt(doc, "/yp/resp/station/pagerly", station.pagerly);
        station.parley = textAt(doc, "/yp/resp/station/parley", station.parley);
    } catch (const std::exception& e) {
        // The exception text may contain the directory's own status text, so it passes through
        // peerText::forLog before it is logged.
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
        entry.lastSeenState = addState_listed;
        // A refused update ends the listing on this side: the entry is no longer listed, so later
        // update answers are ignored until an add is accepted again.
        entry.state = addState_failed;
    }
}

void yp2::response_remove(const request& r, const response& answer) {
    const unsigned int key = static_cast<unsigned int>(r.userData2);
    if (globalConfig.yp2Debug()) {
        logDebug(utf8("[YP2] ") + "response_remove" + " Erasing serverMap entry for " +
                 keyText(key));
    }
    // Erased before the answer is parsed, so the entry goes even when the directory refuses the
    // remove or sends an unreadable body. A key that is already absent does no harm, as erase by
    // key then does nothing.
    serverMap.erase(key);
    try {
        document_t doc = parseBody(answer.body);
        throwIfRefused(doc, "remove error. ", key, " text=");
        const int errorCode = numberAt(doc, "/yp/resp/error/code", 0);
        utf8 line = "[YP2] Disconnected from " + globalConfig.ypAddr();
        // Status 200 can still come with an error code. Without one the value is 0 and the line
        // reports the de-listing; with 400 or more only the disconnection is logged.
        if (errorCode < 400) {
            line += ". The station should now be de-listed from the Larkspan Radio Directory (YP).";
        }
        logInfo(line);
    } catch (const std::exception& e) {
        logError(utf8("[YP2] ") + peerText::forLog(e.what()));
    }
}
