// The front door's connection and request reading. The exchange:
//   peer -> request line (read by the sniffer), header lines, a blank line
//   server -> a built-in answer and close, or the socket moves to a listener / administration
// Runs on the object's network thread; reads the configuration getters without a lock.
#include "web/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "protocols/headerLine.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"
#include "web/httpRequestParsing.h"

#include <stdexcept>

protocol_HTTPStyle::protocol_HTTPStyle(int socket_, const uniString::utf8& peerHost_,
                                       const uniString::utf8& peerAddr_, int peerPort_,
                                       const std::string& requestLine_, int protocolMask_,
                                       time_t connectedAt)
    : socket(socket_), peerHost(peerHost_), peerAddr(peerAddr_), peerPort(peerPort_),
      logPrefix(dstLogString(peerHost_, peerPort_)),
      requestLine(stringUtil::stripWhitespace(requestLine_)), protocolMask(protocolMask_),
      lastActivity(serviceNow()), state(&protocol_HTTPStyle::state_Initial),
      nextState(&protocol_HTTPStyle::state_GotHeaderLine) {
    head.startHead(static_cast<long>(connectedAt));
}

protocol_HTTPStyle::~protocol_HTTPStyle() {
    socketOps::closeTCPSocket(socket);
}

uniString::utf8 protocol_HTTPStyle::name() const {
    return "protocol_HTTPStyle";
}

runnable::timeSliceResult protocol_HTTPStyle::timeSlice() {
    return (this->*state)();
}

runnable::timeSliceResult protocol_HTTPStyle::waitToRead(long seconds) const {
    return waitUntilReadable(socket, seconds);
}

// The header bytes may already wait behind the request line: read at once. The read step
// waits with what is left of the head's time, so a silent peer is dropped at its deadline.
runnable::timeSliceResult protocol_HTTPStyle::state_Initial() {
    state = &protocol_HTTPStyle::state_GetLine;
    nextState = &protocol_HTTPStyle::state_GotHeaderLine;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetLine() {
    const long left = head.getLine(socket, lineBuffer, logPrefix);
    if (left != 0) {
        return waitToRead(left);
    }
    state = nextState;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult protocol_HTTPStyle::state_GotHeaderLine() {
    lastActivity = serviceNow();
    if (headerLines >= globalConfig.maxHeaderLineCount()) {
        throwEx<std::runtime_error>(logPrefix + " Max HTTP header lines exceeded");
    }
    const uniString::utf8 line = stringUtil::stripWhitespace(lineBuffer);
    lineBuffer.clear();
    if (line.empty()) {
        state = &protocol_HTTPStyle::state_DetermineAction;
        timeSliceResult result;
        result.runAgain = true;
        return result;
    }
    uniString::utf8 fieldName;
    uniString::utf8 value;
    if (!headerLine::split(line, fieldName, value)) {
        throwEx<std::runtime_error>(logPrefix + " connection rejected. Bad HTTP header string [" +
                                    headerLine::lineForLog(line) + "]");
    }
    const uniString::utf8 lowerName = stringUtil::toLower(fieldName);
    refuseAmbiguousField(line, lowerName);
    request.headers[lowerName] = value;
    ++headerLines;
    // The next line may already be buffered: read it at once.
    state = &protocol_HTTPStyle::state_GetLine;
    nextState = &protocol_HTTPStyle::state_GotHeaderLine;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

// The fields that decide who a request comes from and where it was made are taken only when
// they are unambiguous: one of them written with white space before its colon, or given twice,
// could be read one way here and another way by a proxy or a log reader.
void protocol_HTTPStyle::refuseAmbiguousField(const uniString::utf8& line,
                                              const uniString::utf8& lowerName) const {
    static const char* const singleFields[] = {"authorization", "origin", "sec-fetch-site"};
    for (const char* single : singleFields) {
        if (lowerName != single) {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon != uniString::utf8::npos && colon > 0 &&
            (line[colon - 1] == ' ' || line[colon - 1] == '\t')) {
            throwEx<std::runtime_error>(logPrefix +
                                        " connection rejected. Bad HTTP header string [" +
                                        headerLine::lineForLog(line) + "]");
        }
        if (request.headers.count(lowerName) != 0) {
            throwEx<std::runtime_error>(logPrefix + " connection rejected. Repeated HTTP header [" +
                                        lowerName + "]");
        }
    }
}

void protocol_HTTPStyle::parseRequestLine() {
    httpRequestParsing::parseRequestLine(requestLine, logPrefix, request);
    if (!globalConfig.httpStyleDebug()) {
        return;
    }
    logDebug(logPrefix + " Request [" + headerLine::redactedForLog(request.method) + "]");
    logDebug(logPrefix + " Url     [" + headerLine::redactedForLog(request.path) + "]");
    logDebug(logPrefix + " Protocol[" + headerLine::redactedForLog(request.protocol) + "]");
    logDebug(logPrefix + " Version [" + headerLine::redactedForLog(request.version) + "]");
}

void protocol_HTTPStyle::sendMessageAndClose(const uniString::utf8& message,
                                             timeSliceResult& result) {
    out.queue(message, &protocol_HTTPStyle::state_Close);
    state = &protocol_HTTPStyle::state_Send;
    result.writeSet.insert(socket);
}

runnable::timeSliceResult protocol_HTTPStyle::state_Send() {
    return out.send(socket, lastActivity, logPrefix, state);
}

runnable::timeSliceResult protocol_HTTPStyle::state_Close() {
    timeSliceResult result;
    result.done = true;
    return result;
}
