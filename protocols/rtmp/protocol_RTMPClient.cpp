// The RTMP listener's lifetime, access rules and handshake, on its shell (listenerSession). The
// exchange:
//   player -> C0 (0x03, read by the sniffer), C1 (1536 bytes)
//   server -> S0 (0x03), S1 (1536 bytes), then S2 (C1 with the C1 receipt time in bytes 4-7)
//   player -> C2 (1536 bytes, not checked), then chunked messages:
//             connect, createStream, play (answered), Window Acknowledgement Size and Set Buffer
//             Length (noted), other commands players send around play (tolerated)
//   server -> the connect response, the createStream result, onStatus and onHeaderData, then
//             audio messages, one whole frame each; or onStatus with an error, then the close
// A peer the server-wide ban list or reserved-only mode refuses is closed before S0. Runs on the
// connection's network thread; the list look-ups lock inside their own functions. The message
// loop is in protocol_RTMPClientMessages.cpp, the commands in protocol_RTMPClientCommands.cpp,
// the audio in protocol_RTMPClientAudio.cpp.
#include "protocols/rtmp/protocol_RTMPClient.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "protocols/requestAccessLists.h"
#include "protocols/rtmp/rtmpHandshake.h"
#include "protocols/rtmp/rtmpMediaFile.h"
#include "protocols/rtmp/rtmpReplies.h"
#include "service/runner/connectionIO.h"
#include "service/stream/streamData.h"

#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

bool debugOn() {
    return globalConfig.RTMPClientDebug();
}

// The refusals are the onStatus codes play answers with.
const listenerKind_t rtmpKind{
    "protocol_RTMPClient",   " RTMP", " ",      rtmpReplies::playStreamNotFound,
    rtmpReplies::playFailed, nullptr, &debugOn,
};

} // namespace

protocol_RTMPClient::protocol_RTMPClient(int socket_, const uniString::utf8& hostName,
                                         const uniString::utf8& address, int port,
                                         unsigned char /*firstByte: C0, not examined*/,
                                         serviceSteadyTime acceptedAt)
    : listenerStates(socket_, hostName, address, port, uniString::utf8(), rtmpKind,
                     &protocol_RTMPClient::state_CheckAccess),
      sinceAccept(acceptedAt), inbound(inboundBufferSize), epoch(rtmpHandshake::nowMilliseconds()),
      chunks(inboundBufferSize), nextState(&protocol_RTMPClient::state_CheckAccess) {
    // The handshake and the commands are small messages, each waited for by the player: none
    // may wait for its acknowledgement.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    unsigned char random[rtmpHandshake::randomBytes];
    for (unsigned char& byte : random) {
        byte = static_cast<unsigned char>(std::rand() & 0xFF);
    }
    handshakeSend = rtmpHandshake::buildS1(epoch, random);
}

protocol_RTMPClient::~protocol_RTMPClient() {
    if (mediaFileOpened) {
        rtmpMediaFile::close();
    }
    endSession();
}

uniString::utf8 protocol_RTMPClient::w3cTitle() const {
    return currentTitle;
}

void protocol_RTMPClient::leaveWakeUpList(streamData& s) {
    s.unscheduleKx1WakeUp(wakeUpHandle());
}

void protocol_RTMPClient::debugState(const char* stateName) const {
    debugLine(stateName);
}

// Before the stream is known only the server-wide rules apply: the ban list and reserved-only
// mode of list 0, each waived for a reserved address. The stream's own lists are looked at
// when play names it.
runnable::timeSliceResult protocol_RTMPClient::state_CheckAccess() {
    debugState("state_CheckAccess");
    const requestAccessLists_t serverWide;
    const bool reserved = reservedInAnyList(clientAddress, serverWide);
    const bool ripOnly = globalConfig.ripOnly();
    if ((ripOnly || bannedInAnyList(clientAddress, serverWide)) && !reserved) {
        logInfoLimited(
            "[" + clientAddress + "] " +
            (ripOnly ? "IP not in rip list. Disconnecting" : "IP in ban list. Disconnecting"));
        return finished();
    }
    state = &protocol_RTMPClient::state_SendS0;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::sendBytes(const unsigned char* data, size_t length,
                                                         state_t afterwards) {
    queueSend(data, length, afterwards);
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

// The read limit counts from the accept, not from the last byte: a peer trickling the
// handshake is dropped when the limit has passed since it connected.
runnable::timeSliceResult protocol_RTMPClient::state_RecvFixedAmt() {
    debugState("state_RecvFixedAmt");
    receiveSinceAccept(fixedReadTarget);
    if (fillCount < fixedReadTarget) {
        return waitForPeerBytes();
    }
    state = nextState;
    return runAgain();
}
