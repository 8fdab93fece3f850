// What the two relay feeders share: their log prefix, the values they create the local stream
// with and the hand-back to a new connector when their connection fails. Called
// on the feeder's network thread; reads the configuration getters (and, for the authhash, the
// stream configurations under the configuration lock).
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"
#include "service/stream/streamData.h"

#include <ctime>

namespace relayFeederSupport {

// "[RELAY host:port/path sid=N]", the value of a "pass" parameter in the path masked
uniString::utf8 logPrefix(const uniString::utf8& serverName, int port, const uniString::utf8& path,
                          unsigned long streamID);

// The stream's authhash as the configuration holds it now; empty once it is no longer
// configured.
uniString::utf8 currentAuthHash(unsigned long streamID);
// The stream's own URL: this server's port base and the configured stream path.
urlUtils::urlBuilder streamURL(const config::streamConfig& stream);
// How the feeder describes itself to the stream: the upstream's host and port stand for the
// source's address, the configured relay URL is kept with its "pass" value masked (the stream
// shows it to the directory service).
streamData::sourceDescription_t relaySource(const config::streamConfig& stream);

// Whether the connector that follows a failed feeder waits relayreconnecttime before its first
// attempt: when the feeder could not create its stream (a local source holds it) or lived less
// than that long, an immediate reconnect would hammer the upstream.
bool reconnectShouldWait(bool streamCreated, time_t feederStart);
// Hands a new connector for the stream to the network threads.
void scheduleConnector(const config::streamConfig& stream, bool waitFirst);

} // namespace relayFeederSupport
