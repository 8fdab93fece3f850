// The v1 source's login and header reading. The exchange:
//   encoder -> password line (read by the sniffer)
//   server  -> "OK2\r\nicy-caps:11\r\n\r\n", or "invalid password\r\n" and close
//   encoder -> "icy-..." header lines, an empty line, then raw audio until it leaves
// An address that keeps guessing waits before its password is judged (the source-login guard).
// Runs on the object's network thread; reads the configuration getters without a lock and
// creates stream 1 in the stream registry. The audio loop is protocol_larkspanSourceData.cpp.
#include "protocols/v1/protocol_larkspanSource.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/urlUtils.h"
#include "protocols/headerLine.h"
#include "protocols/passwordCheck.h"
#include "protocols/sourceStream.h"
#include "service/cannedResponses.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/stream/streamData.h"

#include <stdexcept>

namespace {

// Every ring holds several passes of this source's writes (streamData's smallest ring).
static_assert(protocol_larkspanSource::maxAudioPerSlice <= streamData::largestSourceWrite);

constexpr unsigned long v1StreamID = 1;
// The password line of libshout's protocol probe.
constexpr char libshoutProbe[] = "!POKE";

const sourceKind_t larkspanSourceKind{"protocol_larkspanSource", false, nullptr};

// The contact fields, and the placeholder each gets when an encoder sends it without a value.
// Encoders in wide use also send the last two contact keys, empty when no contact is set. Any
// other key sent without a value keeps its empty value.
struct emptyValueDefault_t {
    const char* key;
    const char* value;
};
constexpr emptyValueDefault_t emptyValueDefaults[] = {{"icy-irc", "N/A"},
                                                      {"icy-parley", "N/A"},
                                                      {"icy-pagerly", "0"},
                                                      {"icy-icq", "N/A"},
                                                      {"icy-aim", "0"}};

const char* defaultForEmptyValue(const uniString::utf8& key) {
    for (const emptyValueDefault_t& entry : emptyValueDefaults) {
        if (key == entry.key) {
            return entry.value;
        }
    }
    return nullptr;
}

} // namespace

protocol_larkspanSource::protocol_larkspanSource(int socket, const uniString::utf8& host,
                                                 const uniString::utf8& address, int port,
                                                 const uniString::utf8& firstLine,
                                                 serviceSteadyTime acceptedAt)
    : sourceStates(socket, srcLogString(address, port, v1StreamID), larkspanSourceKind, v1StreamID,
                   &protocol_larkspanSource::state_CheckPassword),
      m_srcHost(host), m_srcAddress(address), m_srcPort(port), m_password(firstLine),
      m_nextState(&protocol_larkspanSource::state_Close) {
    m_head.startHead(acceptedAt);
    logInfoLimited(logPrefix + " Larkspan source connection.");
}

void protocol_larkspanSource::queueReply(const char* text, unsigned long length,
                                         state_t afterwards) {
    m_out.queue(reinterpret_cast<const unsigned char*>(text), length, afterwards);
    state = &protocol_larkspanSource::state_Send;
}

runnable::timeSliceResult protocol_larkspanSource::sendReply() const {
    timeSliceResult result;
    result.writeSet.insert(socket);
    return result;
}

// An address that keeps guessing waits before its password is judged; the wait holds only this
// connection.
runnable::timeSliceResult protocol_larkspanSource::state_CheckPassword() {
    return judgeLoginInTurn(m_srcAddress, &protocol_larkspanSource::state_JudgePassword,
                            &protocol_larkspanSource::state_RefuseUnjudged);
}

runnable::timeSliceResult protocol_larkspanSource::state_RefuseUnjudged() {
    queueReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN,
               &protocol_larkspanSource::state_Close);
    return sendReply();
}

runnable::timeSliceResult protocol_larkspanSource::state_JudgePassword() {
    const uniString::utf8 expected = globalConfig.effective_stream_password(v1StreamID);
    if (expected.empty()) {
        // An empty expected password would let any encoder in with an empty line.
        logErrorLimited(logPrefix + " connection denied. No source password is configured.");
        queueReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN,
                   &protocol_larkspanSource::state_Close);
    } else if (passwordMatches(m_password, expected)) {
        loginSucceeded();
        queueReply(MSG_OK2, MSG_OK2_LEN, &protocol_larkspanSource::state_GetHeaders);
    } else if (m_password == libshoutProbe) {
        // Encoders built on libshout send this before their login to learn the protocol; the
        // refusal is the answer they expect, and the login follows on a new connection. It is
        // no guess.
        logInfoLimited(logPrefix + " Protocol probe (\"" + libshoutProbe +
                       "\", as libshout sends before its login) answered as a wrong password");
        queueReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN,
                   &protocol_larkspanSource::state_Close);
    } else {
        loginFailed();
        logErrorLimited(logPrefix + " connection denied. Bad password.");
        queueReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN,
                   &protocol_larkspanSource::state_Close);
    }
    return sendReply();
}

runnable::timeSliceResult protocol_larkspanSource::state_Send() {
    return sendQueued(m_out, state);
}

runnable::timeSliceResult protocol_larkspanSource::state_GetHeaders() {
    state = &protocol_larkspanSource::state_GetLine;
    m_nextState = &protocol_larkspanSource::state_GotHeaderLine;
    return waitToRead(silenceLimit(), serviceSteadyNow());
}

runnable::timeSliceResult protocol_larkspanSource::state_GetLine() {
    const long left = m_head.getLine(socket, m_lineBuffer, logPrefix);
    if (left != 0) {
        timeSliceResult result;
        result.readSet.insert(socket);
        result.timeout = {static_cast<time_t>(left), 0};
        return result;
    }
    state = m_nextState;
    return runAgain();
}

runnable::timeSliceResult protocol_larkspanSource::state_GotHeaderLine() {
    if (m_headerLines >= globalConfig.maxHeaderLineCount()) {
        throwEx<std::runtime_error>(logPrefix + " Max icy header lines exceeded");
    }
    const uniString::utf8 line = stringUtil::stripWhitespace(m_lineBuffer);
    m_lineBuffer.clear();
    if (line.empty()) {
        return headersComplete();
    }
    uniString::utf8 key;
    uniString::utf8 value;
    if (!headerLine::split(line, key, value)) {
        throwEx<std::runtime_error>(logPrefix + " connection rejected. Bad icy header string [" +
                                    headerLine::lineForLog(line) + "]");
    }
    if (value.empty()) {
        // Encoders send the fields they were not given with no value (a genre, a name): that is
        // an empty value, stored as such; only the contact fields get their placeholder.
        const char* substitute = defaultForEmptyValue(key);
        if (substitute) {
            value = substitute;
        }
    }
    m_headers[stringUtil::toLower(key)] = value;
    ++m_headerLines;
    // The next line may already be buffered: read it at once.
    state = &protocol_larkspanSource::state_GetLine;
    m_nextState = &protocol_larkspanSource::state_GotHeaderLine;
    return runAgain();
}

void protocol_larkspanSource::applyFormat(const uniString::utf8& format, const char* key) {
    if (format.empty()) {
        return;
    }
    uniString::utf8 text = format;
    const size_t at = text.find(uniString::utf8("%s"));
    if (at != uniString::utf8::npos) {
        const auto found = m_headers.find(key);
        text.replace(at, 2, found == m_headers.end() ? uniString::utf8() : found->second);
    }
    m_headers[key] = text;
}

runnable::timeSliceResult protocol_larkspanSource::headersComplete() {
    applyFormat(globalConfig.titleFormat(), "icy-name");
    applyFormat(globalConfig.urlFormat(), "icy-url");
    if (globalConfig.larkspanSourceDebug()) {
        for (const auto& header : m_headers) {
            logDebug(logPrefix + " icy header [" + headerLine::redactedForLog(header.first) + ":" +
                     headerLine::redactedForLog(header.second) + "]");
        }
    }

    const sourceStream_t fed = sourceStreamFor(v1StreamID, logPrefix + " ");
    if (!takeStream(m_headers, fed.sourceDescription(m_srcAddress, m_srcPort))) {
        throwEx<std::runtime_error>(
            logPrefix + " Could not create stream, a source is probably already connected.");
    }
    renewProgress();
    m_readBuffer.resize(audioReadSize);
    writeBufferedAudio();
    state = &protocol_larkspanSource::state_GetStreamData;
    return runAgain();
}

void protocol_larkspanSource::writeBufferedAudio() {
    for (;;) {
        const size_t count = m_head.take(m_readBuffer.data(), m_readBuffer.size());
        if (count == 0) {
            return;
        }
        stream->writeKx1Data(m_readBuffer.data(), static_cast<unsigned long>(count));
    }
}

runnable::timeSliceResult protocol_larkspanSource::state_Close() {
    return finished();
}
