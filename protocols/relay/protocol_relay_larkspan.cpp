// The v1 relay feeder: stream creation, the hand-back to a new connector and the clean-up. What
// the upstream sends after its answer head:
//   audio (icy-metaint bytes) | length byte k | k * 16 bytes "StreamTitle='...';" padded with
//   zero bytes | audio | ...   (all of it audio when there is no icy-metaint)
// Runs on the feeder's network thread; reads the configuration getters without a lock and creates
// the stream in the stream registry. The reading loops are protocol_relay_larkspanData.cpp.
#include "protocols/relay/protocol_relay_larkspan.h"

#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/urlUtils.h"
#include "protocols/relay/protocol_relay.h"
#include "protocols/relay/relayFeederSupport.h"
#include "protocols/relay/relayText.h"
#include "service/process/serverIdentity.h"
#include "service/runner/serviceClock.h"
#include "service/stream/streamData.h"

#include <stdexcept>
#include <utility>

namespace {

const sourceKind_t relayLarkspanKind{"protocol_relay_larkspan", true, " Relay disconnected"};

} // namespace

// Every ring holds several passes of this feeder's writes (streamData's smallest ring).
static_assert(protocol_relay_larkspan::maxAudioPerSlice <= streamData::largestSourceWrite);

protocol_relay_larkspan::protocol_relay_larkspan(
    int socket, const config::streamConfig& stream, const uniString::utf8& serverName,
    const uniString::utf8& serverAddress, int port, const uniString::utf8& path,
    const std::map<uniString::utf8, uniString::utf8>& headers, std::vector<unsigned char> early)
    : sourceStates(socket, relayFeederSupport::logPrefix(serverName, port, path, stream.ID),
                   relayLarkspanKind, stream.ID, &protocol_relay_larkspan::state_Initial),
      m_config(stream), m_serverName(serverName), m_serverAddress(serverAddress), m_port(port),
      m_path(path), m_headers(headers), m_startTime(serviceNow()), m_upstream(std::move(early)) {
    if (globalConfig.relayLarkspanDebug()) {
        logDebug("protocol_relay_larkspan");
    }
}

protocol_relay_larkspan::~protocol_relay_larkspan() {
    if (globalConfig.relayLarkspanDebug()) {
        logDebug("~protocol_relay_larkspan");
    }
}

// Whether the next connector waits is judged before the stream goes back; the stream goes back
// before the connector exists, so that it finds the stream free.
void protocol_relay_larkspan::failed() {
    const bool waitFirst = relayFeederSupport::reconnectShouldWait(streamCreated, m_startTime);
    giveBack();
    relayFeederSupport::scheduleConnector(m_config, waitFirst);
}

runnable::timeSliceResult protocol_relay_larkspan::state_Initial() {
    if (globalConfig.relayLarkspanDebug()) {
        logDebug("state_Initial");
    }
    renewProgress();
    const auto metaint = m_headers.find(uniString::utf8("icy-metaint"));
    m_metadataInterval =
        metaint == m_headers.end() ? 0 : relayText::metadataInterval(metaint->second);
    m_audioCount = 0;

    const bool publicRelay = globalConfig.effective_stream_allowPublicRelay(m_config.ID);
    m_headers[uniString::utf8("icy-pub")] = publicRelay ? "1" : "0";

    if (!takeStream(m_headers, relayFeederSupport::relaySource(m_config))) {
        throwEx<std::runtime_error>(
            logPrefix + " Could not create stream, a source is probably already connected.");
    }
    m_readBuffer.resize(readBufferSize);
    logInfo(logPrefix + " Relay connected using Larkspan protocol");
    state = &protocol_relay_larkspan::state_GetStreamData;
    return readOnNextPass(silenceLimit());
}
