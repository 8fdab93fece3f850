// The Quillon 2 source's stream configuration, after the login and before data:
//   encoder -> 0x1002 "avg:max" bitrates        server -> "ACK" / "NAK:Parse Error"
//   encoder -> 0x1003 "desired:minimum" buffer  server -> "ACK:" + desired / "NAK:Parse Error"
//   encoder -> 0x1008 "a:b" maximum payload     server -> "ACK:" + size / "NAK:Payload Size Error"
//   encoder -> 0x1040 mime type, 0x1100 name, 0x1101 genre, 0x1102 URL, 0x1103 public flag,
//              0x1006 flush, 0x1007 listener authentication         server -> "ACK"
//   encoder -> 0x1004 standby                   server -> "ACK:Data transfer mode" (data mode),
//              "NAK:Stream in use" and close, or "NAK:" + why the stream could not be created
//   encoder -> 0x1005 terminate                 (no answer; the connection ends)
//   anything else -> "NAK:Sequence Error"; after more than 99 NAKs every message gets that, then
//   the connection closes.
// Runs on the source's network thread; creates the stream in the registry.
#include "protocols/quillon/protocol_quil2Source.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/urlUtils.h"
#include "protocols/headerLine.h"
#include "protocols/quillon/quil2SourceText.h"
#include "protocols/sourceStream.h"
#include "service/stream/quilMessage.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

// Lower bound for the size an encoder may negotiate. The accepted size also cuts the replies, so a
// very small one would truncate texts such as "ACK:Data transfer mode", which is 22 characters
// long.
constexpr uint32_t smallestMaxPayload = 256;

// The configuration as the log line shows it: peer texts with their control bytes replaced.
streamData::quilConfigData_t forLog(streamData::quilConfigData_t shown) {
    // The parameter is a copy, so the replacement touches only what is logged; the stored
    // configuration keeps the texts as they were received or formatted.
    for (uniString::utf8* text :
         {&shown.mimeType, &shown.icyName, &shown.icyGenre, &shown.icyURL}) {
        *text = headerLine::redactedForLog(*text);
    }
    return shown;
}

} // namespace

// Reached once a reply has gone out: the accepted login and the answers below that keep the
// connection open name it as their next state. It empties the receive buffer, so a handler must
// have finished with the message before coming here.
runnable::timeSliceResult protocol_quil2Source::state_StreamConfigurationGet() {
    if (debugOn()) {
        logDebug("state_StreamConfigurationGet");
    }
    return readNextMessage(&protocol_quil2Source::state_StreamConfiguration);
}

// Refuses one message but keeps the connection in configuration, so the encoder can correct itself
// and go on. The reply takes its type from the message still in the receive buffer. Each call
// moves the connection one step nearer to nakLimit.
runnable::timeSliceResult protocol_quil2Source::configurationNAK(const uniString::utf8& logLine,
                                                                 const std::string& text) {
    ++m_nakCount;
    logError(logLine);
    return answer(text, &protocol_quil2Source::state_StreamConfigurationGet);
}

runnable::timeSliceResult protocol_quil2Source::state_StreamConfiguration() {
    if (debugOn()) {
        logDebug("state_StreamConfiguration");
    }
    // Checked before the type is looked at, so past the limit even a valid message or a terminate
    // is refused. With a limit of 99 the 100th bad message still gets its own NAK, as the count is
    // 99 when it arrives; the message after it finds 100 and ends the connection.
    if (m_nakCount > nakLimit) {
        logError(logPrefix + " NAK limit reached.");
        return answer("NAK:Sequence Error", &protocol_quil2Source::state_CloseConnection);
    }
    const uint16_t type = messageType();
    // Types without a case, audio and metadata included, fall to the default: before standby there
    // is no stream to take them, so they are refused and counted.
    switch (static_cast<quilMessageType>(type)) {
    case quilMessageType::bitrates:
        return storePair(". No avg bitrate field.", m_configData.avgBitrate,
                         m_configData.maxBitrate);
    case quilMessageType::bufferSizes:
        return storePair(". No desired buffer size field.", m_configData.desiredBufferSize,
                         m_configData.minimumBufferSize);
    case quilMessageType::standby:
        return standby();
    case quilMessageType::terminate: {
        if (debugOn()) {
            logDebug(logPrefix + " Terminate");
        }
        timeSliceResult result;
        result.done = true;
        return result;
    }
    case quilMessageType::flush:
        if (debugOn()) {
            logDebug(logPrefix + " Flush cached metadata");
        }
        // Only the pieces held by this connection can be dropped now. The cached metadata of the
        // stream is out of reach until standby has obtained the stream, so the flag carries the
        // request there.
        m_metadataTable.clear();
        m_flushCachedMetadata = true;
        return answer("ACK", &protocol_quil2Source::state_StreamConfigurationGet);
    case quilMessageType::listenerAuth:
        logWarningLimited(logPrefix + " Listener Auth - not supported"); // may repeat
        return answer("ACK", &protocol_quil2Source::state_StreamConfigurationGet);
    case quilMessageType::maxPayload:
        return storeMaxPayloadSize();
    case quilMessageType::mimeType:
        return storeText(m_configData.mimeType, " mime type=");
    case quilMessageType::icyName:
        return storeText(m_configData.icyName, " icy-name=");
    case quilMessageType::icyGenre:
        return storeText(m_configData.icyGenre, " icy-genre=");
    case quilMessageType::icyURL:
        return storeText(m_configData.icyURL, " icy-url=");
    case quilMessageType::icyPublic:
        // Has no refusal path: whatever readNumber returns is stored and acknowledged.
        m_configData.icyPub = quil2SourceText::readNumber(quil2SourceText::payloadText(m_inBuffer));
        if (debugOn()) {
            logDebug(logPrefix + " icy-pub=" + stringUtil::tos(m_configData.icyPub));
        }
        return answer("ACK", &protocol_quil2Source::state_StreamConfigurationGet);
    default:
        return configurationNAK(logPrefix + " Unknown or out of sequence packet " +
                                    stringUtil::tos(type),
                                "NAK:Sequence Error");
    }
}

// Shared by the two messages that hold a pair of numbers; first and second refer to fields of
// m_configData, and missingField only completes the log line. A payload of "128:192" in a bitrates
// message stores 128 as average and 192 as maximum.
runnable::timeSliceResult protocol_quil2Source::storePair(const char* missingField, int& first,
                                                          int& second) {
    const uint16_t type = messageType();
    int a = 0;
    int b = 0;
    if (!quil2SourceText::readPair(quil2SourceText::payloadText(m_inBuffer), a, b)) {
        return configurationNAK(logPrefix + " Bad quil packet " + stringUtil::tos(type) +
                                    missingField,
                                "NAK:Parse Error");
    }
    // Parsing went into locals, so a payload that can't be read leaves the earlier values in
    // place.
    first = a;
    second = b;
    if (type == quilType(quilMessageType::bitrates)) {
        if (debugOn()) {
            logDebug(logPrefix + " avg bitrate=" + stringUtil::tos(a) +
                     " max bitrate=" + stringUtil::tos(b));
        }
        return answer("ACK", &protocol_quil2Source::state_StreamConfigurationGet);
    }
    if (debugOn()) {
        logDebug(logPrefix + " desired buffer size=" + stringUtil::tos(a) +
                 " min buffer size=" + stringUtil::tos(b));
    }
    // first was the desired size, so this returns the number just stored: "512:128" is answered
    // "ACK:512".
    return answer("ACK:" + stringUtil::tos(m_configData.desiredBufferSize),
                  &protocol_quil2Source::state_StreamConfigurationGet);
}

runnable::timeSliceResult protocol_quil2Source::storeMaxPayloadSize() {
    int a = 0;
    int b = 0;
    if (!quil2SourceText::readPair(quil2SourceText::payloadText(m_inBuffer), a, b)) {
        return configurationNAK(logPrefix + " Bad quil packet " + stringUtil::tos(messageType()) +
                                    ". Parse error.",
                                "NAK:Parse Error");
    }
    // As unsigned, a negative number becomes huge (-1 turns into 4294967295), wins the comparison
    // below and fails the upper bound, so no separate sign check is needed.
    const uint32_t first = static_cast<uint32_t>(a);
    const uint32_t second = static_cast<uint32_t>(b);
    if (debugOn()) {
        logDebug(logPrefix + " max payload size 1=" + stringUtil::tos(first) +
                 " max payload size 2=" + stringUtil::tos(second));
    }
    // The larger number decides and the smaller is not checked: "100:300" passes the lower bound
    // with 300, while "100:200" yields 200 and is refused.
    const uint32_t size = std::max(first, second);
    if (size < smallestMaxPayload || size > quilMaxPayload) {
        return configurationNAK(logPrefix + " Bad max payload size of " + stringUtil::tos(size),
                                "NAK:Payload Size Error");
    }
    // Takes effect at once: this reply is already cut to the new size, and state_GetPacket throws
    // on a later message that announces a larger payload. Until an encoder negotiates, the limit
    // is quilMaxPayload from the constructor.
    m_configData.maxPayloadSize = static_cast<int>(size);
    return answer("ACK:" + stringUtil::tos(size),
                  &protocol_quil2Source::state_StreamConfigurationGet);
}

// Stores one text field and acknowledges it. The message type is read again because name and URL
// pass through the server's configured formats, while mime type and genre are stored as received.
// A mime type left empty is filled in by takeAudio from the type of the audio messages.
runnable::timeSliceResult protocol_quil2Source::storeText(uniString::utf8& field,
                                                          const char* debugName) {
    const uniString::utf8 received = quil2SourceText::payloadText(m_inBuffer);
    switch (static_cast<quilMessageType>(messageType())) {
    case quilMessageType::icyName:
        field = quil2SourceText::applyFormat(globalConfig.titleFormat(), received);
        break;
    case quilMessageType::icyURL:
        field = quil2SourceText::applyFormat(globalConfig.urlFormat(), received);
        break;
    default:
        field = received;
        break;
    }
    if (debugOn()) {
        logDebug(logPrefix + debugName + headerLine::redactedForLog(field));
    }
    return answer("ACK", &protocol_quil2Source::state_StreamConfigurationGet);
}

// Reports failure in two ways that standby tells apart: an exception for a refusal or a creation
// error, and a null stream after a normal return when the stream is in use.
void protocol_quil2Source::createStream() {
    if (streamID == 0) {
        // Id 0 means "no stream" to the registry and the pages: a stream under it could never
        // be listed, found or cleaned up.
        throwEx<std::runtime_error>("Source rejected. Stream 0 is not a valid stream id");
    }
    const sourceStream_t fed = sourceStreamFor(streamID, uniString::utf8());
    takeStream(m_configData, fed.sourceDescription(m_srcAddress, m_srcPort));
}

runnable::timeSliceResult protocol_quil2Source::standby() {
    if (debugOn()) {
        logDebug(logPrefix + " Standby");
    }
    // The exception must not leave this method, as it would end the connection. Its text becomes
    // the NAK, the failure counts towards the limit, and the encoder may send more configuration
    // and try standby again. A pending flush request survives, since its flag is reset only after
    // success.
    try {
        createStream();
    } catch (const std::exception& e) {
        return configurationNAK(logPrefix + " " + e.what(), "NAK:" + std::string(e.what()));
    }
    // Unlike the failures above, this one closes the connection once the reply is sent.
    if (!stream) {
        return answer("NAK:Stream in use", &protocol_quil2Source::state_CloseConnection);
    }
    if (m_flushCachedMetadata) {
        stream->clearCachedMetadata();
        m_metadataTable.clear();
    }
    m_flushCachedMetadata = false;
    logInfo(logPrefix + " stream configuration complete. [" + stringUtil::eol() +
            forLog(m_configData).toLogString() + stringUtil::eol() + "]");
    // From here state_StreamData handles the messages and uses stream without a null check, so
    // this state may be entered only after the test above.
    return answer("ACK:Data transfer mode", &protocol_quil2Source::state_StreamDataGet);
}
