// The Quillon relay feeder: the stream description from the answer's headers (the content type,
// when they name none, from the first audio message), stream creation, the NAK it may send, the
// hand-back to a new connector and the clean-up. The exchange after the upstream's answer head:
//   upstream -> Quillon messages: 0x5A | 0x00 | type | payload length | payload | 0x00
//   relay    -> "NAK:Unsupported packet type" (same type) for an unknown type up to 0x1FFF,
//               except 0x1051; nothing else, ever
// Runs on the feeder's network thread; reads the configuration getters without a lock and creates
// the stream in the stream registry. The message loop is protocol_relay_quilData.cpp.
#include "protocols/relay/protocol_relay_quil.h"

#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/throwEx.h"
#include "protocols/relay/relayFeederSupport.h"
#include "protocols/relay/relayText.h"
#include "service/runner/serviceClock.h"
#include "service/stream/quilMessage.h"
#include "service/stream/streamData.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr int quillon20DataType = 1;
constexpr int quillon21DataType = 2;
// What may come before the first audio message while the stream's type is unknown: far more
// than the metadata documents an upstream sends ahead of its audio. An upstream that sends more
// gets its stream without a type.
constexpr size_t maxHeldBeforeAudio = 256 * 1024;

const sourceKind_t relayQuilKind{"protocol_relay_quil", true, " Larkspan2/Quil Relay disconnected"};

} // namespace

protocol_relay_quil::protocol_relay_quil(
    bool quillon20, int socket, const config::streamConfig& stream, const uniString::utf8& host,
    const uniString::utf8& address, int port, const uniString::utf8& path,
    const std::map<uniString::utf8, uniString::utf8>& headers, std::vector<unsigned char> early)
    : sourceStates(socket, relayFeederSupport::logPrefix(host, port, path, stream.ID),
                   relayQuilKind, stream.ID, &protocol_relay_quil::state_Initial),
      m_config(stream), m_host(host), m_address(address), m_port(port), m_path(path),
      m_headers(headers), m_sendBuffer(quilMaxFrame), m_upstream(std::move(early)),
      m_startTime(serviceNow()), m_followUp(&protocol_relay_quil::state_StreamDataGet) {
    m_configData.type = quillon20 ? quillon20DataType : quillon21DataType;
    if (debugOn()) {
        logDebug("protocol_relay_quil");
    }
}

protocol_relay_quil::~protocol_relay_quil() {
    if (debugOn()) {
        logDebug("~protocol_relay_quil");
    }
}

bool protocol_relay_quil::debugOn() const {
    return globalConfig.relayQuilDebug();
}

// Whether the next connector waits is judged before the stream goes back; the stream goes back
// before the connector exists, so that it finds the stream free.
void protocol_relay_quil::failed() {
    const bool waitFirst = relayFeederSupport::reconnectShouldWait(streamCreated, m_startTime);
    giveBack();
    relayFeederSupport::scheduleConnector(m_config, waitFirst);
}

runnable::timeSliceResult protocol_relay_quil::state_Initial() {
    renewProgress();
    const int dataType = m_configData.type;
    m_configData = relayText::quilConfigFromHeaders(m_headers, dataType, logPrefix);
    m_configData.icyPub = globalConfig.effective_stream_allowPublicRelay(m_config.ID) ? 1 : 0;
    m_inBuffer.reserve(static_cast<size_t>(m_configData.maxPayloadSize) + quilFrameOverhead);
    if (m_configData.mimeType.empty()) {
        // The head names no type (a 2.0 upstream, ours among them): the first audio message
        // tells it, so that the stream is built as what it is (its listeners' content type, its
        // intro and backup files' message type).
        return waitForNextMessage(&protocol_relay_quil::state_HoldUntilAudio);
    }
    createStream();
    state = &protocol_relay_quil::state_StreamDataGet;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

// A message read before the stream exists is held; the first audio message names the type, and
// everything held is read again, in order, into the new stream.
runnable::timeSliceResult protocol_relay_quil::state_HoldUntilAudio() {
    const uint16_t type = quilFrameType(m_inBuffer.data());
    m_heldBeforeAudio.insert(m_heldBeforeAudio.end(), m_inBuffer.begin(), m_inBuffer.end());
    const bool audio = type >= quilType(quilMessageType::firstAudio);
    if (!audio && m_heldBeforeAudio.size() < maxHeldBeforeAudio) {
        return waitForNextMessage(&protocol_relay_quil::state_HoldUntilAudio);
    }
    if (audio) {
        m_configData.mimeType = streamDataTypes::contentTypeOfQuilAudio(type);
    }
    m_upstream.putBack(m_heldBeforeAudio);
    m_heldBeforeAudio = std::vector<unsigned char>(); // its memory goes
    createStream();
    return waitForNextMessage();
}

void protocol_relay_quil::createStream() {
    if (!takeStream(m_configData, relayFeederSupport::relaySource(m_config))) {
        throwEx<std::runtime_error>(
            logPrefix + " Could not create stream, a source is probably already connected.");
    }
    logInfo(logPrefix + " Stream configuration " + m_configData.toLogString());
    logInfo(logPrefix + " Relay connected using " +
            (m_configData.type == quillon21DataType ? "Larkspan 2" : "Quillon") + " protocol");
}

runnable::timeSliceResult protocol_relay_quil::state_StreamDataGet() {
    if (debugOn()) {
        logDebug("state_StreamDataGet");
    }
    return waitForNextMessage();
}

// The silence limit counts from the message just handled or the reply just sent.
runnable::timeSliceResult protocol_relay_quil::waitForNextMessage(state_t handler) {
    renewProgress();
    m_inBuffer.clear();
    state = &protocol_relay_quil::state_GetPacket;
    m_followUp = handler;
    if (m_upstream.holdsEarlyBytes()) {
        return runAgain(); // bytes that came with the head are still to be read
    }
    return waitUntilReadable(socket, silenceLimit());
}

runnable::timeSliceResult protocol_relay_quil::loadAndSendMsg(const char* text, uint16_t type,
                                                              state_t followUp) {
    unsigned long frameLength = 0;
    const unsigned long left =
        formMessage(std::string(text), static_cast<unsigned long>(m_configData.maxPayloadSize),
                    type, m_sendBuffer.data(), m_sendBuffer.size(), frameLength);
    if (left != 0 || frameLength == 0) {
        // A cut reply would tell the upstream something else; without room, none is sent.
        state = followUp;
        return runAgain();
    }
    m_out.queue(m_sendBuffer.data(), frameLength, followUp);
    state = &protocol_relay_quil::state_SendBuffer;
    return waitUntilWritable(socket, silenceLimit());
}

runnable::timeSliceResult protocol_relay_quil::state_SendBuffer() {
    if (debugOn()) {
        logDebug("state_SendBuffer");
    }
    return sendQueued(m_out, state);
}
