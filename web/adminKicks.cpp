// Source and listener kicks. The listener key comes from the request: it is matched against
// the keys of the stream's listener records, and only the pointer the statistics themselves
// hold for the matching record is handed back to them, so nothing the request names is ever
// followed. The administration request's two kick modes close the file. Runs on the
// administration connection's network thread.
#include "web/adminKicks.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"
#include "web/protocol_admincgi.h"

#include <cstdlib>
#include <vector>

namespace {

uniString::utf8 streamPage(int streamId) {
    return "/admin.cgi?sid=" + stringUtil::tos(streamId);
}

} // namespace

namespace adminKicks {

uintptr_t listenerKeyOf(uniString::utf8 const& text) {
    return static_cast<uintptr_t>(std::strtoull(text.hideAsString().c_str(), nullptr, 16));
}

uniString::utf8 kickSource(int streamId) {
    if (streamId > 0) {
        streamData::killStreamByID(static_cast<unsigned long>(streamId));
    }
    return streamPage(streamId);
}

uniString::utf8 kickListener(int streamId, uintptr_t key) {
    if (streamId <= 0 || key == 0) {
        return streamPage(streamId);
    }
    unsigned long const id = static_cast<unsigned long>(streamId);
    std::vector<stats::clientData_t> records;
    stats::getClientData(id, records);
    for (stats::clientData_t const& record : records) {
        if (reinterpret_cast<uintptr_t>(record.client) == key) {
            // The statistics look the pointer up again under their lock: a listener that left
            // in the meantime is simply not found.
            stats::kickClient(id, record.client);
            break;
        }
    }
    return streamPage(streamId);
}

} // namespace adminKicks

// "kicksrc" and "kickdst": each marks its target and redirects to the stream's page at once.
// The log names who kicked which source.
void protocol_admincgi::mode_kicksrc(int streamId, timeSliceResult& result) {
    if (streamId > 0) {
        bool connected = false;
        bool listed = false;
        streamData::streamInfo info;
        streamData::getStreamInfo(static_cast<unsigned long>(streamId), connected, listed, info);
        logInfo(
            "[ADMINCGI] " + peerAddr + " kicked the source of stream " + stringUtil::tos(streamId) +
            (connected ? " (" + info.sourceAddress + ":" + stringUtil::tos(info.sourcePort) + ")"
                       : uniString::utf8(" (no source was connected)")));
    }
    sendText(redirect(adminKicks::kickSource(streamId)), result);
}

// The key arrives as the number the request named; it is only compared with the keys of the
// stream's listener records (kickListener), never followed.
void protocol_admincgi::mode_kickdst(int streamId, timeSliceResult& result) {
    uintptr_t const key = adminKicks::listenerKeyOf(queryText("kickdst"));
    sendText(redirect(adminKicks::kickListener(streamId, key)), result);
}
