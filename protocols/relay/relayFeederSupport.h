// What the two relay feeders share: their log prefix, the values they create the local stream
// with, their time slice and the hand-back to a new connector when their connection fails. Called
// on the feeder's network thread; reads the configuration getters (and, for the authhash, the
// stream configurations under the configuration lock).
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"
#include "service/runner/runnable.h"
#include "service/stream/streamData.h"

#include <ctime>
#include <exception>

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

// Creates (or takes over) the relayed stream with the feeder as its source, described by the
// upstream's header map (v1) or its announced configuration (Quillon), the configured relay URL
// standing for the source's address; a kill of the stream wakes the feeder. Null when a source
// already holds the stream.
template <typename Description>
streamData* createStream(const config::streamConfig& stream, const Description& description,
                         runnable& feeder) {
    streamData::sourceDescription_t source = relaySource(stream);
    source.feeder = &feeder.wakeUpHandle();
    return streamData::createNewStream(stream.ID, description, source);
}

// Whether the connector that follows a failed feeder waits relayreconnecttime before its first
// attempt: when the feeder could not create its stream (a local source holds it) or lived less
// than that long, an immediate reconnect would hammer the upstream.
bool reconnectShouldWait(bool streamCreated, time_t feederStart);
// Hands a new connector for the stream to the network threads.
void scheduleConnector(const config::streamConfig& stream, bool waitFirst);

// A feeder's time slice: done for good once its stream was killed (no new connector comes);
// else the feeder's state. A state that throws ends the feeder's connection: whether the next
// connector waits is judged from streamCreated and feederStart as they stand then, cleanup
// lets go of the stream and the socket, the connector is scheduled, and the exception goes on
// to the network thread, which logs it.
template <typename Feeder>
runnable::timeSliceResult
feederTimeSlice(Feeder& feeder, runnable::timeSliceResult (Feeder::*state)(),
                void (Feeder::*cleanup)(), streamData* stream, const config::streamConfig& config,
                const bool& streamCreated, const time_t& feederStart) {
    if (stream && stream->isDead()) {
        runnable::timeSliceResult result;
        result.done = true;
        return result;
    }
    try {
        return (feeder.*state)();
    } catch (const std::exception&) {
        const bool waitFirst = reconnectShouldWait(streamCreated, feederStart);
        (feeder.*cleanup)();
        scheduleConnector(config, waitFirst);
        throw;
    }
}

} // namespace relayFeederSupport
