// The relay connector. The exchange with the upstream:
//   relay    -> "GET <path> HTTP/1.1", Host, User-Agent, "Quillon transport type: TCP", Accept,
//               "icy-metadata: 1", an empty line
//   upstream -> a status line and header lines up to an empty line; then
//               200: the stream, read by the feeder the content type picks
//               3xx: "location" names the URL to ask next (http:// only)
//               anything else: an error, tried again after relayreconnecttime (sooner at
//               first after a feed that worked)
// Runs on the connector's network thread; reads the configuration getters without a lock and
// hands the feeder to threadedRunner::scheduleRunnable.
#include "protocols/relay/protocol_relay.h"

#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/headerLine.h"
#include "protocols/relay/protocol_relay_larkspan.h"
#include "protocols/relay/protocol_relay_quil.h"
#include "protocols/relay/relayText.h"
#include "service/process/serverIdentity.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "service/runner/threadedRunner.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

protocol_relay::protocol_relay(const config::streamConfig& stream, retry_t retry)
    : m_working(stream), m_base(stream), m_retryPending(retry == retry_t::waitFirst),
      m_failureTime(static_cast<long>(serviceNow())),
      m_shortWait(retry == retry_t::afterWorking ? firstShortWait : 0),
      m_state(&protocol_relay::state_Initial), m_nextState(&protocol_relay::state_Initial) {
    if (globalConfig.relayDebug()) {
        logDebug("protocol_relay");
    }
}

protocol_relay::~protocol_relay() {
    if (globalConfig.relayDebug()) {
        logDebug("~protocol_relay");
    }
    socketOps::closeTCPSocket(m_socket);
}

uniString::utf8 protocol_relay::name() const {
    return "protocol_relay";
}

runnable::timeSliceResult protocol_relay::timeSlice() {
    if (m_retryPending) {
        const long waited = static_cast<long>(serviceNow()) - m_failureTime;
        const long wait = retryWait();
        if (waited < wait) {
            timeSliceResult result;
            result.timeout = {static_cast<time_t>(wait - waited), 0};
            return result;
        }
    }
    try {
        return (this->*m_state)();
    } catch (const std::exception& e) {
        return failed(e);
    }
}

runnable::timeSliceResult protocol_relay::failed(const std::exception& e) {
    // The text may quote the upstream's answer.
    logErrorLimited(peerText::forLog(e.what()));
    socketOps::closeTCPSocket(m_socket);
    m_state = &protocol_relay::state_Initial;
    // The next attempt starts from the configured URL, with a fresh redirect allowance.
    m_working = m_base;
    m_redirectCount = 0;
    // The short schedule doubles its wait after each failure that waited it.
    if (m_retryPending && m_shortWait != 0) {
        m_shortWait = std::min<long>(m_shortWait * 2, globalConfig.relayReconnectTime());
    }
    m_retryPending = true;
    m_failureTime = static_cast<long>(serviceNow());
    // At least a second, so that a reconnect time of 0 neither spins nor asks for no limit.
    timeSliceResult result;
    result.timeout = {static_cast<time_t>(std::max<long>(retryWait(), 1)), 0};
    return result;
}

long protocol_relay::retryWait() const {
    const long configured = globalConfig.relayReconnectTime();
    return m_shortWait != 0 ? std::min(m_shortWait, configured) : configured;
}

long protocol_relay::sourceTimeLimit() const {
    return globalConfig.getAutoDumpSourceTime(m_base.ID);
}

void protocol_relay::debugState(const char* stateName) const {
    if (globalConfig.relayDebug()) {
        logDebug(stateName);
    }
}

void protocol_relay::fail(const uniString::utf8& text) const {
    throwEx<std::runtime_error>(m_logPrefix + text);
}

runnable::timeSliceResult protocol_relay::state_Initial() {
    debugState("state_Initial");
    const config::streamConfig::urlObj& url = m_working.relayURL;
    m_serverName = url.server();
    m_port = url.port();
    m_path = url.path();
    // A redirect may put a "pass" parameter in the path: it is masked here as in the redirect
    // line.
    m_logPrefix = "[" + m_serverName + ":" + stringUtil::tos(m_port) +
                  headerLine::redactedForLog(m_path) + "]";
    m_state = &protocol_relay::state_ResolveServer;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

// The look-up runs on a helper thread: a name server that is slow to answer holds only this
// connector, not the network thread's other connections.
runnable::timeSliceResult protocol_relay::state_ResolveServer() {
    debugState("state_ResolveServer");
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    m_lookup.start(m_serverName.hideAsString(), m_port);
    m_lastActivityTime = static_cast<long>(serviceNow());
    m_state = &protocol_relay::state_ResolveWait;
    return waitUntilReadable(m_lookup.descriptor(), sourceTimeLimit());
}

runnable::timeSliceResult protocol_relay::state_ResolveWait() {
    const long waited = static_cast<long>(serviceNow()) - m_lastActivityTime;
    if (!m_lookup.finished()) {
        if (waited >= sourceTimeLimit()) {
            m_lookup.takeResult(); // abandoned; its helper thread ends on its own
            fail(" Could not resolve host address");
        }
        return waitUntilReadable(m_lookup.descriptor(), sourceTimeLimit() - waited);
    }
    m_serverAddress = m_lookup.takeResult();
    if (m_serverAddress.empty()) {
        fail(" Could not resolve host address");
    }
    m_state = &protocol_relay::state_Connect;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_relay::state_Connect() {
    debugState("state_Connect");
    // A URL's port is read as a number of any size; cut to 16 bits it would name another port.
    if (m_port < 1 || m_port > 65535) {
        fail(" Bad port number " + stringUtil::tos(m_port));
    }
    logInfo(m_logPrefix + " Connecting as relay.");
    socketOps::connectSocket(m_socket, m_serverAddress, static_cast<unsigned short>(m_port));
    m_lastActivityTime = static_cast<long>(serviceNow());
    m_state = &protocol_relay::state_ConnectWait;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_relay::state_ConnectWait() {
    debugState("state_ConnectWait");
    const long limit = sourceTimeLimit();
    const long waited = static_cast<long>(serviceNow()) - m_lastActivityTime;
    if (waited > limit) {
        fail(" Connect timeout");
    }
    std::string reason;
    const int status = socketOps::pollConnect(m_socket, reason);
    if (status == 1) {
        timeSliceResult result = waitUntilWritable(m_socket, limit - waited);
        result.readSet.insert(m_socket);
        return result;
    }
    if (status == 0) {
        fail(uniString::utf8(reason));
    }
    if (status != 2) {
        fail(" Unknown non-blocking connect state.");
    }
    m_lastActivityTime = static_cast<long>(serviceNow());
    m_state = &protocol_relay::state_SendGreeting;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_relay::state_SendGreeting() {
    debugState("state_SendGreeting");
    m_headers.clear();
    m_statusLine.clear();
    m_headerLines = 0;
    m_lineBuffer = relayText::request(m_path, m_serverName, userAgent);
    if (globalConfig.relayDebug()) {
        logDebug(m_logPrefix + " Sending request" + "\n" + relayText::requestForLog(m_lineBuffer));
    }
    m_out.queue(m_lineBuffer, &protocol_relay::state_WaitForResponse);
    m_lineBuffer.clear();
    m_lastActivityTime = static_cast<long>(serviceNow());
    m_state = &protocol_relay::state_Send;
    return waitUntilWritable(m_socket, sourceTimeLimit());
}

runnable::timeSliceResult protocol_relay::state_Send() {
    return m_out.send(m_socket, m_lastActivityTime, m_logPrefix, m_state);
}

runnable::timeSliceResult protocol_relay::state_WaitForResponse() {
    m_state = &protocol_relay::state_GetLine;
    m_nextState = &protocol_relay::state_GotHeaderLine;
    m_lastActivityTime = static_cast<long>(serviceNow());
    // The whole answer head is due within the read time limit from now.
    m_head.clear();
    m_head.startHead(m_lastActivityTime);
    return waitUntilReadable(m_socket, sourceTimeLimit());
}

runnable::timeSliceResult protocol_relay::state_GetLine() {
    const long left = m_head.getLine(m_socket, m_lineBuffer, m_logPrefix);
    if (left != 0) {
        return waitUntilReadable(m_socket, left);
    }
    m_state = m_nextState;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_relay::state_GotHeaderLine() {
    m_lastActivityTime = static_cast<long>(serviceNow());
    // Every line counts, so that an upstream repeating one header cannot keep the head open.
    if (m_headerLines >= globalConfig.maxHeaderLineCount()) {
        fail(" Max HTTP header lines exceeded");
    }
    const uniString::utf8 line = stringUtil::stripWhitespace(m_lineBuffer);
    m_lineBuffer.clear();
    timeSliceResult result;
    if (line.empty()) {
        m_state = &protocol_relay::state_DetermineProtocol;
        result.runAgain = true;
        return result;
    }
    if (m_statusLine.empty()) {
        m_statusLine = line;
    } else {
        uniString::utf8 name;
        uniString::utf8 value;
        if (!headerLine::split(line, name, value)) {
            fail(" connection rejected. Bad HTTP header string [" + headerLine::lineForLog(line) +
                 "]");
        }
        m_headers[stringUtil::toLower(name)] = value;
        ++m_headerLines;
    }
    m_state = &protocol_relay::state_GetLine;
    m_nextState = &protocol_relay::state_GotHeaderLine;
    // The next line may already be waiting.
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_relay::state_DetermineProtocol() {
    debugState("state_DetermineProtocol");
    if (m_statusLine.empty()) {
        fail(" Empty greeting response");
    }
    const uniString::utf8 quotedStatus = headerLine::redactedForLog(m_statusLine);
    int code = 0;
    if (!relayText::statusCode(m_statusLine, code)) {
        fail(" Badly formed response line [" + quotedStatus + "]");
    }
    if (code == 200) {
        return handOver();
    }
    if (code >= 300 && code <= 399) {
        return followRedirect();
    }
    if (code >= 400) {
        fail(" Source responded with error [" + quotedStatus + "]");
    }
    fail(" Unsupported HTTP response code [" + quotedStatus + "]");
}

runnable::timeSliceResult protocol_relay::followRedirect() {
    const auto found = m_headers.find(uniString::utf8("location"));
    const uniString::utf8 location = relayText::resolvedLocation(
        found == m_headers.end() ? uniString::utf8() : found->second, m_serverName, m_port, m_path);
    const uniString::utf8 quoted = headerLine::redactedForLog(location);
    logWarningLimited("Received redirect to", m_logPrefix + " Received redirect to " + quoted);
    ++m_redirectCount;
    if (m_redirectCount > globalConfig.maxHTTPRedirects()) {
        fail(" Max redirects exceeded");
    }
    if (!relayText::followableLocation(location)) {
        fail(" Redirect to [" + quoted + "] refused: only http:// locations are followed");
    }
    try {
        m_working.relayURL = config::streamConfig::urlObj(location);
    } catch (const std::runtime_error& e) {
        fail(" " + uniString::utf8(e.what()));
    }
    socketOps::closeTCPSocket(m_socket);
    m_state = &protocol_relay::state_Initial;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_relay::handOver() {
    if (globalConfig.relayDebug()) {
        logDebug(m_logPrefix + " Received headers" + "\n" + relayText::headersText(m_headers));
    }
    const int socket = m_socket;
    m_socket = -1; // the feeder owns the connection now
    // The first bytes of the stream may have come with the head.
    std::vector<unsigned char> early(m_head.buffered());
    if (!early.empty()) {
        m_head.take(early.data(), early.size());
    }
    const uniString::utf8 address(m_serverAddress);
    const auto contentType = m_headers.find(uniString::utf8("content-type"));
    runnable* feeder = nullptr;
    if (contentType != m_headers.end() &&
        relayText::feederFor(contentType->second) == relayText::feeder_t::quillon) {
        const auto server = m_headers.find(uniString::utf8("server"));
        const bool quillon20 =
            server == m_headers.end() || relayText::quillon20Upstream(server->second);
        feeder = new protocol_relay_quil(quillon20, socket, m_base, m_serverName, address, m_port,
                                         m_path, m_headers, std::move(early));
    } else {
        feeder = new protocol_relay_larkspan(socket, m_base, m_serverName, address, m_port, m_path,
                                             m_headers, std::move(early));
    }
    if (!threadedRunner::scheduleRunnable(feeder)) {
        delete feeder; // no network thread takes work any more (shutdown): it closes
    }
    timeSliceResult result;
    result.done = true;
    return result;
}
