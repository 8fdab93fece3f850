// The reload's configuration steps, in their fixed order, on the live object. Runs on the
// administration's network thread; each configuration operation takes the live lock itself.
#include "config/configReload.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <memory>

namespace {

configReloadObserver noObserver;

bool holdsAnyMissingFrom(config::streamConfigs_t const& map, config::streamConfigs_t const& other) {
    for (auto const& entry : map) {
        if (other.count(entry.first) == 0) {
            return true;
        }
    }
    return false;
}

// Brings the live streams in line with the fresh map: a stream the file no longer names is
// removed (its own values, passwords included, end with it), one it names afresh is added, and
// every other one is compared, whatever the sizes of the two maps.
void alignStreams(config& live, config& fresh, configReloadObserver& observer) {
    config::streamConfigs_t const freshMap = fresh.getStreamConfigs();
    config::streamConfigs_t const liveMap = live.getStreamConfigs();
    for (auto const& entry : liveMap) {
        if (freshMap.count(entry.first) == 0) {
            observer.streamRemoving(entry.second);
            live.removeStreamConfig(entry.second);
        }
    }
    if (holdsAnyMissingFrom(freshMap, liveMap)) {
        observer.streamsAdding(liveMap.size());
    }
    for (auto const& entry : freshMap) {
        if (liveMap.count(entry.first) == 0) {
            live.addStreamConfig(entry.second);
            continue;
        }
        observer.streamUpdated(entry.second, live.applyStreamUpdates(fresh, entry.second));
    }
}

} // namespace

bool reloadStreamConfigs(config& live, configReloadObserver* observer) {
    configReloadObserver& hooks = observer ? *observer : noObserver;
    uniString::utf8 const file = live.confFile();
    auto const fresh = std::make_unique<config>();
    if (!fresh->load(file)) {
        logError(live.logSection() + "Could not reload the stream configs: `" + file +
                 "' cannot be read. Nothing was changed.");
        return false;
    }

    // An empty server-wide password would let any source log in.
    uniString::utf8 const password = fresh->password();
    if (password != live.password()) {
        if (password.empty()) {
            logError(live.logSection() +
                     "'password' cannot be set to empty. Not applying this change to the "
                     "server-wide config");
        } else {
            live.setOption("password", password);
            hooks.passwordChanged();
        }
    }

    alignStreams(live, *fresh, hooks);

    bool const require = fresh->requireStreamConfigs();
    if (require != live.requireStreamConfigs()) {
        live.setOption("requirestreamconfigs", require ? "1" : "0");
        hooks.requireStreamConfigsChanged(require);
    }

    live.checkPasswords(live.getStreamConfigs());
    return true;
}
