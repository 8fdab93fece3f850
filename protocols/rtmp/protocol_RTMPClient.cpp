// The RTMP listener's lifetime, access rules, handshake and sending. The exchange:
//   player -> C0 (0x03, read by the sniffer), C1 (1536 bytes)
//   server -> S0 (0x03), S1 (1536 bytes), then S2 (C1 with the C1 receipt time in bytes 4-7)
//   player -> C2 (1536 bytes, not checked), then chunked messages:
//             connect, createStream, play (answered), Window Acknowledgement Size and Set Buffer
//             Length (noted), other commands players send around play (tolerated)
//   server -> the connect response, the createStream result, onStatus and onHeaderData, then
//             audio messages until the media file runs short
// A peer the access rules refuse is closed before S0. Runs on the connection's network thread;
// the list and statistics look-ups lock inside their own functions. The message loop is in
// protocol_RTMPClientMessages.cpp, the commands and audio in protocol_RTMPClientCommands.cpp.
#include "protocols/rtmp/protocol_RTMPClient.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "protocols/rtmp/rtmpHandshake.h"
#include "protocols/rtmp/rtmpMediaFile.h"
#include "service/banList.h"
#include "service/connectionIO.h"
#include "service/ripList.h"
#include "service/serviceClock.h"
#include "service/stats.h"

#include <cstdlib>

namespace {

constexpr unsigned long serverWideList = 0;

bool debugOn() {
    return globalConfig.RTMPClientDebug();
}

} // namespace

protocol_RTMPClient::protocol_RTMPClient(int socket_, const uniString::utf8& hostName,
                                         const uniString::utf8& address, int port,
                                         unsigned char /*firstByte: C0, not examined*/)
    : socket(socket_), peerHostName(hostName), peerAddress(address), peerPort(port),
      logPrefix(dstLogString(hostName, port)), inbound(inboundBufferSize),
      epoch(rtmpHandshake::nowMilliseconds()), lastActivity(serviceNow()), startTime(lastActivity),
      limits(startTime), chunks(inboundBufferSize), state(&protocol_RTMPClient::state_CheckAccess),
      nextState(&protocol_RTMPClient::state_CheckAccess) {
    if (debugOn()) {
        logDebug("protocol_RTMPClient");
    }
    unsigned char random[rtmpHandshake::randomBytes];
    for (unsigned char& byte : random) {
        byte = static_cast<unsigned char>(std::rand() & 0xFF);
    }
    handshakeSend = rtmpHandshake::buildS1(epoch, random);
}

protocol_RTMPClient::~protocol_RTMPClient() {
    if (debugOn()) {
        logDebug("~protocol_RTMPClient");
    }
    if (admitted) {
        rtmpMediaFile::close();
        try {
            stats::removeClient(statsStreamID, this);
        } catch (const std::exception& e) {
            logError(e.what());
        }
    }
    socketOps::closeTCPSocket(socket);
}

uniString::utf8 protocol_RTMPClient::name() const {
    return "protocol_RTMPClient";
}

void protocol_RTMPClient::debugState(const char* stateName) const {
    if (debugOn()) {
        logDebug(stateName);
    }
}

runnable::timeSliceResult protocol_RTMPClient::runAgain() const {
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_RTMPClient::closeConnection() const {
    timeSliceResult result;
    result.done = true;
    return result;
}

runnable::timeSliceResult protocol_RTMPClient::timeSlice() {
    const time_t now = serviceNow();
    limits.refresh(statsStreamID, now);
    const bool exceeded = limits.listeningTimeOver(now);
    if (kickFlag) {
        logInfo(logPrefix + (exceeded ? " listener time exceeded." : " kicked"));
        return closeConnection();
    }
    if (exceeded) {
        logInfo(logPrefix + " listener time exceeded.");
        return closeConnection();
    }
    return (this->*state)();
}

// The rules a v1 listener of stream 1 passes at the front door when its request names no
// stream id: the server-wide ban list and the reserved-only mode of stream 1, each waived for a
// reserved address, then stream 1's own ban list, waived by stream 1's reserved list.
bool protocol_RTMPClient::refusedByAccessRules() {
    const bool banned = banList::find(peerAddress, serverWideList);
    const bool reserved = ripList::find(peerAddress, serverWideList);
    const bool ripOnly = globalConfig.effective_stream_ripOnly(statsStreamID);
    if ((ripOnly || banned) && !reserved) {
        logInfo("[" + peerAddress + "] " +
                (ripOnly ? "IP not in rip list. Disconnecting" : "IP in ban list. Disconnecting"));
        return true;
    }
    if (banList::find(peerAddress, statsStreamID) && !ripList::find(peerAddress, statsStreamID)) {
        logInfo("[" + peerAddress + "] IP in ban list. Disconnecting");
        return true;
    }
    return false;
}

runnable::timeSliceResult protocol_RTMPClient::state_CheckAccess() {
    debugState("state_CheckAccess");
    if (refusedByAccessRules()) {
        return closeConnection();
    }
    const bool reserved = ripList::find(peerAddress, serverWideList);
    if (!stats::addClient(statsStreamID, this, peerAddress, peerPort, uniString::utf8(),
                          reserved)) {
        if (globalConfig.logClients()) {
            logError(logPrefix + " RTMP client connection rejected. Max users reached.");
        }
        return closeConnection();
    }
    admitted = true;
    rtmpMediaFile::reopen(globalConfig.RTMPMediaFile());
    state = &protocol_RTMPClient::state_SendS0;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::sendBytes(const unsigned char* data, size_t length,
                                                         state_t afterwards) {
    out.queue(data, length, afterwards);
    state = &protocol_RTMPClient::state_Send;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::sendBuffer(state_t afterwards) {
    return sendBytes(sendBuf.data(), sendBuf.size(), afterwards);
}

runnable::timeSliceResult protocol_RTMPClient::readHandshakeBlock(state_t afterwards) {
    fillCount = 0;
    fixedReadTarget = static_cast<int>(rtmpHandshake::blockSize);
    nextState = afterwards;
    state = &protocol_RTMPClient::state_RecvFixedAmt;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_SendS0() {
    debugState("state_SendS0");
    return sendBytes(&serverVersion, 1, &protocol_RTMPClient::state_SendS1);
}

runnable::timeSliceResult protocol_RTMPClient::state_SendS1() {
    debugState("state_SendS1");
    return sendBytes(handshakeSend.data(), handshakeSend.size(),
                     &protocol_RTMPClient::state_WaitForC1);
}

runnable::timeSliceResult protocol_RTMPClient::state_WaitForC1() {
    debugState("state_WaitForC1");
    return readHandshakeBlock(&protocol_RTMPClient::state_GotC1);
}

runnable::timeSliceResult protocol_RTMPClient::state_GotC1() {
    debugState("state_GotC1");
    c1ReceiptTime = rtmpHandshake::nowMilliseconds() - epoch;
    c1Copy.assign(inbound.begin(), inbound.begin() + rtmpHandshake::blockSize);
    state = &protocol_RTMPClient::state_SendS2;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_SendS2() {
    debugState("state_SendS2");
    handshakeSend = rtmpHandshake::buildS2(c1Copy, c1ReceiptTime);
    return sendBytes(handshakeSend.data(), handshakeSend.size(),
                     &protocol_RTMPClient::state_WaitForC2);
}

runnable::timeSliceResult protocol_RTMPClient::state_WaitForC2() {
    debugState("state_WaitForC2");
    return readHandshakeBlock(&protocol_RTMPClient::state_GotC2);
}

runnable::timeSliceResult protocol_RTMPClient::state_GotC2() {
    debugState("state_GotC2");
    fillCount = 0; // C2 is taken as it came
    state = &protocol_RTMPClient::state_WaitForMessage;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_RecvFixedAmt() {
    debugState("state_RecvFixedAmt");
    unsigned long remaining = static_cast<unsigned long>(fixedReadTarget - fillCount);
    const unsigned long wanted = remaining;
    const long left = getSocketData(socket, inbound.data(), static_cast<unsigned long>(fillCount),
                                    remaining, lastActivity, logPrefix);
    fillCount += static_cast<int>(wanted - remaining);
    if (fillCount < fixedReadTarget) {
        return waitUntilReadable(socket, left);
    }
    state = nextState;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_Send() {
    debugState("state_Send");
    return out.send(socket, lastActivity, logPrefix, state);
}
