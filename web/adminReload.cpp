// The administration side of the configuration reload: the start and end log lines, and what
// happens to running streams at each configuration step. Streams are looked up, killed and
// updated through the stream registry, which locks itself; a looked-up stream's reference is
// given back at once. Runs on the administration connection's network thread; a process-wide
// lock keeps two reloads from overlapping.
#include "web/adminReload.h"

#include "config/config.h"
#include "config/configReload.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/threading.h"
#include "service/streamData.h"

#include <vector>

namespace {

ZELT_namespace::mutex reloadLock;

bool streamExists(unsigned long id) {
    streamData* stream = streamData::accessStream(id);
    if (stream == nullptr) {
        return false;
    }
    streamData::streamClientLost(stream);
    return true;
}

void disconnectWhenRunning(unsigned long id) {
    if (streamExists(id)) {
        streamData::killStreamByID(id);
    }
}

std::vector<unsigned long> registeredStreams() {
    std::vector<unsigned long> ids;
    for (unsigned long n = 0;; ++n) {
        unsigned long const id = streamData::enumStreams(n);
        if (id == 0) {
            return ids;
        }
        ids.push_back(id);
    }
}

class streamReconnector : public configReloadObserver {
public:
    explicit streamReconnector(bool force_) : force(force_) {}

    void passwordChanged() override {
        if (streamExists(1)) {
            logInfo(globalConfig.logSection() +
                    "Killing all stream sources due to change of relay options.");
            streamData::killAllStreams();
        }
    }

    void streamsChanging(size_t freshCount, size_t liveCount) override {
        if (freshCount != 0 && freshCount >= liveCount && liveCount == 1 && streamExists(1)) {
            logInfo(globalConfig.logSection() +
                    "Forcing stream source disconnect due to addition of stream config(s).");
            streamData::killAllStreams();
        }
    }

    void streamUpdated(config::streamConfig const& fresh, unsigned long mask) override {
        streamData* stream = streamData::accessStream(fresh.ID);
        if (stream == nullptr) {
            return;
        }
        bool const relayed = streamData::streamHasSourceInfo(fresh.ID);
        bool const disconnect = force || (mask & adminReload::disconnectingChanges) != 0 ||
                                (relayed && (mask & adminReload::relayPermissionChanges) != 0);
        if (disconnect) {
            streamData::killStreamByID(fresh.ID);
        } else {
            streamData::updateSourceInfo(stream, fresh.authHash, fresh.maxUser);
        }
        if ((mask & adminReload::songHistoryChange) != 0) {
            stream->trimSongHistory();
        }
        streamData::streamClientLost(stream);
    }

    void streamRemoving(config::streamConfig const& live) override {
        disconnectWhenRunning(live.ID);
    }

    void requireStreamConfigsChanged(bool value) override {
        if (!value) {
            return;
        }
        config::streamConfigs_t const configured = globalConfig.getStreamConfigs();
        for (unsigned long id : registeredStreams()) {
            if (configured.count(id) != 0 || !streamExists(id)) {
                continue;
            }
            logInfo(globalConfig.logSection() + "Killing source for stream#" + stringUtil::tos(id) +
                    " as it is not in the known stream config(s).");
            streamData::killStreamByID(id);
        }
    }

private:
    bool const force;
};

} // namespace

namespace adminReload {

bool reload(bool force) {
    stackLock oneAtATime(reloadLock);
    uniString::utf8 const file = globalConfig.confFile();
    logInfo(globalConfig.logSection() + "Starting stream config reload from `" + file + "'");
    streamReconnector reconnector(force);
    if (!reloadStreamConfigs(globalConfig, &reconnector)) {
        return false;
    }
    logInfo(globalConfig.logSection() + "Completed stream config reload from `" + file + "'.");
    return true;
}

} // namespace adminReload
