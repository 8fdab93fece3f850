// The administration side of the configuration reload: the start and end log lines, and what
// happens to running streams at each configuration step. Streams are looked up, killed and
// updated through the stream registry, which locks itself; a looked-up stream's reference is
// given back at once. The administration request's "reload" mode closes the file: it runs
// the reload and redirects to the administrator summary, or answers with an error page when
// the configuration file cannot be read (nothing is changed then). Runs on the administration
// connection's network thread; a process-wide lock keeps two reloads from overlapping.
#include "web/adminReload.h"

#include "config/config.h"
#include "config/configReload.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/threading.h"
#include "foundation/xmlEscape.h"
#include "service/stream/specialFileData.h"
#include "service/stream/streamData.h"
#include "web/protocol_admincgi.h"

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

    // Adding a stream configuration leaves the running streams alone: their sources and
    // listeners stay, as they do for a reload that adds nothing.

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

uniString::utf8 refusedReloadAnswer() {
    uniString::utf8 const file = globalConfig.confFile();
    // A file that reads but holds values its options do not take is refused too (the log
    // names each one).
    uniString::utf8 const why = globalConfig.fileReadable(file)
                                    ? " holds values that its options do not take (the log names "
                                      "them)"
                                    : " cannot be read";
    uniString::utf8 const body =
        uniString::utf8("<html><head><title>Larkspan Administrator</title></head><body><h3>Could "
                        "not reload the configuration: the file ") +
        escapeXML(file) + why + ". Nothing was changed.</h3>\n</body></html>";
    return uniString::utf8("HTTP/1.1 500 Internal Server Error\r\nContent-Type:text/html\r\n"
                           "Content-Length: ") +
           stringUtil::tos(body.size()) + "\r\n\r\n" + body;
}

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
    streamDataTypes::specialFileData::warnAboutUnreadableFiles(globalConfig.logSection());
    logInfo(globalConfig.logSection() + "Completed stream config reload from `" + file + "'.");
    return true;
}

} // namespace adminReload

// "reload", with "force=1" to disconnect every stream configured in both files.
void protocol_admincgi::mode_reload(int, timeSliceResult& result) {
    bool const force = queryInt("force", 0) != 0;
    if (!adminReload::reload(force)) {
        sendText(refusedReloadAnswer(), result);
        return;
    }
    sendText(redirect("/admin.cgi?sid=0"), result);
}
