// The option model of config: construction (the option table registered from optionTable.h),
// clearing, the deferred messages, the loaded file's path, the per-stream time-out rule, the
// identity texts and the log settings. Runs on the main thread at start-up and shutdown; the
// getters here are read from any thread.
#include "config/config.h"

#include "foundation/stringUtil.h"

config::config() {
    registerOptions();
}

config::~config() = default;

// The option list is expanded twice. The first pass maps each key's text to the member functions
// that assign, fetch, count and clear its family; the second fills m_readTable from the S rows
// alone, as a G row expands to nothing there.
void config::registerOptions() {
#define KX_CONFIG_REGISTER(key, scope, type, family, getter, def, deferred, kind, stream)          \
    m_optionTable[#key] =                                                                          \
        accessor_t(&config::assign_##family, &config::fetch_##family, &config::count_##family,     \
                   &config::multi_##family, &config::def_##family, &config::clear_##family,        \
                   &config::noAction, deferred != 0, kind##Option);
// An alias takes a copy of its original's accessor, so its row must come after the original's:
// at() throws for a key not yet registered. The second pass gives an alias no m_readTable entry.
#define KX_CONFIG_REGISTER_ALIAS(key, original) m_optionTable[#key] = m_optionTable.at(#original);

    KX_CONFIG_OPTIONS(KX_CONFIG_REGISTER, KX_CONFIG_REGISTER_ALIAS)

#define KX_CONFIG_READ_G(key, family)
#define KX_CONFIG_READ_S(key, family) m_readTable[#key] = &config::read_##family;
#define KX_CONFIG_READ(key, scope, type, family, getter, def, deferred, kind, stream)              \
    KX_CONFIG_READ_##scope(key, family)
#define KX_CONFIG_READ_ALIAS(key, original)

    KX_CONFIG_OPTIONS(KX_CONFIG_READ, KX_CONFIG_READ_ALIAS)

#undef KX_CONFIG_REGISTER
#undef KX_CONFIG_REGISTER_ALIAS
#undef KX_CONFIG_READ_G
#undef KX_CONFIG_READ_S
#undef KX_CONFIG_READ
#undef KX_CONFIG_READ_ALIAS
}

void config::noAction() {}

// Values are reset through the registered clear functions, so a family that also has an alias is
// cleared once per key. The tables themselves stay registered.
void config::clearAll() {
    stackLock hold(m_lock);
    for (auto& entry : m_optionTable) {
        (this->*entry.second.clear)();
    }
    m_deferredLogMessages.clear();
    m_valueErrors.clear();
    m_pendingChanges.clear();
}

std::vector<uniString::utf8> const& config::deferredLogMessages() const {
    stackLock hold(m_lock);
    return m_deferredLogMessages;
}

// The copy is made before the lock is released, so the caller's list is unaffected by a later
// clearAll.
std::vector<uniString::utf8> config::valueErrors() const {
    stackLock hold(m_lock);
    return m_valueErrors;
}

uniString::utf8 config::confFile() const {
    std::lock_guard<std::mutex> hold(m_confFileLock);
    return m_confFile.empty() ? uniString::utf8() : m_confFile.front();
}

// Id 0 is looked up as 1, while 7 stays 7; the fallback values come from globalConfig, not from
// this object.
int config::getAutoDumpSourceTime(unsigned long streamID) const {
    return effective_stream_autoDumpSourceTime(streamID == 0 ? 1 : streamID, globalConfig);
}

uniString::utf8 config::adminCSSCache() const {
    std::lock_guard<std::mutex> hold(m_adminCSSLock);
    return m_adminCSSCache;
}

void config::setAdminCSSCache(uniString::utf8 const& text) {
    std::lock_guard<std::mutex> hold(m_adminCSSLock);
    m_adminCSSCache = text;
}

// The static local keeps the returned reference valid after the call.
uniString::utf8 const& config::programName() const {
    static uniString::utf8 const name("kx_rado2");
    return name;
}

// An empty result also stands for logging switched off, even when a file name is set.
uniString::utf8 config::effectiveLogFile() const {
    stackLock hold(m_lock);
    return _log() ? _logFile() : uniString::utf8();
}

bool config::screenLogEnabled() const {
    stackLock hold(m_lock);
    return _screenLog() && _log();
}

std::pair<uniString::utf8, uniString::utf8> getVersionStrings() {
    static int const serverVersion[4] = {0, 2, 0, 0};
    static int const buildVersion[4] = {0, 0, 19, 0};
    auto const joined = [](int const(&parts)[4]) {
        uniString::utf8 text;
        for (int i = 0; i < 4; ++i) {
            if (i != 0) {
                text += ".";
            }
            text += stringUtil::tos<int>(parts[i]);
        }
        return text;
    };
    return {joined(serverVersion), joined(buildVersion)};
}
