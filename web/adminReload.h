// The configuration reload of the administration interface ("mode=reload"): the running
// server takes over its configuration file's stream configurations, its password and its
// requirestreamconfigs, and disconnects the streams whose running state no longer matches.
// The configuration steps are reloadStreamConfigs' (config/configReload.h); this side stops
// sources and hands new limits to running streams between them. One reload at a time.
// Runs on the administration connection's network thread.
#pragma once

namespace adminReload {

// Masks of the changes that make a running stream reconnect: relay URL, password, public
// server, cipher key, intro and backup file; and the relay permissions, which matter only for
// a stream a relay feeds.
constexpr unsigned long disconnectingChanges = 0x4 | 0x10 | 0x40 | 0x4000 | 0x8000 | 0x10000;
constexpr unsigned long relayPermissionChanges = 0x80 | 0x100;
constexpr unsigned long songHistoryChange = 0x2000;

// Runs the reload; force disconnects every stream configured in both files. False when the
// configuration file could not be read: then nothing was changed.
bool reload(bool force);

} // namespace adminReload
