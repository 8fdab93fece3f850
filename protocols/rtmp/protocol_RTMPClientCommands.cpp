// The RTMP listener's AMF0 commands. connect is answered with Window Acknowledgement Size, Set
// Peer Bandwidth, Stream Begin, Set Chunk Size and a _result; createStream with a _result naming
// stream 1; play names the stream, which admits the listener (onStatus NetStream.Play.Start and
// onHeaderData with the stream's content type, then the audio) or refuses it (onStatus with the
// refusal's code at level "error", then the close). The commands players send around play are
// tolerated: answered with a plain _result when they carry a transaction id, else passed over.
// Any other command ends the connection. Runs on the connection's network thread; the
// registry, statistics and lists lock inside their own functions.
#include "protocols/rtmp/protocol_RTMPClient.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/headerLine.h"
#include "protocols/requestAccessLists.h"
#include "protocols/rtmp/AMFEncoding.h"
#include "protocols/rtmp/rtmpHandshake.h"
#include "protocols/rtmp/rtmpReplies.h"
#include "protocols/streamPath.h"
#include "service/stream/streamData.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace {

// The chunk stream and message stream the protocol-control messages go out on.
constexpr int controlChunkStreamId = 2;
constexpr int controlMessageStreamId = 0;
// The bytes of a command name an error text quotes at most.
constexpr size_t maxQuotedName = 64;
// The bytes of the connect's tcUrl and application kept at most.
constexpr size_t maxQuotedUrl = 1024;

uniString::utf8 nameForLog(const uniString::utf8& name) {
    if (name.size() <= maxQuotedName) {
        return headerLine::redactedForLog(name);
    }
    return headerLine::redactedForLog(name.substr(0, maxQuotedName)) + "...";
}

// The integer part of a peer's number, held to the range of int (NaN gives 0).
int integerPart(double value) {
    if (!(value == value)) {
        return 0;
    }
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(std::trunc(value));
}

} // namespace

uint32_t protocol_RTMPClient::millisecondsSinceEpoch() const {
    return rtmpHandshake::nowMilliseconds() - epoch;
}

void protocol_RTMPClient::sendMessage(const message& m, uint32_t timestamp, int outChunkSize,
                                      std::vector<unsigned char>& out) {
    if (globalConfig.RTMPClientDebug()) {
        const std::string eol = stringUtil::eol();
        logDebug(" send " + eol + "CSID=" + stringUtil::tos(m.chunkStreamId) + eol + "MSID=" +
                 stringUtil::tos(m.messageStreamId) + eol + "Time=" + stringUtil::tos(timestamp) +
                 eol + "MTYPE=" + stringUtil::tos(static_cast<int>(m.typeId)) + eol +
                 "MLEN=" + stringUtil::tos(m.payload.size()) + eol + dumpMessage(m));
    }
    rtmpChunkStream::messageToChunks(m.chunkStreamId, m.messageStreamId, m.typeId, timestamp,
                                     outChunkSize, m.payload.data(), m.payload.size(), out);
}

void protocol_RTMPClient::sendMessageBytes(uint8_t typeId, uint32_t timestamp, int outChunkSize,
                                           const unsigned char* payload, size_t length,
                                           std::vector<unsigned char>& out, int chunkStreamId,
                                           int messageStreamId) {
    if (!globalConfig.RTMPClientDebug()) {
        // The record exists for the debug line alone; audio goes out without copying.
        rtmpChunkStream::messageToChunks(chunkStreamId, messageStreamId, typeId, timestamp,
                                         outChunkSize, payload, length, out);
        return;
    }
    message m;
    m.chunkStreamId = chunkStreamId;
    m.messageStreamId = messageStreamId;
    m.typeId = typeId;
    m.payload.assign(payload, payload + length);
    sendMessage(m, timestamp, outChunkSize, out);
}

void protocol_RTMPClient::appendReply(uint8_t typeId, const std::vector<unsigned char>& payload,
                                      uint32_t time) {
    sendMessageBytes(typeId, time, chunkSize, payload.data(), payload.size(), sendBuf,
                     currentMessage.chunkStreamId, currentMessage.messageStreamId);
}

runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_message() {
    debugState("handle_AMF0_message");
    typedef timeSliceResult (protocol_RTMPClient::*handler_t)(const AMFEncoding&);
    struct commandRow_t {
        const char* name;
        handler_t handler;
    };
    // Names compare exactly, case included. Past the three answered commands, those players
    // send around play: waiting for a result or for nothing, never for anything this listener
    // has to say.
    static const commandRow_t commands[] = {
        {"connect", &protocol_RTMPClient::handle_AMF0_connect},
        {"createStream", &protocol_RTMPClient::handle_AMF0_createStream},
        {"play", &protocol_RTMPClient::handle_AMF0_play},
        {"getStreamLength", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"FCSubscribe", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"FCUnsubscribe", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"releaseStream", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"FCPublish", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"FCUnpublish", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"_checkbw", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"receiveAudio", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"receiveVideo", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"deleteStream", &protocol_RTMPClient::handle_AMF0_tolerated},
        {"closeStream", &protocol_RTMPClient::handle_AMF0_tolerated},
    };
    AMFEncoding command(AMF0_ENCODING);
    command.loadFromBitstream(currentMessage.payload.data(),
                              static_cast<int>(currentMessage.payload.size()), logPrefix);
    const uniString::utf8& commandName = command.getValue(0).getString();
    for (const commandRow_t& row : commands) {
        if (commandName == row.name) {
            return (this->*row.handler)(command);
        }
    }
    throwEx<std::runtime_error>(logPrefix + " " + "handle_AMF0_message" + " Unknown AMF0 message " +
                                nameForLog(commandName));
}

runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_connect(const AMFEncoding& command) {
    debugState("handle_AMF0_connect");
    const AMFVal& transaction = command.getValue(1);
    const AMFVal& properties = command.getValue(2);
    const double transactionId = transaction.getNumber();
    if (transactionId != 1) {
        throwEx<std::runtime_error>(logPrefix + " Unexpected transaction number. Wanted 1, got " +
                                    stringUtil::tos(transactionId));
    }
    const AMFObject& object = properties.getObject();
    const AMFVal* tcUrl = object.getProperty("tcUrl");
    if (!tcUrl) {
        throwEx<std::runtime_error>(logPrefix + " Connect command has no tcUrl value.");
    }
    // A play without a name plays the stream the application (or the tcUrl's path) names.
    connectTcUrl = tcUrl->getString().substr(0, maxQuotedUrl);
    const AMFVal* app = object.getProperty("app");
    connectApplication = app && app->amf0Marker() == AMF0_STRING
                             ? uniString::utf8(app->getString().substr(0, maxQuotedUrl))
                             : uniString::utf8();
    // The player's version stands for its user agent in the statistics and the W3C log.
    const AMFVal* flashVer = object.getProperty("flashVer");
    if (flashVer && flashVer->amf0Marker() == AMF0_STRING) {
        userAgent = flashVer->getString().substr(0, maxUserAgent);
    }
    const AMFVal* encoding = object.getProperty("objectEncoding");
    objectEncoding = encoding ? integerPart(encoding->getNumber()) : 0;
    state = &protocol_RTMPClient::state_SendConnectResponse;
    return runAgain();
}

runnable::timeSliceResult protocol_RTMPClient::state_SendConnectResponse() {
    debugState("state_SendConnectResponse");
    sendBuf.clear();
    epoch = rtmpHandshake::nowMilliseconds();
    const auto control = [this](uint8_t typeId, const std::vector<unsigned char>& payload) {
        sendMessageBytes(typeId, 0, chunkSize, payload.data(), payload.size(), sendBuf,
                         controlChunkStreamId, controlMessageStreamId);
    };
    control(rtmpMessageType::windowAcknowledgementSize,
            rtmpReplies::windowAcknowledgementSizePayload());
    control(rtmpMessageType::setPeerBandwidth, rtmpReplies::setPeerBandwidthPayload());
    control(rtmpMessageType::userControl, rtmpReplies::streamBeginPayload());
    control(rtmpMessageType::setChunkSize, rtmpReplies::setChunkSizePayload(chunkSize));
    appendReply(rtmpMessageType::amf0Command, rtmpReplies::connectResult(objectEncoding, logPrefix),
                0);
    return sendBuffer(&protocol_RTMPClient::state_WaitForMessage);
}

runnable::timeSliceResult
protocol_RTMPClient::handle_AMF0_createStream(const AMFEncoding& command) {
    debugState("handle_AMF0_createStream");
    const double transactionId = command.getValue(1).getNumber();
    sendBuf.clear();
    appendReply(rtmpMessageType::amf0Command,
                rtmpReplies::createStreamResult(transactionId, logPrefix),
                millisecondsSinceEpoch());
    return sendBuffer(&protocol_RTMPClient::state_WaitForMessage);
}

// The stream name is value 3 (after the name, the transaction id and null); an empty or missing
// one stands for the connect's application, and with none of them stream 1 plays. A name that names
// no stream is the player's mistake, not the server's: an information line. With a media file set
// the listener plays that instead, counted on the stream it named.
runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_play(const AMFEncoding& command) {
    debugState("handle_AMF0_play");
    const uniString::utf8 name =
        rtmpPlayName(command.size() > 3 ? command.getValue(3).getString() : uniString::utf8(),
                     connectApplication, connectTcUrl);
    playChunkStreamId = currentMessage.chunkStreamId;
    playMessageStreamId = currentMessage.messageStreamId;
    const uint32_t id = streamFromPlayName(name, globalConfig.getStreamConfigs());
    if (id == 0) {
        if (globalConfig.logClients()) {
            logInfoLimited(logPrefix + " RTMP client connection rejected. No stream is named `" +
                           nameForLog(name) + "'");
        }
        refusal = rtmpReplies::playStreamNotFound;
        return refusePlay();
    }
    if (refusedAtPlay(id)) {
        return finished();
    }
    const bool fromMediaFile = id != 0 && !globalConfig.RTMPMediaFile().empty();
    requestAccessLists_t lists;
    lists.lists[lists.count++] = id;
    const bool admitted = fromMediaFile ? admitWithoutStream(id, lists) : attach(id, lists);
    if (!admitted) {
        return refusePlay();
    }
    const uint32_t time = millisecondsSinceEpoch();
    framer = std::make_unique<rtmpAudioFramer>(playChunkStreamId, playMessageStreamId, chunkSize,
                                               std::max<uint32_t>(time, 1));
    if (!fromMediaFile) {
        // What the stream holds at the listener's start tells whether RTMP can carry it.
        bindRing(stream->kx1Channel());
        resetReadPtr();
        size_t n = 0;
        rtmpAudioFrames::frameInfo_t first;
        if (copyFromRing(ringScratch(), n) &&
            rtmpAudioFramer::firstFrame(ringScratch(), n, first) &&
            !rtmpAudioFrames::flvCarries(first)) {
            return refuseUncarried(first, time);
        }
    }
    startPlaying(fromMediaFile, time);
    return sendBuffer(fromMediaFile ? &protocol_RTMPClient::state_InitiateMediaFile
                                    : &protocol_RTMPClient::state_InitiateStream);
}

// The rules a v1 listener of the stream passes at the front door: its own ban list and its
// reserved-only mode, waived for an address reserved there or server-wide.
bool protocol_RTMPClient::refusedAtPlay(uint32_t id) {
    requestAccessLists_t lists;
    lists.lists[lists.count++] = id;
    const bool reserved = reservedInAnyList(clientAddress, lists);
    const bool ripOnly = globalConfig.effective_stream_ripOnly(id);
    if ((ripOnly || bannedInAnyList(clientAddress, lists)) && !reserved) {
        logInfoLimited(
            "[" + clientAddress + "] " +
            (ripOnly ? "IP not in rip list. Disconnecting" : "IP in ban list. Disconnecting"));
        return true;
    }
    return false;
}

// The refusal (the onStatus code the shell chose) at level "error", then the close.
runnable::timeSliceResult protocol_RTMPClient::refusePlay() {
    const bool notFound = refusal == rtmpReplies::playStreamNotFound;
    sendBuf.clear();
    appendReply(rtmpMessageType::amf0Command,
                rtmpReplies::playStatus(
                    notFound ? rtmpReplies::playStreamNotFound : rtmpReplies::playFailed, "error",
                    notFound ? "The stream requested is not available."
                             : "This server has reached its user limit.",
                    logPrefix),
                millisecondsSinceEpoch());
    return sendBuffer(&protocol_RTMPClient::state_Close);
}

// Audio FLV has no sound format for (MPEG layers I and II), at play or met later: players would
// take it for layer III and hang. The play fails with the reason, on the play's streams, and
// the log says it once.
runnable::timeSliceResult
protocol_RTMPClient::refuseUncarried(const rtmpAudioFrames::frameInfo_t& info, uint32_t time) {
    const std::string layer = info.layer == 1 ? "I" : "II";
    logWarningLimited(logPrefix + " RTMP play refused: the stream's audio is MPEG layer " + layer +
                      ", which RTMP cannot carry");
    const std::string description = "The stream's audio is MPEG layer " + layer +
                                    ", which RTMP cannot carry: FLV has no sound format for it.";
    sendBuf.clear();
    const std::vector<unsigned char> status =
        rtmpReplies::playStatus(rtmpReplies::playFailed, "error", description.c_str(), logPrefix);
    sendMessageBytes(rtmpMessageType::amf0Command, time, chunkSize, status.data(), status.size(),
                     sendBuf, playChunkStreamId, playMessageStreamId);
    return sendBuffer(&protocol_RTMPClient::state_Close);
}

// The play replies; the audio goes through the framer from now on. The first audio message
// is built no earlier than a millisecond after the epoch: a player (rtmpdump) drops a stream
// whose first audio message carries timestamp 0, which a quick exchange of connect,
// createStream and play would otherwise give it.
void protocol_RTMPClient::startPlaying(bool fromMediaFile, uint32_t time) {
    sendBuf.clear();
    appendReply(rtmpMessageType::amf0Command, rtmpReplies::playStatus(logPrefix), time);
    const uniString::utf8 contentType =
        stream ? stream->streamContentType() : uniString::utf8(fromMediaFile ? "audio/aacp" : "");
    appendReply(rtmpMessageType::amf0Data, rtmpReplies::headerData(contentType, logPrefix), time);
    // After play only small messages are read, through the thread's buffer: the handshake's
    // buffers go, and the inbound buffer keeps the bytes that came behind play alone.
    std::vector<unsigned char> kept(inbound.begin(), inbound.begin() + fillCount);
    inbound.swap(kept);
    std::vector<unsigned char>().swap(c1Copy);
    std::vector<unsigned char>().swap(handshakeSend);
}

runnable::timeSliceResult protocol_RTMPClient::handle_AMF0_tolerated(const AMFEncoding& command) {
    debugState("handle_AMF0_tolerated");
    const bool tracked = command.size() > 1 && command.getValue(1).amf0Marker() == AMF0_NUMBER &&
                         command.getValue(1).getNumber() != 0;
    if (!tracked) {
        state = &protocol_RTMPClient::state_WaitForMessage;
        return runAgain();
    }
    sendBuf.clear();
    appendReply(rtmpMessageType::amf0Command,
                rtmpReplies::plainResult(command.getValue(1).getNumber(), logPrefix),
                millisecondsSinceEpoch());
    return sendBuffer(&protocol_RTMPClient::state_WaitForMessage);
}
