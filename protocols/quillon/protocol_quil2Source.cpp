// The Quillon 2 source's frame: construction, the time slice, the message reader, the replies and
// the end. The exchange, one message each way at a time:
//   2.1 encoder -> 0x1009 "2.1"                 server -> 0x1009 "ACK:" + cipher key
//   encoder     -> 0x1001 "v:sid:user:password" server -> 0x1001 "ACK:v:Allow" or a NAK, close
//   encoder     -> configuration messages       server -> "ACK..." / "NAK..." of the same type
//   encoder     -> 0x1004 standby               server -> 0x1004 "ACK:Data transfer mode"
//   encoder     -> audio, metadata pieces, pass-through, uploads (few of them answered)
// Runs on the source's network thread; reads the configuration getters without a lock. The
// login, configuration and data states live in the files named after them.
#include "protocols/quillon/protocol_quil2Source.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/quilMessage.h"

#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr int quillon20Type = 1;
constexpr int quillon21Type = 2;
// The stream id is 0 until the login names the stream: the server-wide settings apply before
// that. Until the login is accepted the read limit counts from the accept (a peer that trickles
// its login a byte at a time is dropped as the front door drops a slow head), then from the last
// byte or reply.
const sourceKind_t quil2SourceKind{"protocol_quil2Source", false, nullptr};
// Pieces of stray bytes one slice drops at most before it lets the other connections of its
// network thread run: an encoder sending nothing but garbage cannot hold the thread.
constexpr int maxDroppedPiecesPerSlice = 1024;

} // namespace

protocol_quil2Source::protocol_quil2Source(int socket, const uniString::utf8& host,
                                           const uniString::utf8& address, int port,
                                           const unsigned char* data, unsigned long length,
                                           bool quillon20, serviceSteadyTime acceptedAt)
    : sourceStates(socket, srcLogString(address, port), quil2SourceKind, 0,
                   quillon20 ? &protocol_quil2Source::state_ConfirmPassword
                             : &protocol_quil2Source::state_SendCrypto,
                   acceptedAt),
      m_srcHost(host), m_srcAddress(address), m_srcPort(port),
      m_expectedVersion(quillon20 ? "2" : "2.1"),
      m_nextState(&protocol_quil2Source::state_CloseConnection) {
    holdProgress(true);
    if (debugOn()) {
        logDebug("protocol_quil2Source");
    }
    logInfoLimited(logPrefix + " " + (quillon20 ? "Quillon" : "Larkspan 2") +
                   " source connection.");
    m_configData.type = quillon20 ? quillon20Type : quillon21Type;
    m_configData.maxPayloadSize = static_cast<int>(quilMaxPayload);
    if (length > bufferSize) {
        throwEx<std::runtime_error>(std::string("protocol_quil2Source") +
                                    " Initial data packet too large (" + stringUtil::tos(length) +
                                    ")");
    }
    m_inBuffer.reserve(quilMaxFrame);
    m_inBuffer.assign(data, data + length);
    m_outBuffer.resize(bufferSize);
    // The key is sent before the login names the stream: stream 0, that is the server-wide key.
    m_cipherKey = globalConfig.effective_stream_quilCipherKey(streamID);
}

protocol_quil2Source::~protocol_quil2Source() {
    if (debugOn()) {
        logDebug("~protocol_quil2Source");
    }
}

bool protocol_quil2Source::debugOn() const {
    return globalConfig.quil2SourceDebug();
}

uint16_t protocol_quil2Source::messageType() const {
    return quilFrameType(m_inBuffer.data());
}

uint16_t protocol_quil2Source::payloadLength() const {
    return quilFramePayloadLength(m_inBuffer.data());
}

const unsigned char* protocol_quil2Source::payload() const {
    return m_inBuffer.data() + quilFrameHeaderSize;
}

// After the login the silence limit counts from the message just handled or the reply just
// sent: either is now.
runnable::timeSliceResult protocol_quil2Source::readNextMessage(state_t next) {
    m_inBuffer.clear();
    state = &protocol_quil2Source::state_GetPacket;
    m_nextState = next;
    renewProgress();
    return waitToRead(silenceLimit(), serviceSteadyNow());
}

// Asks the socket for no more than the message lacks: 7 bytes while the header is incomplete
// (the smallest message), then the rest of the payload and the trailer. The announced payload
// length is checked against the limit before a byte of the payload is taken. A piece that does
// not begin with the sync byte is dropped whole: reading finds its footing again at a piece that
// does.
runnable::timeSliceResult protocol_quil2Source::state_GetPacket() {
    const long limit = silenceLimit();
    const serviceSteadyTime entered = serviceSteadyNow();
    throwIfSilent(limit, entered, " Timeout waiting for data");
    const unsigned long maxPayload = static_cast<unsigned long>(m_configData.maxPayloadSize);
    for (int dropped = 0; dropped < maxDroppedPiecesPerSlice;) {
        const unsigned long have = m_inBuffer.size();
        unsigned long wanted = quilFrameOverhead - have;
        if (have >= quilFrameHeaderSize) {
            const unsigned long announced = payloadLength();
            if (announced > maxPayload || announced > quilMaxPayload) {
                throwEx<std::runtime_error>(logPrefix + " quil packet is too large");
            }
            wanted = announced + quilFrameOverhead - have;
        }
        const auto receive = [this](unsigned char* data, unsigned long size) {
            return ::recv(socket, data, size, 0);
        };
        if (!receiveOnto(m_inBuffer, wanted, receive, logPrefix)) {
            return waitToRead(limit, entered);
        }
        renewProgress();
        if (m_inBuffer[0] != quilSyncByte) {
            m_inBuffer.clear();
            ++dropped;
            continue;
        }
        if (m_inBuffer.size() >= quilFrameHeaderSize &&
            m_inBuffer.size() == payloadLength() + quilFrameOverhead) {
            state = m_nextState;
            return runAgain();
        }
    }
    return waitToRead(limit, serviceSteadyNow());
}

// The reply framed into the send buffer. A text longer than the payload limit is cut, and the
// frame sent is exactly what was written. Its send limit counts from now, when the message it
// answers was just read: an encoder that sent only audio for longer than the limit is still
// answered.
void protocol_quil2Source::loadAndSendMsg(const std::string& text, int type, state_t next) {
    renewProgress();
    unsigned long frameLength = 0;
    formMessage(text, static_cast<unsigned long>(m_configData.maxPayloadSize), type,
                m_outBuffer.data(), m_outBuffer.size(), frameLength);
    m_out.queue(m_outBuffer.data(), frameLength, next);
    state = &protocol_quil2Source::state_SendBuffer;
}

runnable::timeSliceResult protocol_quil2Source::sendReply(const std::string& text, int type,
                                                          state_t next) {
    loadAndSendMsg(text, type, next);
    return waitToSendReply();
}

runnable::timeSliceResult protocol_quil2Source::answer(const std::string& text, state_t next) {
    return sendReply(text, messageType(), next);
}

runnable::timeSliceResult protocol_quil2Source::waitToSendReply() const {
    timeSliceResult result;
    result.writeSet.insert(socket);
    return result;
}

runnable::timeSliceResult protocol_quil2Source::state_SendBuffer() {
    if (debugOn()) {
        logDebug("state_SendBuffer");
    }
    return sendQueued(m_out, state);
}

runnable::timeSliceResult protocol_quil2Source::state_CloseConnection() {
    if (debugOn()) {
        logDebug("state_CloseConnection");
    }
    timeSliceResult result;
    result.done = true;
    return result;
}
