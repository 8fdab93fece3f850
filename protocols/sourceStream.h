// What a source needs to know of the stream it is about to feed: the stream's configured record
// (empty when the stream is not configured) and the address its listeners use (the configured
// path, else "/" for stream 1 and "/stream/N" for the others). Pure lookup in the configuration;
// any source's network thread.
#pragma once

#include "config/config.h"
#include "foundation/urlUtils.h"
#include "service/stream/streamInfo.h"

struct sourceStream_t {
    config::streamConfig stream;
    urlUtils::urlBuilder streamURL;

    // How a local source at that address describes itself to the stream: the stream's
    // configured authhash, listener limit and relay permission, no relay URL (the feeder shell
    // adds the source's wake-up when it creates the stream).
    streamDataTypes::sourceDescription_t sourceDescription(const uniString::utf8& address,
                                                           int port) const;
};

// Throws errorPrefix + "Source rejected. Stream N must be defined in config file" when the
// stream is not configured and requirestreamconfigs is set.
sourceStream_t sourceStreamFor(unsigned long streamID, const uniString::utf8& errorPrefix);
