// Stream configurations: the relay URL parse, the records built from the per-stream option
// lists, the relay list, and adding and removing a stream. Called from the main thread at
// start-up and from network threads (requests, the administration reload); every member of
// config here holds the configuration lock (but streamPosition, which only reads). Server-wide
// fallbacks come from globalConfig.
//
// How the lists describe streams: position N of every per-stream list belongs to the stream
// whose id the streamid list holds at N. Position 0 is no stream (the file cannot name it);
// a position whose streamid is 0 is a removed stream. Positions below a set one are padded
// with the defaults (streamid 1); such padding yields a record only for an id that no set
// position names, so a gap in the numbering never hides a configured stream.
#include "config/config.h"

#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace {

// Where the authority of a URL ("scheme://authority/path") ends: at its first "/", "?" or "#".
std::size_t authorityEnd(uniString::utf8 const& rest) {
    std::size_t const end = rest.find_first_of(uniString::utf8("/?#"));
    return end == uniString::utf8::npos ? rest.size() : end;
}

} // namespace

config::streamConfig::urlObj::urlObj(uniString::utf8 const& text) : m_url(text) {
    if (text.empty()) {
        return;
    }
    std::size_t const scheme = text.find(uniString::utf8("://"));
    if (scheme == uniString::utf8::npos) {
        throwEx<std::runtime_error>("Parse error in relay url (" + text + ")");
    }
    uniString::utf8 rest = text.substr(scheme + 3);
    // "user:password@host" would be read as host "user"; a relay sends no credentials, so the
    // URL is refused, and the text quoted without what stands before the "@".
    std::size_t const at = rest.find('@');
    if (at != uniString::utf8::npos && at < authorityEnd(rest)) {
        throwEx<std::runtime_error>("Refusing relay url (" +
                                    uniString::utf8(text.substr(0, scheme + 3)) + "*" +
                                    uniString::utf8(rest.substr(at)) +
                                    "): it names a user and password before \"@\", which a relay "
                                    "cannot send; give the host alone");
    }
    std::size_t const colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != uniString::utf8::npos && (slash == uniString::utf8::npos || colon < slash)) {
        m_server = rest.substr(0, colon);
        rest.erase(0, colon + 1);
        slash = rest.find('/');
        m_port = configOptions::converted<int>(rest.substr(0, slash));
        rest.erase(0, slash);
    } else {
        m_server = rest.substr(0, slash);
        rest.erase(0, slash);
        m_port = 80;
    }
    m_path = rest.empty() ? uniString::utf8("/") : rest;
}

config::streamConfig::streamConfig(unsigned long id, uniString::utf8 const& authHash_,
                                   uniString::utf8 const& path_, uniString::utf8 const& relayURL_,
                                   unsigned long maxUser_, uniString::utf8 const& adminPassword_,
                                   uniString::utf8 const& password_,
                                   uniString::utf8 const& publicServer_, bool allowRelay_,
                                   bool allowPublicRelay_)
    : ID(id), authHash(authHash_), path(path_), relayURL(relayURL_), maxUser(maxUser_),
      adminPassword(adminPassword_), password(password_), publicServer(publicServer_),
      allowRelay(allowRelay_), allowPublicRelay(allowPublicRelay_) {}

bool config::positionIsStream(unsigned long position) const {
    return position != 0 && stream_ID(position) != 0;
}

namespace {

// Why the relay URL cannot be used; empty when it can (or when none is given).
std::string relayURLRefusal(uniString::utf8 const& url) {
    try {
        config::streamConfig::urlObj const parsed(url);
        return std::string();
    } catch (std::exception const& e) {
        return e.what();
    }
}

} // namespace

// A relay URL that cannot be used leaves the stream without a relay (load logged why): the
// server and every other stream stay on the air.
config::streamConfig config::recordAt(unsigned long i) const {
    unsigned long maxUser = stream_maxUser(i);
    if (maxUser > globalConfig.maxUser()) {
        maxUser = 0;
    }
    uniString::utf8 relayURL = stream_relayURL(i);
    if (!relayURLRefusal(relayURL).empty()) {
        relayURL.clear();
    }
    return streamConfig(stream_ID(i), stream_authHash(i), stream_path(i), relayURL, maxUser,
                        effective_stream_adminPassword(i, globalConfig),
                        effective_stream_password(i, globalConfig),
                        effective_stream_publicServer(i, globalConfig),
                        effective_stream_allowRelay(i, globalConfig),
                        effective_stream_allowPublicRelay(i, globalConfig));
}

config::streamConfigs_t config::streamConfigsLocked() const {
    streamConfigs_t result;
    std::set<unsigned long> setIds;
    unsigned long const count = count_stream_ID();
    for (unsigned long i = 1; i < count; ++i) {
        if (!positionIsStream(i)) {
            continue;
        }
        unsigned long const id = stream_ID(i);
        bool const isSet = read_stream_ID(i);
        if (!isSet && setIds.count(id) != 0) {
            continue;
        }
        result[id] = recordAt(i);
        if (isSet) {
            setIds.insert(id);
        }
    }
    return result;
}

config::streamConfigs_t config::getStreamConfigs() const {
    stackLock hold(m_lock);
    return streamConfigsLocked();
}

std::vector<config::streamConfig> config::getRelayList() const {
    stackLock hold(m_lock);
    std::vector<streamConfig> relays;
    unsigned long const count = count_stream_ID();
    for (unsigned long i = 1; i < count; ++i) {
        if (!positionIsStream(i)) {
            continue;
        }
        streamConfig record = recordAt(i);
        if (record.relayURL.isSet()) {
            relays.push_back(std::move(record));
        }
    }
    if (!relays.empty() || relayServer().empty()) {
        return relays;
    }
    uniString::utf8 const url =
        "http://" + relayServer() + ":" + stringUtil::tos(relayPort()) + "/";
    relays.emplace_back(1, uniString::utf8(), uniString::utf8(), url, 0,
                        effective_stream_adminPassword(1, globalConfig),
                        effective_stream_password(1, globalConfig),
                        effective_stream_publicServer(1, globalConfig),
                        effective_stream_allowRelay(1, globalConfig),
                        effective_stream_allowPublicRelay(1, globalConfig));
    return relays;
}

// The position whose values make the stream's record, as streamConfigsLocked picks it: the last
// position naming the id, where a padded position never replaces one the file set. The id
// itself when no position names it.
unsigned long config::streamPosition(unsigned long id) const {
    unsigned long found = 0;
    bool foundSet = false;
    unsigned long const count = count_stream_ID();
    for (unsigned long i = 1; i < count; ++i) {
        if (stream_ID(i) != id) {
            continue;
        }
        bool const isSet = read_stream_ID(i);
        if (!isSet && foundSet) {
            continue;
        }
        found = i;
        foundSet = foundSet || isSet;
    }
    return found == 0 ? id : found;
}

// The stream goes to the position of its id, unless another stream holds that position (a
// file may number its positions freely): then it goes after the last position. Positions
// skipped on the way are marked as no stream, so no padded id 1 appears with them.
void config::addStreamConfig(streamConfig const& record) {
    stackLock hold(m_lock);
    unsigned long const id = record.ID;
    if (id == 0) {
        return;
    }
    unsigned long const count = count_stream_ID();
    unsigned long position = id;
    if (position < count && read_stream_ID(position) && stream_ID(position) != id &&
        stream_ID(position) != 0) {
        position = count;
    }
    if (position > maxStreamIndex) {
        postLogMessage(ZELT_logger::message::makeError(
            "[CONFIG] Could not add stream config# " + stringUtil::tos(id) +
            " (stream positions end at " + stringUtil::tos(maxStreamIndex) + ")"));
        return;
    }
    for (unsigned long gap = std::max(count, 1UL); gap < position; ++gap) {
        native_assign_stream_ID(gap, 0);
    }
    native_assign_stream_ID(position, id);
    native_assign_stream_authHash(position, record.authHash);
    native_assign_stream_path(position, record.path);
    native_assign_stream_relayURL(position, record.relayURL.url());
    native_assign_stream_maxUser(position, record.maxUser);
    logInfo("[CONFIG] Added stream config# " + stringUtil::tos(id));
}

void config::noteUnusableRelayURLsLocked() {
    unsigned long const count = count_stream_ID();
    for (unsigned long i = 1; i < count; ++i) {
        if (!positionIsStream(i)) {
            continue;
        }
        std::string const refusal = relayURLRefusal(stream_relayURL(i));
        if (!refusal.empty()) {
            m_deferredLogMessages.push_back("[CONFIG] Stream " + stringUtil::tos(stream_ID(i)) +
                                            " is not relayed: " + refusal);
        }
    }
}

void config::removeStreamConfig(streamConfig const& record) {
    stackLock hold(m_lock);
    if (record.ID == 0) {
        return;
    }
    removeStreamLocked(record.ID);
}

// Every position that yields the id, padding included, becomes "no stream" and forgets the
// stream's values: a removed stream's own password, rules and limits end with it, and the id
// takes the server-wide values as a stream never configured does. Every other position is
// untouched.
void config::removeStreamLocked(unsigned long id) {
    unsigned long const count = count_stream_ID();
    for (unsigned long i = 1; i < count; ++i) {
        if (stream_ID(i) == id) {
            forgetStreamPositionLocked(i);
            native_assign_stream_ID(i, 0);
        }
    }
    logInfo("[CONFIG] Removed stream config# " + stringUtil::tos(id));
}

#define KX_FORGET_S(family) forget_##family(position);
#define KX_FORGET_G(family)
#define KX_FORGET(key, scope, type, family, getter, def, deferred, kind, stream)                   \
    KX_FORGET_##scope(family)
#define KX_FORGET_NONE(key, original)

void config::forgetStreamPositionLocked(unsigned long position) {
    KX_CONFIG_OPTIONS(KX_FORGET, KX_FORGET_NONE)
}

#undef KX_FORGET_S
#undef KX_FORGET_G
#undef KX_FORGET
#undef KX_FORGET_NONE
