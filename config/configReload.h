// The configuration side of the reload from the administration interface: the running server
// takes over the per-stream settings of its configuration file and the server-wide options
// that can change under a running server. reloadStreamConfigs runs the steps in their fixed
// order on the live object; the administration hooks its own work (stopping sources, handing
// new limits to running streams) into the observer. The comparison of one stream is
// config::applyStreamUpdates.
//
// Threads: the network thread of the administration request. Each configuration operation
// takes the live object's lock for its own duration; one reload at a time (the caller holds
// its own lock across a reload).
#pragma once

#include "config/config.h"

// What the administration does between the configuration steps. Every hook does nothing by
// default.
class configReloadObserver {
public:
    virtual ~configReloadObserver() = default;
    // The live server-wide password has just been changed.
    virtual void passwordChanged() {}
    // Streams that only the fresh file holds are about to be added to the liveCount streams of
    // the live object. Not called when the reload adds none.
    virtual void streamsAdding(size_t liveCount) { (void)liveCount; }
    // A stream that both files hold has been compared; mask is what changed.
    virtual void streamUpdated(config::streamConfig const& fresh, unsigned long mask) {
        (void)fresh;
        (void)mask;
    }
    // A stream that only the live object holds is about to be removed.
    virtual void streamRemoving(config::streamConfig const& live) { (void)live; }
    // The live requirestreamconfigs has just been set to value.
    virtual void requireStreamConfigsChanged(bool value) { (void)value; }
};

// Reloads live's own configuration file into a fresh object and applies it. A file that
// cannot be read, or that holds a value its option does not take, changes nothing: false,
// with error lines. Of the server-wide options it takes password, requirestreamconfigs and
// those read at each use (takenAtReload in the .cpp); each other changed one is named in a
// warning as waiting for the next start. Exceptions of the configuration
// operations (a malformed relay URL in the fresh file) end the reload where they happen and
// reach the caller; the changes made so far stay.
bool reloadStreamConfigs(config& live, configReloadObserver* observer = nullptr);
