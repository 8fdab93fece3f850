// The RTMP listener's message loop: reading chunks into the inbound buffer, assembling one
// message at a time, and dispatching it: Window Acknowledgement Size and the Set Buffer Length
// user control event are noted, AMF0 commands go to the command handlers, every other type ends
// the connection. Runs on the connection's network thread.
#include "protocols/rtmp/protocol_RTMPClient.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr size_t windowAckPayloadSize = 4;
constexpr size_t userControlEventSize = 2;
constexpr size_t setBufferLengthSize = 10;
constexpr unsigned setBufferLengthEvent = 3;

} // namespace

runnable::timeSliceResult protocol_RTMPClient::state_WaitForMessage() {
    debugState("state_WaitForMessage");
    nextState = &protocol_RTMPClient::state_GotMessage;
    state = &protocol_RTMPClient::state_RecvMsg;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_RecvMsg() {
    debugState("state_RecvMsg");
    currentMessage.clear();
    if (!recvData(currentMessage)) {
        return waitForPeerBytes();
    }
    if (globalConfig.RTMPClientDebug()) {
        logDebug("state_RecvMsg received msg" + dumpMessage(currentMessage));
    }
    state = nextState;
    return runAgain();
}

// Reads what the socket has into the free part of the inbound buffer, then assembles the
// message at its front; the bytes behind that message stay for the next one. As for the
// handshake, the read limit counts from the accept: the commands up to play must have come
// within it, however a peer spreads its bytes.
bool protocol_RTMPClient::recvData(message& into) {
    receiveSinceAccept(inboundBufferSize);

    int consumed = 0;
    const bool whole =
        chunks.parseChunks(inbound.data(), fillCount, consumed, chunkSize, into.payload,
                           into.typeId, into.chunkStreamId, into.messageStreamId, logPrefix);
    if (consumed > 0) {
        std::memmove(inbound.data(), inbound.data() + consumed,
                     static_cast<size_t>(fillCount - consumed));
        fillCount -= consumed;
    }
    if (whole) {
        return true;
    }
    if (fillCount == inboundBufferSize) {
        throwEx<std::runtime_error>(logPrefix + " inbound data buffer exceeded");
    }
    return false;
}

void protocol_RTMPClient::receiveSinceAccept(int target) {
    if (sinceAccept.reached(readTimeLimit(), serviceSteadyNow())) {
        throwEx<std::runtime_error>(logPrefix + " Timeout waiting for data");
    }
    while (fillCount < target) {
        const ssize_t r =
            ::recv(socket, inbound.data() + fillCount, static_cast<size_t>(target - fillCount), 0);
        const afterReceive next = judgeReceive(r, logPrefix);
        if (next == afterReceive::wait) {
            return;
        }
        if (next == afterReceive::use) {
            fillCount += static_cast<int>(r);
        }
    }
}

runnable::timeSliceResult protocol_RTMPClient::waitForPeerBytes() const {
    return waitUntilReadable(socket, sinceAccept.left(readTimeLimit(), serviceSteadyNow()));
}

runnable::timeSliceResult protocol_RTMPClient::state_GotMessage() {
    debugState("state_GotMessage");
    const std::vector<unsigned char>& payload = currentMessage.payload;
    switch (currentMessage.typeId) {
    case rtmpMessageType::windowAcknowledgementSize:
        if (payload.size() != windowAckPayloadSize) {
            throwEx<std::runtime_error>(
                logPrefix + " Bad payload size for Window Acknowledgement message, got " +
                stringUtil::tos(payload.size()) + " expected 4.");
        }
        clientAckWindow = static_cast<int>(rtmpChunkStream::readBE32(payload.data()));
        if (globalConfig.RTMPClientDebug()) {
            logDebug(logPrefix + " WAS from client is " +
                     stringUtil::tos(static_cast<uint32_t>(clientAckWindow)));
        }
        state = &protocol_RTMPClient::state_WaitForMessage;
        return runAgain();
    case rtmpMessageType::userControl:
        return handle_USER_CONTROL_message();
    case rtmpMessageType::amf0Command:
        return handle_AMF0_message();
    default:
        throwEx<std::runtime_error>(logPrefix + " " + "state_GotMessage" +
                                    " cannot dispatch message type " +
                                    stringUtil::tos(static_cast<int>(currentMessage.typeId)));
    }
}

runnable::timeSliceResult protocol_RTMPClient::handle_USER_CONTROL_message() {
    debugState("handle_USER_CONTROL_message");
    const std::vector<unsigned char>& payload = currentMessage.payload;
    if (payload.size() < userControlEventSize) {
        throwEx<std::runtime_error>(logPrefix + " User control message has insufficient data.");
    }
    const unsigned event = (static_cast<unsigned>(payload[0]) << 8) | payload[1];
    if (event != setBufferLengthEvent) {
        throwEx<std::runtime_error>(logPrefix + " User control message type " +
                                    stringUtil::tos(event) + " is not supported.");
    }
    if (payload.size() < setBufferLengthSize) {
        throwEx<std::runtime_error>(logPrefix +
                                    " Set Buffer user control message has insufficient data.");
    }
    // Bytes 2 to 5 name the message stream; the length alone is noted.
    clientBufferLength = static_cast<int>(rtmpChunkStream::readBE32(payload.data() + 6));
    if (globalConfig.RTMPClientDebug()) {
        logDebug(logPrefix + " Buffer size from client is " + stringUtil::tos(clientBufferLength) +
                 " milliseconds.");
    }
    state = &protocol_RTMPClient::state_WaitForMessage;
    return runAgain();
}
