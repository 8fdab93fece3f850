// The answer to an HTTP method other than GET. The exchange:
//   peer   -> request line (read by the sniffer), header lines, an empty line
//   server -> "HTTP/1.1 501 Not Implemented" for SOURCE and PUT (a stream sent over HTTP), or
//             "HTTP/1.1 405 Method Not Allowed" with "Allow: GET" for any other method; close
// Runs on the object's network thread; reads the configuration getters without a lock.
#include "service/httpMethodRefusal.h"

#include "config/config.h"
#include "foundation/logFloodLimiter.h"
#include "foundation/logPosting.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "service/httpRequestLine.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"

#include <cstring>

namespace {
const char sourceMethodLog[] = " HTTP source protocol is not supported; use the ICY protocol";
} // namespace

// The source's answer says the same as its log line, for a person trying with curl.
const char httpMethodRefusal::sourceMethodAnswer[] =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\nConnection: close\r\n"
    "Content-Length: 59\r\n\r\nHTTP source protocol is not supported; use the ICY protocol";
// Any answer but 101 makes an encoder that asked to upgrade to TLS go on in the clear; 405 (not
// 501, which libshout takes for a failed attempt and repeats) names the one method served.
const char httpMethodRefusal::otherMethodAnswer[] =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";

httpMethodRefusal::httpMethodRefusal(int socket_, const uniString::utf8& address, int port,
                                     const uniString::utf8& method_, serviceSteadyTime acceptedAt)
    : socket(socket_), logPrefix(srcLogString(address, port)), method(method_),
      lastActivity(static_cast<long>(serviceNow())),
      state(&httpMethodRefusal::state_GetHeaderLines) {
    head.startHead(acceptedAt);
}

httpMethodRefusal::~httpMethodRefusal() {
    socketOps::closeTCPSocket(socket);
}

runnable::timeSliceResult httpMethodRefusal::timeSlice() {
    return (this->*state)();
}

// The head is read only so that the answer is not lost: closing a socket with unread bytes
// resets the connection, and the peer may then never see the answer.
runnable::timeSliceResult httpMethodRefusal::state_GetHeaderLines() {
    for (;;) {
        if (lines >= globalConfig.maxHeaderLineCount()) {
            return answer();
        }
        line.clear();
        const long left = head.getLine(socket, line, logPrefix);
        if (left != 0) {
            return waitUntilReadable(socket, left);
        }
        ++lines;
        if (stringUtil::stripWhitespace(line).empty()) {
            return answer();
        }
    }
}

runnable::timeSliceResult httpMethodRefusal::answer() {
    const bool source = httpRequestLine::isSourceMethod(method);
    if (source) {
        logErrorLimited(logPrefix + sourceMethodLog);
    } else if (globalConfig.microServerDebug()) {
        logDebug(logPrefix + " HTTP method " + method + " is not served, answered 405");
    }
    const char* text = source ? sourceMethodAnswer : otherMethodAnswer;
    out.queue(reinterpret_cast<const unsigned char*>(text), std::strlen(text),
              &httpMethodRefusal::state_Close);
    state = &httpMethodRefusal::state_Send;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

runnable::timeSliceResult httpMethodRefusal::state_Send() {
    return out.send(socket, lastActivity, logPrefix, state);
}

runnable::timeSliceResult httpMethodRefusal::state_Close() {
    timeSliceResult result;
    result.done = true;
    return result;
}
