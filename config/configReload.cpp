// The reload's configuration steps, in their fixed order, on the live object. Runs on the
// administration's network thread; each configuration operation takes the live lock itself.
#include "config/configReload.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

configReloadObserver noObserver;

// The server-wide options whose users read them at each use (a listener's admission, a
// login, a new connection), so that a reload can change them under a running server. Every
// other server-wide option is read once at start (ports, addresses, threads, log files, lists,
// directory, rings) and waits for the next start.
bool takenAtReload(uniString::utf8 const& key) {
    static char const* const keys[] = {
        "adminpassword",      "maxuser",          "listenertime",      "autodumpsourcetime",
        "autodumpusers",      "allowrelay",       "allowpublicrelay",  "riponly",
        "logclients",         "namelookups",      "titleformat",       "urlformat",
        "relayreconnecttime", "maxhttpredirects", "maxheaderlinesize", "maxheaderlinecount",
        "metainterval",       "configrewrite"};
    std::string const text = key.hideAsString();
    bool const debugSwitch = text.size() > 5 && text.compare(text.size() - 5, 5, "debug") == 0;
    return debugSwitch || std::any_of(std::begin(keys), std::end(keys),
                                      [&text](char const* k) { return text == k; });
}

// Options the reload judges elsewhere (password, requirestreamconfigs), that are not values
// (unique, include), or second keys of an option reported under its first key.
bool judgedElsewhere(uniString::utf8 const& key) {
    static char const* const keys[] = {
        "password", "requirestreamconfigs", "unique", "include", "yport", "destip"};
    return std::any_of(std::begin(keys), std::end(keys),
                       [&key](char const* k) { return key == k; });
}

// Takes the changed server-wide options that can change under a running server and names each
// changed one that cannot. Values are not logged: some are passwords.
void takeServerWideOptions(config& live, config const& fresh) {
    for (auto const& entry : fresh.optionTable()) {
        uniString::utf8 const& key = entry.first;
        config::accessor_t const& accessor = entry.second;
        if ((fresh.*accessor.multi)() || judgedElsewhere(key)) {
            continue;
        }
        uniString::utf8 const value = (fresh.*accessor.fetch)(0);
        if (value == (live.*accessor.fetch)(0)) {
            continue;
        }
        if (!takenAtReload(key)) {
            logWarning(live.logSection() + key +
                       " changed in the file: takes effect at the next start");
            continue;
        }
        if (key == "adminpassword" && value.empty()) {
            logError(live.logSection() +
                     "'adminpassword' cannot be set to empty. Not applying this change to the "
                     "server-wide config");
            continue;
        }
        live.setOption(key, value);
        logInfo(live.logSection() + key + " changed in the file: taken");
    }
}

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
    std::vector<uniString::utf8> const invalid = fresh->valueErrors();
    if (!invalid.empty()) {
        for (uniString::utf8 const& text : invalid) {
            logError(text);
        }
        logError(live.logSection() + "Could not reload the stream configs: `" + file + "' holds " +
                 stringUtil::tos(invalid.size()) +
                 (invalid.size() == 1 ? " value that its option does"
                                      : " values that their options do") +
                 " not take. Nothing was changed.");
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

    // Before the streams, whose values fall back to the server-wide ones.
    takeServerWideOptions(live, *fresh);
    alignStreams(live, *fresh, hooks);

    bool const require = fresh->requireStreamConfigs();
    if (require != live.requireStreamConfigs()) {
        live.setOption("requirestreamconfigs", require ? "1" : "0");
        hooks.requireStreamConfigsChanged(require);
    }

    live.checkPasswords(live.getStreamConfigs());
    return true;
}
