// The relay feeders' shared helpers. The feeder's network thread.
#include "protocols/relay/relayFeederSupport.h"

#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "protocols/relay/protocol_relay.h"
#include "service/process/serverIdentity.h"
#include "service/runner/serviceClock.h"
#include "service/runner/threadedRunner.h"

namespace relayFeederSupport {

uniString::utf8 logPrefix(const uniString::utf8& serverName, int port, const uniString::utf8& path,
                          unsigned long streamID) {
    return "[RELAY " + serverName + ":" + stringUtil::tos(port) + headerLine::redactedForLog(path) +
           " sid=" + stringUtil::tos(streamID) + "]";
}

uniString::utf8 currentAuthHash(unsigned long streamID) {
    const config::streamConfigs_t streams = globalConfig.getStreamConfigs();
    const auto found = streams.find(streamID);
    return found == streams.end() ? uniString::utf8() : found->second.authHash;
}

urlUtils::urlBuilder streamURL(const config::streamConfig& stream) {
    return urlUtils::urlBuilder(uniString::utf8(), stringUtil::tos(serverPortBase.load()),
                                stream.path);
}

streamData::sourceDescription_t relaySource(const config::streamConfig& stream) {
    const config::streamConfig::urlObj& relayURL = stream.relayURL;
    streamData::sourceDescription_t source;
    source.authHash = currentAuthHash(stream.ID);
    source.sourceAddress = relayURL.server();
    source.sourcePort = relayURL.port();
    source.streamURL = streamURL(stream);
    // Shown to the directory service and kept in the stream's record: the upstream's URL with
    // its "pass" value masked, as the log shows it. The connector keeps the URL it asks with.
    source.relayURL = headerLine::redactedForLog(relayURL.url());
    source.maxUsers = stream.maxUser;
    source.allowPublicRelay = stream.allowPublicRelay;
    return source;
}

bool reconnectShouldWait(bool streamCreated, time_t feederStart) {
    return !streamCreated || serviceNow() - feederStart < globalConfig.relayReconnectTime();
}

void scheduleConnector(const config::streamConfig& stream, bool waitFirst) {
    // A feeder that does not ask for the wait had a working feed: its upstream may be back
    // within seconds.
    runnable* connector =
        new protocol_relay(stream, waitFirst ? protocol_relay::retry_t::waitFirst
                                             : protocol_relay::retry_t::afterWorking);
    if (!threadedRunner::scheduleRunnable(connector)) {
        delete connector; // no network thread takes work any more (shutdown)
    }
}

} // namespace relayFeederSupport
