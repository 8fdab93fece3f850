// listenerSession: what every listener does between hand-over and its end, whatever protocol it
// speaks: attaching and admission, refusals, the slice guard, the send limit, the W3C span and
// the end. Runs on the listener's network thread; the registry, statistics and lists lock
// inside their own functions.
#include "protocols/listenerSession.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/headerLine.h"
#include "protocols/listenerSend.h"
#include "protocols/streamPath.h"
#include "service/cannedResponses.h"
#include "service/lists/w3cLog.h"
#include "service/lists/w3cSpanLimiter.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/stats.h"
#include "service/stream/streamData.h"

#include <cassert>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>

listenerSession::listenerSession(int socket_, const uniString::utf8& host,
                                 const uniString::utf8& address, int port,
                                 const uniString::utf8& userAgent_, const listenerKind_t& kind_)
    : socket(socket_), clientHost(host), clientAddress(address), clientPort(port),
      userAgent(userAgent_), logPrefix(dstLogString(host, port)), connectTime(serviceNow()),
      w3cSpanStart(connectTime), kind(kind_), limits(connectTime),
      quiet(processListenerLogLimiter().countConnection(clientAddress, connectTime)) {
    debugLine(kind.className);
}

listenerSession::~listenerSession() {
    assert(ended && "listenerSession: the listener's destructor calls endSession");
    socketOps::closeTCPSocket(socket);
}

uniString::utf8 listenerSession::name() const {
    return kind.className;
}

void listenerSession::endSession() {
    debugLine(uniString::utf8("~") + kind.className);
    ended = true;
    try {
        if (globalConfig.logClients() && attachTried && !hangUpText.empty() &&
            writesLine(listenerLogLimiter::line_t::log)) {
            logInfo(hangUpText);
        }
        if (globalConfig.logClients() && attachTried &&
            writesLine(listenerLogLimiter::line_t::log)) {
            logInfo(logPrefix + kind.word + " client connection closed (" +
                    stringUtil::tos(serviceNow() - connectTime) + " seconds)" + kind.closingGap +
                    "[Bytes: " + stringUtil::tos(totalBytes) + "] Agent: `" +
                    headerLine::redactedForLog(userAgent) + "'");
        }
        const bool wasAdmitted = addedToStats;
        if (addedToStats) {
            addedToStats = false;
            stats::removeClient(streamID, this);
        }
        if (stream) {
            leaveRing();
            leaveWakeUpList(*stream);
            streamData* const held = stream;
            stream = nullptr;
            streamData::streamClientLost(held);
            logLastW3C();
        } else if (playsWithoutStream && wasAdmitted) {
            logLastW3C();
        }
    } catch (const std::exception& e) {
        logError(e.what());
    }
    stream = nullptr;
}

bool listenerSession::writesLine(listenerLogLimiter::line_t line) const {
    const time_t now = serviceNow();
    if (quiet == listenerLogLimiter::quiet_t::no ||
        now - connectTime >= listenerLogLimiter::quietSeconds) {
        return true;
    }
    processListenerLogLimiter().leaveOut(clientAddress, quiet, line, now);
    return false;
}

void listenerSession::debugLine(const uniString::utf8& text) const {
    if (kind.debugOn()) {
        logDebug(text);
    }
}

// The kick and the time limit are read once; a kick that came meanwhile is still logged for a
// stream that died.
bool listenerSession::endsThisSlice() {
    const time_t now = serviceNow();
    limits.refresh(streamID, now);
    const bool exceeded = limits.listeningTimeOver(now);
    if (exceeded) {
        logInfo(logPrefix + " listener time exceeded.");
        return true;
    }
    if (kickFlag) {
        logInfo(logPrefix + " kicked");
        return true;
    }
    if (stream && stream->isDead()) {
        if (kickFlag) {
            logInfo(logPrefix + " kicked");
        }
        return true;
    }
    return false;
}

bool listenerSession::attachFor(const HTTPRequestInfo& request) {
    const uint32_t id = streamFromPath(request.path, globalConfig.getStreamConfigs()).streamID;
    return attach(id, requestAccessLists(request, id));
}

bool listenerSession::attach(uint32_t id, const requestAccessLists_t& lists) {
    resolve(id);
    bool sourceConnected = false;
    stream = streamData::accessStream(streamID, sourceConnected);
    if (!stream || !sourceConnected) {
        if (globalConfig.logClients() && writesLine(listenerLogLimiter::line_t::log)) {
            logErrorLimited(logPrefix + kind.word +
                            " client connection rejected. Stream not available. " +
                            headerLine::redactedForLog(userAgent));
        }
        refusal = uniString::utf8(kind.notAvailable);
        return false;
    }
    return admit(lists);
}

bool listenerSession::admitWithoutStream(uint32_t id, const requestAccessLists_t& lists) {
    resolve(id);
    playsWithoutStream = true;
    return admit(lists);
}

void listenerSession::resolve(uint32_t id) {
    streamID = id;
    attachTried = true;
    limits.reread(streamID, serviceNow());
    logPrefix = dstLogString(clientHost, clientPort, streamID);
}

bool listenerSession::admit(const requestAccessLists_t& lists) {
    const bool reserved = reservedInAnyList(clientAddress, lists);
    if (!stats::addClient(streamID, this, clientAddress, clientPort, userAgent, reserved)) {
        refuseAsFull();
        return false;
    }
    addedToStats = true;
    if (globalConfig.logClients() && writesLine(listenerLogLimiter::line_t::log)) {
        logInfo(logPrefix + kind.word + " client connection accepted. " +
                headerLine::redactedForLog(userAgent));
    }
    return true;
}

// To the backup server when the stream names one and the protocol can send a player there.
void listenerSession::refuseAsFull() {
    const bool logClients =
        globalConfig.logClients() && writesLine(listenerLogLimiter::line_t::log);
    const uniString::utf8 agentForLog = headerLine::redactedForLog(userAgent);
    const uniString::utf8 backupServer = stream ? stream->streamBackupServer() : "";
    if (backupServer.empty() || !kind.redirect) {
        if (logClients) {
            logErrorLimited(logPrefix + kind.word +
                            " client connection rejected. Max users reached. " + agentForLog);
        }
        refusal = uniString::utf8(kind.full);
        return;
    }
    if (logClients) {
        logWarningLimited(logPrefix + kind.word +
                          " client connection rejected. Max users reached. Redirecting to " +
                          headerLine::redactedForLog(backupServer) + ". " + agentForLog);
    }
    refusal = kind.redirect(backupServer);
}

bool listenerSession::publicToThisListener() const {
    if (isUserAgentRelay(userAgent) && !stream->allowPublicRelay()) {
        return false;
    }
    return stream->streamPublic();
}

void listenerSession::throwIfSendTimedOut(serviceSteadyTime now) const {
    if (sendSilence.reached(sendLimit(), now)) {
        throwEx<std::runtime_error>(logPrefix + " Timeout waiting to send data");
    }
}

std::chrono::microseconds listenerSession::sendTimeLeft(serviceSteadyTime now) const {
    return sendSilence.left(sendLimit(), now);
}

runnable::timeSliceResult listenerSession::waitAfterSend(bool tookBytes) const {
    return tookBytes ? waitToWrite() : waitUntilWritable(socket, sendTimeLeft());
}

runnable::timeSliceResult listenerSession::waitToWrite() const {
    return waitUntilWritable(socket, std::chrono::microseconds(std::chrono::seconds(sendLimit())));
}

unsigned long listenerSession::sendNow(const void* data, unsigned long n) const {
    const ssize_t r = ::send(socket, data, n, MSG_NOSIGNAL);
    return listenerSendTookBytes(r, logPrefix) ? static_cast<unsigned long>(r) : 0;
}

unsigned long listenerSession::sendGatherNow(const struct iovec* pieces, size_t count) const {
    msghdr message{};
    message.msg_iov = const_cast<struct iovec*>(pieces);
    message.msg_iovlen = count;
    const ssize_t r = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    return listenerSendTookBytes(r, logPrefix) ? static_cast<unsigned long>(r) : 0;
}

// A reset leaves its error on the socket; a plain close leaves none.
void listenerSession::throwIfHungUpWhileWaiting() const {
    if (!peerCloseSeen()) {
        return;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = socketOps::errCode();
    }
    if (error != 0) {
        throwEx<listenerHangUp>(logPrefix + " Socket error while waiting for data. " +
                                socketErrorString(error));
    }
    throwEx<listenerHangUp>(logPrefix + " Remote socket closed while waiting for data");
}

unsigned long listenerSession::sendSome(const unsigned char* data, unsigned long n) {
    throwIfSendTimedOut();
    const unsigned long took = sendNow(data, n);
    if (took != 0) {
        sendSilence.renew();
    }
    return took;
}

runnable::timeSliceResult listenerSession::runAgain() const {
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult listenerSession::hungUp(const std::exception& hangUp) {
    hangUpText = hangUp.what();
    return finished();
}

runnable::timeSliceResult listenerSession::finished() const {
    timeSliceResult result;
    result.done = true;
    return result;
}

void listenerSession::countSent(uint32_t n) {
    w3cSpanBytes += n;
    totalBytes += n;
    sendSilence.renew();
}

void listenerSession::resetW3CSpan() {
    w3cSpanStart = serviceNow();
    w3cSpanBytes = 0;
}

// A span whose line is left out goes on: the next line written counts its bytes and time. A
// stream's span lines are bounded a second (its upstream may change the title many times a
// second); the last line, when the listener leaves, is always written.
void listenerSession::logW3C() {
    if (!globalConfig.w3cEnable() || !writesLine(listenerLogLimiter::line_t::w3c) ||
        !processW3CSpanLimiter().countSpan(streamID, serviceNow())) {
        return;
    }
    writeW3CLine();
}

void listenerSession::logLastW3C() {
    if (!globalConfig.w3cEnable() || !writesLine(listenerLogLimiter::line_t::w3c)) {
        return;
    }
    writeW3CLine();
}

void listenerSession::writeW3CLine() {
    const long seconds = static_cast<long>(serviceNow() - w3cSpanStart);
    w3cLog::log(clientAddress, clientHost, streamID, w3cTitle(), userAgent, w3cSpanBytes, seconds,
                w3cLog::rate(w3cSpanBytes, seconds));
    resetW3CSpan();
}
