// Which stream a listener's request path names: "/stream/N..." names stream N, a path equal to
// a configured stream path names that stream (the lowest id first), anything else stream 1.
// The v1 listener attaches by it and the front door checks the stream's own ban list with it.
// An RTMP player names its stream in its play command instead (streamFromPlayName).
// Pure function over a copy of the stream configurations; any thread.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"

#include <cstdint>

struct streamPathMatch_t {
    uint32_t streamID = 1;
    bool namedExplicitly = false; // the path held "/stream/" followed by the number
};

streamPathMatch_t streamFromPath(const uniString::utf8& path,
                                 const config::streamConfigs_t& streams);

// Which stream an RTMP play command's stream name names: a configured stream path, with or
// without its leading "/" (the lowest id first), a decimal number N (stream N), or nothing
// (stream 1); 0 for any other name. A "?" and what follows it (a player's query) is no part of
// the name.
uint32_t streamFromPlayName(const uniString::utf8& name, const config::streamConfigs_t& streams);

// The name an RTMP play names its stream by: its play name, or, when that is empty (players
// given rtmp://host/two send "two" as the connect's application and no play name), the
// connect's application, else the path of its tcUrl, without slashes at either end; without a
// query (which may carry a player's token) in each case.
uniString::utf8 rtmpPlayName(const uniString::utf8& playName, const uniString::utf8& application,
                             const uniString::utf8& tcUrl);
