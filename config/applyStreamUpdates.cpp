// config::applyStreamUpdates: the reload's comparison of one stream. It gives the live stream
// the values of the fresh file and returns a mask of the options that changed; a changed ban
// or reserved-IP file reloads or clears the stream's list. Runs on the administration's
// network thread under the live object's configuration lock (then the lists take their own).
#include "config/config.h"

#include "config/configAccessLists.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

namespace {

// The mask bits, one per compared per-stream option.
constexpr unsigned long bitAuthHash = 0x1;
constexpr unsigned long bitPath = 0x2;
constexpr unsigned long bitRelayURL = 0x4;
constexpr unsigned long bitMaxUser = 0x8;
constexpr unsigned long bitPassword = 0x10;
constexpr unsigned long bitAdminPassword = 0x20;
constexpr unsigned long bitPublicServer = 0x40;
constexpr unsigned long bitAllowRelay = 0x80;
constexpr unsigned long bitAllowPublicRelay = 0x100;
constexpr unsigned long bitRipOnly = 0x200;
constexpr unsigned long bitAutoDumpSourceTime = 0x400;
constexpr unsigned long bitAutoDumpUsers = 0x800;
constexpr unsigned long bitListenerTime = 0x1000;
constexpr unsigned long bitSongHistory = 0x2000;
constexpr unsigned long bitQuilCipherKey = 0x4000;
constexpr unsigned long bitIntroFile = 0x8000;
constexpr unsigned long bitBackupFile = 0x10000;
constexpr unsigned long bitListFiles = 0x20000;
constexpr unsigned long allBits = 0x3ffff;

// The position whose values make the stream's record, as getStreamConfigs picks it: the last
// position naming the id, where a padded position never replaces one the file set. The id
// itself when no position names it.
unsigned long positionOf(config const& c, unsigned long id) {
    unsigned long found = 0;
    bool foundSet = false;
    unsigned long const count = c.count_stream_ID();
    for (unsigned long i = 1; i < count; ++i) {
        if (c.stream_ID(i) != id) {
            continue;
        }
        bool const isSet = c.read_stream_ID(i);
        if (!isSet && foundSet) {
            continue;
        }
        found = i;
        foundSet = foundSet || isSet;
    }
    return found == 0 ? id : found;
}

// One option compared with the live stored value: the fresh file's own value when it gives
// one for the stream, else the live server-wide value.
template <typename T> struct fallbackOption_t {
    T (config::*liveStored)(unsigned long) const;
    T (config::*freshValue)(unsigned long) const;
    bool (config::*freshRead)(unsigned long) const;
    void (config::*assign)(unsigned long, T const&);
    T (config::*serverWide)() const;
    unsigned long bit;
};

template <typename T>
unsigned long applyFallback(config& live, unsigned long livePos, config const& fresh,
                            unsigned long freshPos, fallbackOption_t<T> const& option) {
    T const stored = (live.*option.liveStored)(livePos);
    T const freshValue = (fresh.*option.freshValue)(freshPos);
    if (stored == freshValue) {
        return 0;
    }
    T const given = (fresh.*option.freshRead)(freshPos) ? freshValue : (live.*option.serverWide)();
    (live.*option.assign)(livePos, given);
    return option.bit;
}

// An empty fresh record names no stream any more.
bool recordIsEmpty(config::streamConfig const& record) {
    return record.authHash.empty() && record.path.empty() && record.relayURL.url().empty() &&
           record.maxUser == 0;
}

} // namespace

unsigned long config::applyStreamUpdates(config& fresh, streamConfig record) {
    stackLock hold(m_lock);
    unsigned long const id = record.ID;
    if (id == 0) {
        return 0;
    }
    std::string const idText = stringUtil::tos(id);
    if (recordIsEmpty(record)) {
        removeStreamLocked(id);
        return allBits;
    }
    unsigned long const pos = positionOf(*this, id);
    unsigned long const freshPos = positionOf(fresh, id);
    unsigned long mask = 0;

    if (native_fetch_stream_authHash(pos) != record.authHash) {
        native_assign_stream_authHash(pos, record.authHash);
        mask |= bitAuthHash;
    }
    if (native_fetch_stream_path(pos) != record.path) {
        native_assign_stream_path(pos, record.path);
        mask |= bitPath;
    }
    if (native_fetch_stream_relayURL(pos) != record.relayURL.url()) {
        native_assign_stream_relayURL(pos, record.relayURL.url());
        mask |= bitRelayURL;
    }
    if (native_fetch_stream_maxUser(pos) != record.maxUser) {
        native_assign_stream_maxUser(pos, record.maxUser);
        mask |= bitMaxUser;
    }

    mask |= applyFallback<uniString::utf8>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_publicServer, &config::stream_publicServer,
         &config::read_stream_publicServer, &config::native_assign_stream_publicServer,
         &config::publicServer, bitPublicServer});
    mask |= applyFallback<bool>(*this, pos, fresh, freshPos,
                                {&config::native_fetch_stream_allowRelay,
                                 &config::stream_allowRelay, &config::read_stream_allowRelay,
                                 &config::native_assign_stream_allowRelay, &config::allowRelay,
                                 bitAllowRelay});
    mask |= applyFallback<bool>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_allowPublicRelay, &config::stream_allowPublicRelay,
         &config::read_stream_allowPublicRelay, &config::native_assign_stream_allowPublicRelay,
         &config::allowPublicRelay, bitAllowPublicRelay});
    mask |=
        applyFallback<bool>(*this, pos, fresh, freshPos,
                            {&config::native_fetch_stream_ripOnly, &config::stream_ripOnly,
                             &config::read_stream_ripOnly, &config::native_assign_stream_ripOnly,
                             &config::ripOnly, bitRipOnly});
    mask |= applyFallback<int>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_autoDumpSourceTime, &config::stream_autoDumpSourceTime,
         &config::read_stream_autoDumpSourceTime, &config::native_assign_stream_autoDumpSourceTime,
         &config::autoDumpSourceTime, bitAutoDumpSourceTime});
    mask |= applyFallback<bool>(*this, pos, fresh, freshPos,
                                {&config::native_fetch_stream_autoDumpUsers,
                                 &config::stream_autoDumpUsers, &config::read_stream_autoDumpUsers,
                                 &config::native_assign_stream_autoDumpUsers,
                                 &config::autoDumpUsers, bitAutoDumpUsers});
    mask |= applyFallback<unsigned long>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_listenerTime, &config::stream_listenerTime,
         &config::read_stream_listenerTime, &config::native_assign_stream_listenerTime,
         &config::listenerTime, bitListenerTime});
    mask |= applyFallback<int>(*this, pos, fresh, freshPos,
                               {&config::native_fetch_stream_songHistory,
                                &config::stream_songHistory, &config::read_stream_songHistory,
                                &config::native_assign_stream_songHistory, &config::songHistory,
                                bitSongHistory});
    mask |= applyFallback<uniString::utf8>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_quilCipherKey, &config::stream_quilCipherKey,
         &config::read_stream_quilCipherKey, &config::native_assign_stream_quilCipherKey,
         &config::quilCipherKey, bitQuilCipherKey});

    // The stream's own password, else the fresh server-wide one; never an empty one.
    if (native_fetch_stream_password(pos) != record.password) {
        uniString::utf8 const given = record.password.empty() ? fresh.password() : record.password;
        if (given.empty()) {
            logError("[CONFIG] 'password' cannot be set to empty. Not applying this change to "
                     "stream config# " +
                     idText);
        } else {
            native_assign_stream_password(pos, given);
            mask |= bitPassword;
        }
    }
    // A given admin password must not be empty; one no longer given falls back to the
    // server-wide admin password.
    uniString::utf8 const freshAdmin = fresh.stream_adminPassword(freshPos);
    if (native_fetch_stream_adminPassword(pos) != freshAdmin) {
        if (!fresh.read_stream_adminPassword(freshPos)) {
            native_assign_stream_adminPassword(pos, uniString::utf8());
            mask |= bitAdminPassword;
        } else if (freshAdmin.empty()) {
            logError("[CONFIG] 'adminpassword' cannot be set to empty. Not applying this change "
                     "to stream config# " +
                     idText);
        } else {
            native_assign_stream_adminPassword(pos, freshAdmin);
            mask |= bitAdminPassword;
        }
    }

    mask |= applyFallback<uniString::utf8>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_introFile, &config::stream_introFile,
         &config::read_stream_introFile, &config::native_assign_stream_introFile,
         &config::introFile, bitIntroFile});
    mask |= applyFallback<uniString::utf8>(
        *this, pos, fresh, freshPos,
        {&config::native_fetch_stream_backupFile, &config::stream_backupFile,
         &config::read_stream_backupFile, &config::native_assign_stream_backupFile,
         &config::backupFile, bitBackupFile});

    // A changed list file loads the new one (an empty name goes to the server-wide list, whose
    // load reports the missing name); a file no longer given empties the stream's list.
    uniString::utf8 const freshBanFile = fresh.stream_banFile(freshPos);
    if (native_fetch_stream_banFile(pos) != freshBanFile) {
        if (fresh.read_stream_banFile(freshPos)) {
            configAccessLists::loadBanFile(freshBanFile, freshBanFile.empty() ? 0 : id);
        } else {
            configAccessLists::clearBanList(id);
        }
        native_assign_stream_banFile(pos, freshBanFile);
        mask |= bitListFiles;
    }
    uniString::utf8 const freshRipFile = fresh.stream_ripFile(freshPos);
    if (native_fetch_stream_ripFile(pos) != freshRipFile) {
        if (fresh.read_stream_ripFile(freshPos)) {
            configAccessLists::loadRipFile(freshRipFile, freshRipFile.empty() ? 0 : id);
        } else {
            configAccessLists::clearRipList(id);
        }
        native_assign_stream_ripFile(pos, freshRipFile);
        mask |= bitListFiles;
    }

    if (mask == 0) {
        logInfo("[CONFIG] No updates required for stream config# " + idText);
    } else {
        logInfo("[CONFIG] Updates applied to stream config# " + idText +
                " [code: " + stringUtil::tos(mask) + "]");
    }
    return mask;
}
