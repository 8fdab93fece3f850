// The snapshot of the XML statistics: copies out of the statistics, the stream registry and
// the configuration, each taken in its own call under its owner's lock, so no two locks are
// held together. The administration request's "viewxml" mode, which answers with the
// document of the requested page, closes the file. Runs on the administration connection's
// network thread.
#include "web/adminXmlStats.h"

#include "service/runner/serviceClock.h"
#include "service/stream/stats.h"
#include "web/adminXmlMetadata.h"
#include "web/protocol_admincgi.h"

#include <cstdint>
#include <ctime>

namespace {

constexpr int metadataPage = 5;
constexpr int configsPage = 6;
// The stream's current 3902 metadata messages; the reference is given back at once. The newest
// entry is the one in force at the ring's write position: positions compare modulo 2^32, so no
// fixed position stands for "the newest".
std::vector<unsigned char> currentMetadata(unsigned long id) {
    streamData* stream = streamData::accessStream(id);
    if (stream == nullptr) {
        return {};
    }
    std::vector<unsigned char> bytes;
    try {
        bytes = stream->getKx21Metadata(stream->getKx1WritePosition());
    } catch (...) {
        streamData::streamClientLost(stream);
        throw;
    }
    streamData::streamClientLost(stream);
    return bytes;
}

} // namespace

namespace adminXmlStats {

snapshot_t collectSnapshot(int streamId, int page, bool serverAdmin) {
    unsigned long const id = static_cast<unsigned long>(streamId);
    snapshot_t s;
    s.versions = getVersionStrings();

    std::vector<stats::clientData_t> records;
    stats::getClientData(id, records);
    for (stats::clientData_t const& record : records) {
        s.listeners.push_back({record.connectTime, record.hostName, record.userAgent,
                               reinterpret_cast<uintptr_t>(record.client)});
    }

    uint32_t listeners = 0, average = 0, newLong = 0, newSessions = 0, peak = 0, unique = 0,
             connections = 0;
    stats::getStats(id, listeners, average, newLong, newSessions, peak, unique, connections, false);
    s.currentListeners = listeners;
    s.averageTime = static_cast<long>(average);
    s.peak = peak;
    s.hits = connections;

    bool listed = false;
    streamData::getStreamInfo(id, s.sourceConnected, listed, s.info);

    s.serverMaxUser = globalConfig.maxUser();
    s.requireStreamConfigs = globalConfig.requireStreamConfigs();
    int const shown = pageFor(page);
    if (shown == configsPage) {
        s.streamConfigs = globalConfig.getStreamConfigs();
    }
    if (shown == metadataPage && s.sourceConnected) {
        s.songMetadata = adminXmlMetadata::songMetadataText(currentMetadata(id));
    }
    s.showAuthHash = serverAdmin;
    s.now = serviceNow();
    return s;
}

} // namespace adminXmlStats

// "viewxml": "page" picks the document (0 when absent); "iponly" other than 0 shortens the
// listener entries.
void protocol_admincgi::mode_viewxml(int streamId, timeSliceResult& result) {
    int const page = queryInt("page", 0);
    bool const ipOnly = queryInt("iponly", 0) != 0;
    adminXmlStats::snapshot_t const snapshot =
        adminXmlStats::collectSnapshot(streamId, page, serverWideCredential);
    sendText(adminXmlStats::response(adminXmlStats::document(page, ipOnly, snapshot)), result);
}
