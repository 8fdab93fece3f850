// The v1 listener's attaching, replies and end. The exchange:
//   player -> "GET <stream path> HTTP/1.x" and header lines (read by the front door)
//   server -> "ICY 200 OK" head, then audio with a metadata block every metaint bytes when
//             the player sent "Icy-MetaData: 1"; or an ICY 401 / ICY 503 / HTTP 302 refusal
// Runs on the listener's network thread; takes the registry, statistics and list locks only
// inside their own functions. Streaming is protocol_larkspan1ClientStream.cpp.
#include "protocols/v1/protocol_larkspan1Client.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "protocols/requestAccessLists.h"
#include "protocols/streamPath.h"
#include "protocols/v1/icyProtocolText.h"
#include "service/cannedResponses.h"
#include "service/connectionIO.h"
#include "service/serviceClock.h"
#include "service/stats.h"
#include "service/streamData.h"
#include "service/w3cLog.h"

#include <algorithm>

namespace {

constexpr uint32_t minimumMetaint = 256;

bool debugOn() {
    return globalConfig.larkspan1ClientDebug();
}

} // namespace

protocol_larkspan1Client::protocol_larkspan1Client(int socket_, const uniString::utf8& host,
                                                   const uniString::utf8& address, int port,
                                                   const HTTPRequestInfo& request_)
    : socket(socket_), clientHost(host), clientAddress(address), clientPort(port),
      logPrefix(dstLogString(host, port)), lastSendTime(serviceNow()), connectTime(lastSendTime),
      limits(connectTime), w3cSpanStart(lastSendTime), request(request_),
      state(&protocol_larkspan1Client::state_AttachToStream),
      nextState(&protocol_larkspan1Client::state_Close) {
    if (debugOn()) {
        logDebug("protocol_larkspan1Client");
    }
}

protocol_larkspan1Client::~protocol_larkspan1Client() {
    if (debugOn()) {
        logDebug("~protocol_larkspan1Client");
    }
    try {
        if (globalConfig.logClients()) {
            logInfo(logPrefix + " Larkspan 1 client connection closed (" +
                    stringUtil::tos(serviceNow() - connectTime) +
                    " seconds) [Bytes: " + stringUtil::tos(totalBytes) + "] Agent: `" +
                    headerLine::redactedForLog(userAgent()) + "'");
        }
        if (addedToStats) {
            stats::removeClient(streamID, this);
        }
        if (stream) {
            stream->unscheduleKx1WakeUp(wakeUpHandle());
            streamData::streamClientLost(stream);
            stream = nullptr;
            logW3C();
        }
    } catch (const std::exception& e) {
        logError(e.what());
    }
    stream = nullptr;
    socketOps::closeTCPSocket(socket);
}

uniString::utf8 protocol_larkspan1Client::name() const {
    return "protocol_larkspan1Client";
}

uniString::utf8 protocol_larkspan1Client::userAgent() const {
    return request.header("user-agent");
}

runnable::timeSliceResult protocol_larkspan1Client::timeSlice() {
    timeSliceResult done;
    done.done = true;
    const time_t now = serviceNow();
    limits.refresh(streamID, now);
    const bool exceeded = limits.listeningTimeOver(now);
    if (kickFlag) {
        logInfo(logPrefix + (exceeded ? " listener time exceeded." : " kicked"));
        return done;
    }
    if (exceeded) {
        logInfo(logPrefix + " listener time exceeded.");
        return done;
    }
    if (stream && stream->isDead()) {
        if (kickFlag) {
            logInfo(logPrefix + " kicked");
        }
        return done;
    }
    return (this->*state)();
}

runnable::timeSliceResult protocol_larkspan1Client::waitToWrite(long seconds) const {
    return waitUntilWritable(socket, seconds);
}

runnable::timeSliceResult protocol_larkspan1Client::runAgain() const {
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

void protocol_larkspan1Client::queueSend(const unsigned char* data, unsigned long length,
                                         state_t afterwards) {
    out.queue(data, length, afterwards);
    state = &protocol_larkspan1Client::state_Send;
}

void protocol_larkspan1Client::buildOKReply() {
    icyProtocolText::okReplyFields_t fields;
    fields.name = stream->streamName();
    fields.genre = stream->streamGenre();
    fields.url = stream->streamURL();
    fields.contentType = stream->streamContentType();
    fields.isPublic = (isUserAgentRelay(userAgent()) && !stream->allowPublicRelay())
                          ? false
                          : stream->streamPublic();
    fields.wantsMetadata = wantsMetadata;
    fields.metaint = metaint;
    fields.bitrate = stream->streamBitrate();
    okReply = icyProtocolText::okReply(fields);
}

runnable::timeSliceResult protocol_larkspan1Client::state_AttachToStream() {
    if (debugOn()) {
        logDebug("state_AttachToStream");
    }
    const streamPathMatch_t match = streamFromPath(request.path, globalConfig.getStreamConfigs());
    streamID = match.streamID;
    limits.reread(streamID, serviceNow());
    logPrefix = dstLogString(clientHost, clientPort, streamID);
    const uniString::utf8 agent = userAgent();
    const uniString::utf8 agentForLog = headerLine::redactedForLog(agent);
    const bool logClients = globalConfig.logClients();

    bool sourceConnected = false;
    stream = streamData::accessStream(streamID, sourceConnected);
    if (!stream || !sourceConnected) {
        if (logClients) {
            logErrorLimited(logPrefix +
                            " Larkspan 1 client connection rejected. Stream not available. " +
                            agentForLog);
        }
        queueSend(reinterpret_cast<const unsigned char*>(MSG_ICY_401), MSG_ICY_401_LEN,
                  &protocol_larkspan1Client::state_Close);
        return waitToWrite(limits.sendLimit());
    }

    const bool reserved = reservedInAnyList(clientAddress, requestAccessLists(request, streamID));
    if (!stats::addClient(streamID, this, clientAddress, clientPort, agent, reserved)) {
        const uniString::utf8 backupServer = stream->streamBackupServer();
        if (backupServer.empty()) {
            if (logClients) {
                logErrorLimited(logPrefix +
                                " Larkspan 1 client connection rejected. Max users reached. " +
                                agentForLog);
            }
            queueSend(reinterpret_cast<const unsigned char*>(MSG_ICY_503), MSG_ICY_503_LEN,
                      &protocol_larkspan1Client::state_Close);
        } else {
            redirectReply = icyProtocolText::redirectReply(backupServer);
            if (logClients) {
                logWarningLimited(logPrefix +
                                  " Larkspan 1 client connection rejected. Max users reached. "
                                  "Redirecting to " +
                                  headerLine::redactedForLog(backupServer) + ". " + agentForLog);
            }
            queueSend(redirectReply.data(), redirectReply.size(),
                      &protocol_larkspan1Client::state_Close);
        }
        return waitToWrite(limits.sendLimit());
    }

    addedToStats = true;
    wantsMetadata = mapGet<bool>(request.headers, uniString::utf8("icy-metadata"), false);
    metaint = std::max(static_cast<uint32_t>(globalConfig.metaInterval()), minimumMetaint);
    buildOKReply();
    if (debugOn()) {
        logDebug(logPrefix + " sending [" + okReply + "]");
    }
    if (logClients) {
        logInfo(logPrefix + " Larkspan 1 client connection accepted. " + agentForLog);
    }
    queueSend(okReply.data(), okReply.size(), &protocol_larkspan1Client::state_InitiateStream);
    return waitToWrite(limits.sendLimit());
}

// The replies and metadata blocks are judged by the stream's silence limit, as the audio is.
runnable::timeSliceResult protocol_larkspan1Client::state_Send() {
    return out.send(socket, lastSendTime, limits.sendLimit(), logPrefix, state);
}

runnable::timeSliceResult protocol_larkspan1Client::state_Close() {
    if (debugOn()) {
        logDebug("state_Close");
    }
    timeSliceResult result;
    result.done = true;
    return result;
}

void protocol_larkspan1Client::resetW3CSpan() {
    w3cSpanStart = serviceNow();
    w3cSpanBytes = 0;
}

void protocol_larkspan1Client::logW3C() {
    if (!globalConfig.w3cEnable()) {
        return;
    }
    const long seconds = static_cast<long>(serviceNow() - w3cSpanStart);
    const uint64_t bitsPerSecond =
        seconds > 0 ? (w3cSpanBytes * 8) / static_cast<uint64_t>(seconds) : 0;
    w3cLog::log(clientAddress, clientHost, streamID,
                icyProtocolText::kx1MetadataToTitle(currentMetadata), userAgent(), w3cSpanBytes,
                seconds, static_cast<int>(bitsPerSecond));
    resetW3CSpan();
}
