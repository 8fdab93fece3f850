// httpServer_Connection: construction, socket, the guarded frame and the states that read a
// request (request line, header lines, plain and chunked bodies, trailers) plus the start, error
// and closed states. The answering states are in httpServer_ConnectionAnswer.cpp. Runs on the
// server runner's thread.
//
// One exchange on the wire:
//   <- METHOD URI VERSION, header lines, empty line, body (Content-Length or chunked)
//   -> the answer chosen by the path's action (status line, two headers, empty line, body)
//   then the next request on the same connection, unless the request asked to close.
#include "httpframework/httpServer_Connection.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/fsm.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"
#include "httpframework/httpServer_SocketListener.h"

#include <cerrno>
#include <sys/socket.h>

using httpFrameworkSteps::isTryAgain;
using httpFrameworkSteps::runAgainTrigger;
using httpFrameworkSteps::socketTrigger;

namespace {

// One receive takes at most this much.
constexpr std::size_t maxReceiveBytes = 32768;

char const* const signatureRequestLine =
    "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&)";
char const* const signatureHeader =
    "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&)";
char const* const signatureBody =
    "trigger httpServer_Connection::readBodyState(const httpServer_Connection::message_t&)";
char const* const signatureChunkSize = "trigger httpServer_Connection::readBodyChunkedSizeState("
                                       "const httpServer_Connection::message_t&)";
char const* const signatureChunkContent =
    "trigger httpServer_Connection::readBodyChunkedContentState(const "
    "httpServer_Connection::message_t&)";
char const* const signatureTrailers = "trigger httpServer_Connection::readBodyChunkedTrailersState("
                                      "const httpServer_Connection::message_t&)";

char const* const badRequest = "Badly formed http request";
char const* const prematureEnd = "Premature end of stream";

} // namespace

httpServer_Limits::httpServer_Limits()
    : maxBodyBytes(httpFrameworkText::defaultMaxBodyBytes), idleTimeoutMs(60000),
      headTimeoutMs(30000), answerTimeoutMs(60000) {}

httpServer_Connection::httpServer_Connection(socketOps::tSOCKET const& s,
                                             httpServer_SocketListener& l)
    : socket(s), listener(l), limits(l.getLimits()) {
    if (socket == socketOps::invalidSocket)
        throwEx<std::logic_error>(
            "httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
            "httpServer_SocketListener&) - Attempt to set nonblocking on "
            "invalid socket");
    socketOps::setNonblockTHROW(socket, true);
    lastActivity = httpClient_nowMilliseconds();
}

httpServer_Connection::~httpServer_Connection() {
    closeSocket();
}

void httpServer_Connection::closeSocket() noexcept {
    if (socket != socketOps::invalidSocket) {
        socketOps::setNonblock(socket, false);
        socketOps::forgetTCPSocket(socket);
    }
    socket = socketOps::invalidSocket;
}

void httpServer_Connection::moveTo(stateFunction_t next) {
    static_cast<fsm<httpServer_Connection, trigger>*>(this)->trans(next);
}

trigger httpServer_Connection::guarded(message_t const& m, trigger t, char const* signature,
                                       failureStyle style, work_t work) {
    if (m.code != message_t::timeSlice)
        return t;
    try {
        (this->*work)(t);
        return t;
    } catch (std::exception const& e) {
        lastError = style == failureStyle::prefixed ? std::string(signature) + " - " + e.what()
                                                    : std::string(e.what());
    } catch (...) {
        lastError = std::string(signature) + " - " +
                    (style == failureStyle::prefixed ? "Unknown exception"
                     : style == failureStyle::bare   ? " - Unknown exception"
                                                     : " - Unknown exception.");
    }
    t.runAgain = true;
    moveTo(&httpServer_Connection::errorState);
    return t;
}

// ---------------------------------------------------------------------------------------------
// Socket reading
// ---------------------------------------------------------------------------------------------

void httpServer_Connection::receive(bool& failed, int& errorCode, bool& closed) {
    failed = false;
    closed = false;
    char buffer[maxReceiveBytes];
    ssize_t const got = ::recv(socket, buffer, sizeof(buffer), 0);
    if (got > 0) {
        inputBuffer.append(buffer, static_cast<std::size_t>(got));
        lastActivity = httpClient_nowMilliseconds();
    } else if (got == 0) {
        closed = true;
    } else {
        errorCode = socketOps::errCode();
        failed = !isTryAgain(errorCode);
    }
}

bool httpServer_Connection::readLine(std::size_t& lineEnd) {
    bool failed = false, closed = false;
    int code = 0;
    receive(failed, code, closed);
    if (failed)
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    std::size_t const end = httpFrameworkText::findLineEnd(inputBuffer, readOffset);
    std::size_t const length = (end == std::string::npos ? inputBuffer.size() : end) - readOffset;
    if (length > httpFrameworkText::maxLineBytes)
        throwEx<std::runtime_error>("Request header line too long");
    if (end == std::string::npos) {
        if (closed)
            throwEx<std::runtime_error>(prematureEnd);
        return false;
    }
    lineEnd = end;
    return true;
}

void httpServer_Connection::deadline(trigger& t, unsigned long& mark, unsigned long timeout,
                                     char const* text) const {
    if (timeout == 0)
        return;
    if (httpClient_timedOut(mark, timeout))
        throwEx<std::runtime_error>(text);
    unsigned long const spent = httpClient_nowMilliseconds() - mark;
    t.wakeAfterAtMost(timeout - spent + 1);
}

void httpServer_Connection::storeHeaderLine(std::size_t lineEnd) {
    if (++headLines > httpFrameworkText::maxHeaderLines)
        throwEx<std::runtime_error>("Too many request header lines");
    std::string name, value;
    if (!httpFrameworkText::splitHeaderLine(inputBuffer, readOffset, lineEnd, name, value))
        throwEx<std::runtime_error>(badRequest);
    entry->headers[stringUtil::toLower(name)] = value;
    readOffset = lineEnd + 2;
}

// ---------------------------------------------------------------------------------------------
// Start, request line
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::startState(message_t const& m) {
    if (m.code == message_t::timeSlice)
        moveTo(&httpServer_Connection::readRequestLineState);
    return runAgainTrigger();
}

trigger httpServer_Connection::readRequestLineState(message_t const& m) {
    trigger t = socketTrigger(socket);
    if (finishUp && readOffset == 0) {
        t.finished = true;
        return t;
    }
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        // Bytes after the previous request (a pipelined next request) stay for this one.
        inputBuffer.erase(0, readOffset);
        readOffset = 0;
        headLines = 0;
        requestStarted = false;
        lastActivity = httpClient_nowMilliseconds();
        entry = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
        socketOps::getPeerName(socket, entry->peerAddress, entry->peerPort);
        return t;
    }
    return guarded(m, t, signatureRequestLine, failureStyle::prefixed,
                   &httpServer_Connection::requestLineWork);
}

void httpServer_Connection::requestLineWork(trigger& t) {
    if (requestStarted)
        deadline(t, headStart, limits.headTimeoutMs, "Timeout waiting for the request head");
    else
        deadline(t, lastActivity, limits.idleTimeoutMs, "Idle connection timed out");
    std::size_t lineEnd = 0;
    bool const complete = readLine(lineEnd);
    if (!requestStarted && inputBuffer.size() > readOffset) {
        requestStarted = true;
        headStart = httpClient_nowMilliseconds();
        t.wakeAfterMs = 0;
        deadline(t, headStart, limits.headTimeoutMs, "Timeout waiting for the request head");
    }
    if (!complete)
        return;
    parseRequestLine(lineEnd);
    t.runAgain = true;
    moveTo(&httpServer_Connection::readHeaderLineState);
}

void httpServer_Connection::parseRequestLine(std::size_t lineEnd) {
    std::size_t const first = inputBuffer.find(' ', readOffset);
    if (first == std::string::npos || first >= lineEnd)
        throwEx<std::runtime_error>(badRequest);
    entry->method = inputBuffer.substr(readOffset, first - readOffset);
    readOffset = first + 1;
    std::size_t const second = inputBuffer.find(' ', readOffset);
    if (second == std::string::npos || second >= lineEnd)
        throwEx<std::runtime_error>(badRequest);
    entry->requestURI = inputBuffer.substr(readOffset, second - readOffset);
    readOffset = second + 1;
    entry->httpVersion = inputBuffer.substr(readOffset, lineEnd - readOffset);
    readOffset = lineEnd + 2;

    std::string const& uri = entry->requestURI;
    if (uri.empty())
        throwEx<std::runtime_error>("Badly formed http request. Request URI empty");
    std::string path = uri;
    if (uri[0] != '/') {
        std::size_t const scheme = uri.find("://");
        if (scheme == std::string::npos)
            throwEx<std::runtime_error>(
                "Badly formed http request. Absolute URI missing protocol specifier.");
        std::size_t const host = scheme + 3;
        if (host >= uri.size())
            throwEx<std::runtime_error>(
                "Badly formed http request. URI has no host after protocol specifier");
        std::size_t const slash = uri.find('/', host);
        if (slash == std::string::npos)
            throwEx<std::runtime_error>("Badly formed http request. There is no path.");
        path = uri.substr(slash);
    }
    entry->query.clear();
    std::size_t const question = path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < path.size())
            entry->query.parseString(path.substr(question + 1));
        path.erase(question);
    }
    entry->path = path;
}

// ---------------------------------------------------------------------------------------------
// Header lines
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::readHeaderLineState(message_t const& m) {
    trigger t = socketTrigger(socket);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        entry->headers.clear();
        return t;
    }
    return guarded(m, t, signatureHeader, failureStyle::prefixed,
                   &httpServer_Connection::headerWork);
}

void httpServer_Connection::headerWork(trigger& t) {
    deadline(t, headStart, limits.headTimeoutMs, "Timeout waiting for the request head");
    if (!storeLinesUntilEmpty())
        return;
    t.runAgain = true;
    lastActivity = httpClient_nowMilliseconds();
    std::string const& coding = entry->getHeader("transfer-encoding");
    std::string const lower = stringUtil::toLower(coding);
    if (lower == "chunked") {
        moveTo(&httpServer_Connection::readBodyChunkedState);
        return;
    }
    if (entry->hasHeader("transfer-encoding") && lower != "identity")
        throwEx<std::runtime_error>("Unsupported transfer encoding (" + coding + ")");
    entry->expectedLength = 0;
    if (entry->hasHeader("content-length") &&
        !httpFrameworkText::parseContentLength(entry->getHeader("content-length"),
                                               entry->expectedLength))
        throwEx<std::runtime_error>("Badly formed http request. Bad content length");
    if (entry->expectedLength > limits.maxBodyBytes)
        throwEx<std::runtime_error>("Request body too large");
    moveTo(&httpServer_Connection::readBodyState);
}

bool httpServer_Connection::storeLinesUntilEmpty() {
    std::size_t lineEnd = 0;
    while (readLine(lineEnd)) {
        if (lineEnd == readOffset) {
            readOffset = lineEnd + 2;
            return true;
        }
        storeHeaderLine(lineEnd);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Body by length
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::readBodyState(message_t const& m) {
    trigger t = socketTrigger(socket);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        entry->body.clear();
        return t;
    }
    return guarded(m, t, signatureBody, failureStyle::bare, &httpServer_Connection::bodyWork);
}

void httpServer_Connection::bodyWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout waiting for the request body");
    bool failed = false, closed = false;
    int code = 0;
    receive(failed, code, closed);
    if (inputBuffer.size() - readOffset >= entry->expectedLength) {
        entry->body = inputBuffer.substr(readOffset, entry->expectedLength);
        readOffset += entry->expectedLength;
        t.runAgain = true;
        moveTo(&httpServer_Connection::requestCompleteState);
        return;
    }
    if (failed)
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    if (closed)
        throwEx<std::runtime_error>("Premature socket close");
}

// ---------------------------------------------------------------------------------------------
// Chunked body
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::readBodyChunkedState(message_t const& m) {
    if (m.code == message_t::enterState) {
        entry->body.clear();
        headLines = 0; // the trailers are counted on their own
    } else if (m.code == message_t::timeSlice) {
        moveTo(&httpServer_Connection::readBodyChunkedSizeState);
    }
    return runAgainTrigger();
}

trigger httpServer_Connection::readBodyChunkedSizeState(message_t const& m) {
    trigger t = socketTrigger(socket);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        entry->expectedLength = 0;
        return t;
    }
    return guarded(m, t, signatureChunkSize, failureStyle::bareWithStop,
                   &httpServer_Connection::chunkSizeWork);
}

void httpServer_Connection::chunkSizeWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout waiting for the request body");
    std::size_t lineEnd = 0;
    if (!readLine(lineEnd))
        return;
    std::uint64_t size = 0;
    if (!httpFrameworkText::parseChunkSize(inputBuffer, readOffset, lineEnd,
                                           limits.maxBodyBytes - entry->body.size(), size))
        throwEx<std::runtime_error>("Badly formed http request. Bad chunk size");
    entry->expectedLength = size;
    readOffset = lineEnd + 2;
    t.runAgain = true;
    moveTo(size == 0 ? &httpServer_Connection::readBodyChunkedTrailersState
                     : &httpServer_Connection::readBodyChunkedContentState);
}

trigger httpServer_Connection::readBodyChunkedContentState(message_t const& m) {
    return guarded(m, socketTrigger(socket), signatureChunkContent, failureStyle::bareWithStop,
                   &httpServer_Connection::chunkContentWork);
}

void httpServer_Connection::chunkContentWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout waiting for the request body");
    bool failed = false, closed = false;
    int code = 0;
    receive(failed, code, closed);
    // Bytes already received count before a close: the chunk may be complete.
    if (inputBuffer.size() - readOffset >= entry->expectedLength + 2) {
        entry->body.append(inputBuffer, readOffset, entry->expectedLength);
        readOffset += entry->expectedLength + 2;
        t.runAgain = true;
        moveTo(&httpServer_Connection::readBodyChunkedSizeState);
        return;
    }
    if (closed)
        throwEx<std::runtime_error>(prematureEnd);
    if (failed)
        throwEx<std::runtime_error>(socketOps::errMsg(code));
}

trigger httpServer_Connection::readBodyChunkedTrailersState(message_t const& m) {
    return guarded(m, socketTrigger(socket), signatureTrailers, failureStyle::prefixed,
                   &httpServer_Connection::trailerWork);
}

void httpServer_Connection::trailerWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout waiting for the request body");
    // A trailer replaces a header of the same name.
    if (!storeLinesUntilEmpty())
        return;
    t.runAgain = true;
    moveTo(&httpServer_Connection::requestCompleteState);
}

// ---------------------------------------------------------------------------------------------
// Error and closed
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::errorState(message_t const& m) {
    if (m.code == message_t::timeSlice)
        moveTo(&httpServer_Connection::closedState);
    return runAgainTrigger();
}

trigger httpServer_Connection::closedState(message_t const& m) {
    if (m.code != message_t::timeSlice)
        return runAgainTrigger();
    closeSocket();
    trigger t;
    t.finished = true;
    return t;
}
