// config::applyStreamUpdates: the reload's comparison of one stream. Every per-stream option
// with a reload bit (the stream column of optionTable.h) is one row: its value for the stream
// after the fallback is compared on both sides, and a difference gives the live stream the
// fresh value and sets the row's bit in the returned mask. The two passwords and the two list
// files have rows of their own: an empty password is refused, and a changed ban or reserved-IP
// file reloads or clears the stream's list. Runs on the administration's network thread under
// the live object's configuration lock (then the lists take their own).
#include "config/config.h"

#include "config/configAccessLists.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"

#include <string>

namespace {

// One stream as a row sees it: its id and its position in the live and in the fresh object.
struct streamSides_t {
    unsigned long id;
    std::string idText;
    config& live;
    unsigned long livePos;
    config const& fresh;
    unsigned long freshPos;
};

typedef unsigned long (*rowUpdate_t)(streamSides_t const& sides, unsigned long bit);

// One option's comparison. Both sides fall back to the live server-wide values: of these the
// reload takes over only password, and that before the streams are compared, so an unchanged
// file compares equal, and an override taken out of it changes the stream once.
template <typename T>
unsigned long updateValue(streamSides_t const& s, unsigned long bit,
                          T (config::*effective)(unsigned long, config const&) const,
                          void (config::*assign)(unsigned long, T const&)) {
    T const next = (s.fresh.*effective)(s.freshPos, s.live);
    if ((s.live.*effective)(s.livePos, s.live) == next) {
        return 0;
    }
    (s.live.*assign)(s.livePos, next);
    return bit;
}

// The row of one option; the rows below have code of their own.
template <typename T, T (config::*effective)(unsigned long, config const&) const,
          void (config::*assign)(unsigned long, T const&)>
unsigned long updateRow(streamSides_t const& s, unsigned long bit) {
    return updateValue<T>(s, bit, effective, assign);
}

// The source password: never an empty one, which would let any encoder in.
template <>
unsigned long updateRow<uniString::utf8, &config::effective_stream_password,
                        &config::native_assign_stream_password>(streamSides_t const& s,
                                                                unsigned long bit) {
    if (s.fresh.effective_stream_password(s.freshPos, s.live).empty() &&
        !s.live.effective_stream_password(s.livePos, s.live).empty()) {
        logError("[CONFIG] 'password' cannot be set to empty. Not applying this change to "
                 "stream config# " +
                 s.idText);
        return 0;
    }
    return updateValue<uniString::utf8>(s, bit, &config::effective_stream_password,
                                        &config::native_assign_stream_password);
}

// The admin password: a given one must not be empty; one no longer given is emptied, so that
// the stream falls back to the server-wide admin password (not copied into the stream).
template <>
unsigned long updateRow<uniString::utf8, &config::effective_stream_adminPassword,
                        &config::native_assign_stream_adminPassword>(streamSides_t const& s,
                                                                     unsigned long bit) {
    uniString::utf8 const next = s.fresh.effective_stream_adminPassword(s.freshPos, s.live);
    if (s.live.effective_stream_adminPassword(s.livePos, s.live) == next) {
        return 0;
    }
    bool const given = s.fresh.read_stream_adminPassword(s.freshPos);
    uniString::utf8 const own = s.fresh.stream_adminPassword(s.freshPos);
    if (given && own.empty()) {
        logError("[CONFIG] 'adminpassword' cannot be set to empty. Not applying this change "
                 "to stream config# " +
                 s.idText);
        return 0;
    }
    s.live.native_assign_stream_adminPassword(s.livePos, given ? own : uniString::utf8());
    return bit;
}

// A changed list file loads the new one (an empty name goes to the server-wide list, whose
// load reports the missing name); a file no longer given empties the stream's list.
unsigned long updateListFile(streamSides_t const& s, unsigned long bit,
                             uniString::utf8 (config::*file)(unsigned long) const,
                             bool (config::*given)(unsigned long) const,
                             void (config::*assign)(unsigned long, uniString::utf8 const&),
                             void (*load)(uniString::utf8 const&, unsigned long),
                             void (*clear)(unsigned long)) {
    uniString::utf8 const next = (s.fresh.*file)(s.freshPos);
    if ((s.live.*file)(s.livePos) == next) {
        return 0;
    }
    if ((s.fresh.*given)(s.freshPos)) {
        load(next, next.empty() ? 0 : s.id);
    } else {
        clear(s.id);
    }
    (s.live.*assign)(s.livePos, next);
    return bit;
}

template <>
unsigned long updateRow<uniString::utf8, &config::effective_stream_banFile,
                        &config::native_assign_stream_banFile>(streamSides_t const& s,
                                                               unsigned long bit) {
    return updateListFile(s, bit, &config::stream_banFile, &config::read_stream_banFile,
                          &config::native_assign_stream_banFile, &configAccessLists::loadBanFile,
                          &configAccessLists::clearBanList);
}

template <>
unsigned long updateRow<uniString::utf8, &config::effective_stream_ripFile,
                        &config::native_assign_stream_ripFile>(streamSides_t const& s,
                                                               unsigned long bit) {
    return updateListFile(s, bit, &config::stream_ripFile, &config::read_stream_ripFile,
                          &config::native_assign_stream_ripFile, &configAccessLists::loadRipFile,
                          &configAccessLists::clearRipList);
}

struct streamRow_t {
    unsigned long bit; // 0: not compared (the stream id itself)
    rowUpdate_t update;
};

// The rows, one per per-stream option, in the order of the option table.
#define KX_RELOAD_BIT_own(bit) bit
#define KX_RELOAD_BIT_whenSet(serverGetter, bit) bit
#define KX_RELOAD_BIT_whenNotEmpty(serverGetter, bit) bit
#define KX_RELOAD_ROW_G(type, family, stream)
#define KX_RELOAD_ROW_S(type, family, stream)                                                      \
    {KX_RELOAD_BIT_##stream, &updateRow<KX_CONFIG_TYPE_##type, &config::effective_##family,        \
                                        &config::native_assign_##family>},
#define KX_RELOAD_ROW(key, scope, type, family, getter, def, deferred, kind, stream)               \
    KX_RELOAD_ROW_##scope(type, family, stream)
#define KX_RELOAD_NO_ROW(key, original)

streamRow_t const streamRows[] = {KX_CONFIG_OPTIONS(KX_RELOAD_ROW, KX_RELOAD_NO_ROW)};

#undef KX_RELOAD_BIT_own
#undef KX_RELOAD_BIT_whenSet
#undef KX_RELOAD_BIT_whenNotEmpty
#undef KX_RELOAD_ROW_G
#undef KX_RELOAD_ROW_S
#undef KX_RELOAD_ROW
#undef KX_RELOAD_NO_ROW

} // namespace

unsigned long config::applyStreamUpdates(config& fresh, streamConfig record) {
    stackLock hold(m_lock);
    unsigned long const id = record.ID;
    if (id == 0) {
        return 0;
    }
    // A record whose values all equal the defaults (a streamid line alone, perhaps with
    // passwords) is still in the file and compared like any other: a stream is removed only
    // when no streamid line names it, and that is the reload's removal, not this comparison.
    std::string const idText = stringUtil::tos(id);
    streamSides_t const sides{
        id, idText, *this, streamPosition(id), fresh, fresh.streamPosition(id)};
    unsigned long mask = 0;
    for (streamRow_t const& row : streamRows) {
        if (row.bit != 0) {
            mask |= row.update(sides, row.bit);
        }
    }
    if (mask == 0) {
        logInfo("[CONFIG] No updates required for stream config# " + idText);
    } else {
        logInfo("[CONFIG] Updates applied to stream config# " + idText +
                " [code: " + stringUtil::tos(mask) + "]");
    }
    return mask;
}
