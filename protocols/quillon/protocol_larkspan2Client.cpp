// The Quillon 2 listener's attaching, replies and end. The exchange:
//   player -> "GET <stream path> HTTP/1.x" and header lines (read by the front door)
//   server -> the flavour's "HTTP/1.1 200 OK" head with the Quillon- lines, then Quillon
//             messages; or "HTTP/1.1 404 Not Found", "HTTP/1.1 503 Server limit reached" or a 302
//             to the stream's backup server
// Runs on the listener's network thread; takes the registry, statistics and list locks only
// inside their own functions. Streaming is protocol_larkspan2ClientStream.cpp.
#include "protocols/quillon/protocol_larkspan2Client.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "protocols/headerLine.h"
#include "protocols/quillon/quil2ListenerText.h"
#include "protocols/streamPath.h"
#include "protocols/v1/icyProtocolText.h"
#include "service/cannedResponses.h"
#include "service/connectionIO.h"
#include "service/ripList.h"
#include "service/serviceClock.h"
#include "service/stats.h"
#include "service/w3cLog.h"

namespace {

bool debugOn() {
    return globalConfig.larkspan2ClientDebug();
}

} // namespace

const protocol_larkspan2Client::flavour_t& protocol_larkspan2Client::flavourOf(bool quil20) {
    static const flavour_t quillon21{&streamData::getKx21RingBuffer,
                                     &streamData::getKx21StartPosition,
                                     &streamData::getKx21Metadata,
                                     &streamData::kx21MetadataIs,
                                     &streamData::scheduleKx21WakeUp,
                                     &streamData::unscheduleKx21WakeUp,
                                     " Larkspan 2"};
    static const flavour_t quillon20{&streamData::getKx2RingBuffer,
                                     &streamData::getKx2StartPosition,
                                     &streamData::getKx2Metadata,
                                     &streamData::kx2MetadataIs,
                                     &streamData::scheduleKx2WakeUp,
                                     &streamData::unscheduleKx2WakeUp,
                                     " Quillon"};
    return quil20 ? quillon20 : quillon21;
}

protocol_larkspan2Client::protocol_larkspan2Client(int socket_, const uniString::utf8& host,
                                                   const uniString::utf8& address, int port,
                                                   const HTTPRequestInfo& request_, bool quil20_)
    : socket(socket_), clientHost(host), clientAddress(address), clientPort(port),
      logPrefix(dstLogString(host, port)), lastSendTime(serviceNow()), connectTime(lastSendTime),
      limits(connectTime), w3cSpanStart(lastSendTime), quil20(quil20_), flavour(flavourOf(quil20_)),
      request(request_), state(&protocol_larkspan2Client::state_AttachToStream) {
    if (debugOn()) {
        logDebug("protocol_larkspan2Client");
    }
}

protocol_larkspan2Client::~protocol_larkspan2Client() {
    if (debugOn()) {
        logDebug("~protocol_larkspan2Client");
    }
    try {
        if (globalConfig.logClients()) {
            logInfo(logPrefix + flavour.word + " client connection closed (" +
                    stringUtil::tos(serviceNow() - connectTime) +
                    " seconds)  [Bytes: " + stringUtil::tos(totalBytes) + "] Agent: `" +
                    headerLine::redactedForLog(userAgent()) + "'");
        }
        if (addedToStats) {
            stats::removeClient(streamID, this);
        }
        if (stream) {
            (stream->*flavour.unschedule)(wakeUpHandle());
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

uniString::utf8 protocol_larkspan2Client::name() const {
    return "protocol_larkspan2Client";
}

uniString::utf8 protocol_larkspan2Client::userAgent() const {
    return request.header("user-agent");
}

runnable::timeSliceResult protocol_larkspan2Client::timeSlice() {
    timeSliceResult done;
    done.done = true;
    const time_t now = serviceNow();
    limits.refresh(streamID, now);
    const bool exceeded = limits.listeningTimeOver(now);
    if (exceeded) {
        logInfo(logPrefix + " listener time exceeded.");
        return done;
    }
    if (kickFlag) {
        logInfo(logPrefix + " kicked");
        return done;
    }
    if (stream && stream->isDead()) {
        return done;
    }
    return (this->*state)();
}

runnable::timeSliceResult protocol_larkspan2Client::waitToWrite(long seconds) const {
    return waitUntilWritable(socket, seconds);
}

runnable::timeSliceResult protocol_larkspan2Client::runAgain() const {
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

void protocol_larkspan2Client::queueSend(const unsigned char* data, unsigned long length,
                                         state_t afterwards) {
    out.queue(data, length, afterwards);
    state = &protocol_larkspan2Client::state_Send;
}

void protocol_larkspan2Client::buildOKReply() {
    quil2ListenerText::okReplyFields_t fields;
    fields.isPublic = (isUserAgentRelay(userAgent()) && !stream->allowPublicRelay())
                          ? false
                          : stream->streamPublic();
    fields.streamID = streamID;
    fields.avgBitrate = stream->streamAvgBitrate();
    fields.maxBitrate = stream->streamMaxBitrate();
    fields.name = stream->streamName();
    fields.genre = stream->streamGenre();
    fields.url = stream->streamURL();
    fields.maxMessage = stream->streamMaxQuilPayloadSize();
    fields.classType = stream->streamQuilDataType();
    okReply = quil20 ? quil2ListenerText::okReply20(fields) : quil2ListenerText::okReply21(fields);
}

runnable::timeSliceResult protocol_larkspan2Client::state_AttachToStream() {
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
    const uniString::utf8 word(flavour.word);

    bool sourceConnected = false;
    stream = streamData::accessStream(streamID, sourceConnected);
    if (!stream || !sourceConnected) {
        if (logClients) {
            logErrorLimited(logPrefix + word +
                            " client connection rejected. Stream not available. " + agentForLog);
        }
        queueSend(reinterpret_cast<const unsigned char*>(MSG_HTTP_404), MSG_HTTP_404_LEN,
                  &protocol_larkspan2Client::state_Close);
        return waitToWrite(limits.sendLimit());
    }

    const bool reserved = ripList::find(clientAddress, match.namedExplicitly ? streamID : 0);
    if (!stats::addClient(streamID, this, clientAddress, clientPort, agent, reserved)) {
        const uniString::utf8 backupServer = stream->streamBackupServer();
        if (backupServer.empty()) {
            if (logClients) {
                logErrorLimited(logPrefix + word +
                                " client connection rejected. Max users reached. " + agentForLog);
            }
            queueSend(reinterpret_cast<const unsigned char*>(MSG_HTTP_503), MSG_HTTP_503_LEN,
                      &protocol_larkspan2Client::state_Close);
        } else {
            redirectReply = icyProtocolText::redirectReply(backupServer);
            if (logClients) {
                logWarningLimited(
                    logPrefix + word +
                    " client connection rejected. Max users reached. Redirecting to " +
                    headerLine::redactedForLog(backupServer) + ". " + agentForLog);
            }
            queueSend(redirectReply.data(), redirectReply.size(),
                      &protocol_larkspan2Client::state_Close);
        }
        return waitToWrite(limits.sendLimit());
    }

    addedToStats = true;
    buildOKReply();
    if (debugOn()) {
        logDebug(logPrefix + " sending [" + headerLine::redactedForLog(okReply) + "]");
    }
    if (logClients) {
        logInfo(logPrefix + word + " client connection accepted. " + agentForLog);
    }
    queueSend(okReply.data(), okReply.size(), &protocol_larkspan2Client::state_InitiateStream);
    return waitToWrite(limits.sendLimit());
}

runnable::timeSliceResult protocol_larkspan2Client::state_Send() {
    return out.send(socket, lastSendTime, logPrefix, state);
}

runnable::timeSliceResult protocol_larkspan2Client::state_Close() {
    if (debugOn()) {
        logDebug("state_Close");
    }
    timeSliceResult result;
    result.done = true;
    return result;
}

void protocol_larkspan2Client::resetW3CSpan() {
    w3cSpanStart = serviceNow();
    w3cSpanBytes = 0;
}

void protocol_larkspan2Client::logW3C() {
    if (!globalConfig.w3cEnable()) {
        return;
    }
    const long seconds = static_cast<long>(serviceNow() - w3cSpanStart);
    const uint64_t bitsPerSecond =
        seconds > 0 ? (w3cSpanBytes * 8) / static_cast<uint64_t>(seconds) : 0;
    const uniString::utf8 title = quil2ListenerText::documentTitle(
        quil2ListenerText::metadataDocument(currentMetadata), quil20);
    w3cLog::log(clientAddress, clientHost, streamID, title, userAgent(), w3cSpanBytes, seconds,
                static_cast<int>(bitsPerSecond));
    resetW3CSpan();
}
