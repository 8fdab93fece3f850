// httpServer_Connection: construction, socket, the guarded frame, receiving and the byte budget,
// and the states that read a request head (request line, header lines) plus the start, error
// and closed states. The body states are in httpServer_ConnectionBody.cpp, the answering states
// in httpServer_ConnectionAnswer.cpp. Runs on the server runner's thread.
//
// One exchange on the wire:
//   <- METHOD URI VERSION, header lines, empty line
//   -> "HTTP/1.1 100 Continue", when the head expects it and the body has not begun
//   <- body (Content-Length or chunked)
//   -> the answer chosen by the path's action (status line, two headers, empty line, body)
//   then the next request on the same connection, unless the request asked to close.
#include "httpframework/httpServer_Connection.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/fsm.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"
#include "httpframework/httpServer_ConnectionSteps.h"
#include "httpframework/httpServer_SocketListener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using httpFrameworkSteps::isTryAgain;
using httpFrameworkSteps::runAgainTrigger;
using httpFrameworkSteps::socketTrigger;

namespace {

// One receive takes at most this much. Receiving only while the current request needs bytes,
// a connection so holds at most this much of a pipelined next request beyond the current one.
constexpr std::size_t maxReceiveBytes = 32768;

char const* const signatureRequestLine =
    "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&)";
char const* const signatureHeader =
    "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&)";

char const* const badRequest = "Badly formed http request";
char const* const prematureEnd = "Premature end of stream";

} // namespace

httpServer_Limits::httpServer_Limits()
    : maxBodyBytes(httpFrameworkText::defaultMaxBodyBytes), idleTimeoutMs(60000),
      headTimeoutMs(30000), bodyTimeoutMs(300000), answerTimeoutMs(60000) {}

httpServer_Connection::httpServer_Connection(socketOps::tSOCKET const& s,
                                             httpServer_SocketListener& l)
    : socket(s), listener(l), limits(l.getLimits()), byteBudget(l.getByteBudget()) {
    if (socket == socketOps::invalidSocket)
        throwEx<std::logic_error>(
            "httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
            "httpServer_SocketListener&) - Attempt to set nonblocking on "
            "invalid socket");
    socketOps::setNonblockTHROW(socket, true);
    // An answer goes out as soon as it is written: a kept connection's next request waits for
    // it, and holding its last piece back for an acknowledgement would stall the exchange.
    int const on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    socketOps::getPeerName(socket, peerAddress, peerPort);
    lastActivity = httpClient_nowMilliseconds();
}

httpServer_Connection::~httpServer_Connection() {
    closeSocket();
    closeFile();
    byteBudget->change(heldBytes, 0);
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
        accountHeldBytes();
        return t;
    } catch (httpServer_refusal const& r) {
        lastError = r.what();
        accountHeldBytes();
        refuse(t, r.answer);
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
    accountHeldBytes();
    t.runAgain = true;
    moveTo(&httpServer_Connection::errorState);
    return t;
}

void httpServer_Connection::refuse(trigger& t, std::string const& answer) {
    entry->response = answer;
    closeAfterAnswer = true;
    t = runAgainTrigger();
    moveTo(&httpServer_Connection::sendResponseState);
}

// ---------------------------------------------------------------------------------------------
// Receiving and the byte budget
// ---------------------------------------------------------------------------------------------

void httpServer_Connection::receive(bool& failed, int& errorCode, bool& closed) {
    failed = false;
    closed = false;
    checkBudget();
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

bool httpServer_Connection::readLine(std::size_t& lineEnd, char const* tooLongText,
                                     char const* tooLongStatus) {
    std::size_t end = httpFrameworkText::findLineEnd(inputBuffer, readOffset);
    bool closed = false;
    if (end == std::string::npos) {
        bool failed = false;
        int code = 0;
        std::size_t const searched = inputBuffer.size();
        receive(failed, code, closed);
        if (failed)
            throwEx<std::runtime_error>(socketOps::errMsg(code));
        // The search goes on where the last one stopped (its last byte may be the CR).
        std::size_t const from =
            searched > readOffset ? std::max(readOffset, searched - 1) : readOffset;
        end = httpFrameworkText::findLineEnd(inputBuffer, from);
    }
    std::size_t const length = (end == std::string::npos ? inputBuffer.size() : end) - readOffset;
    if (length > httpFrameworkText::maxLineBytes)
        httpServer_refuse(tooLongText, tooLongStatus);
    if (end == std::string::npos) {
        if (closed)
            throwEx<std::runtime_error>(prematureEnd);
        return false;
    }
    lineEnd = end;
    return true;
}

bool httpServer_Connection::haveBytes(std::uint64_t count, char const* closedText) {
    if (inputBuffer.size() - readOffset >= count)
        return true;
    bool failed = false, closed = false;
    int code = 0;
    receive(failed, code, closed);
    // Bytes already received count before a close: the body may be complete.
    if (inputBuffer.size() - readOffset >= count)
        return true;
    if (failed)
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    if (closed)
        throwEx<std::runtime_error>(closedText);
    return false;
}

void httpServer_Connection::checkBudget() const {
    // The append after the receive may reallocate the buffer: ask for the worst of that.
    std::size_t const capacity = inputBuffer.capacity();
    std::size_t const growth =
        inputBuffer.size() + maxReceiveBytes > capacity ? capacity + maxReceiveBytes : 0;
    if (!byteBudget->allows(growth))
        throw httpServer_refusal("Request refused: the server holds too many request bytes",
                                 httpServer_closingAnswer("503 Service Unavailable"));
}

void httpServer_Connection::accountHeldBytes() {
    std::uint64_t const now = inputBuffer.capacity() + (entry ? entry->body.capacity() : 0);
    byteBudget->change(heldBytes, now);
    heldBytes = now;
}

void httpServer_Connection::compactInput() {
    if (readOffset >= inputBuffer.size()) {
        inputBuffer.clear();
        readOffset = 0;
    } else if (readOffset * 2 >= inputBuffer.size()) {
        inputBuffer.erase(0, readOffset);
        readOffset = 0;
    }
    // A buffer that grew for a large body is given back once the body is consumed.
    if (inputBuffer.capacity() > httpServer_keptBufferBytes &&
        inputBuffer.size() - readOffset <= httpServer_keptBufferBytes / 2) {
        std::string rest = inputBuffer.substr(readOffset);
        inputBuffer.swap(rest);
        readOffset = 0;
    }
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

void httpServer_Connection::storeHeaderLine(std::size_t lineEnd, bool trailer) {
    headBytes += lineEnd - readOffset + 2;
    if (++headLines > httpFrameworkText::maxHeaderLines)
        httpServer_refuse("Too many request header lines", httpServer_headerTooLarge);
    if (headBytes > httpFrameworkText::maxHeadBytes)
        httpServer_refuse("Request header lines too large", httpServer_headerTooLarge);
    // Each of these is read one way here and another way by some other reader on the path
    // (a proxy, a cache): a line folded onto the previous one, a line break or NUL inside the
    // line, white space before the colon, a name that is not a token.
    char const first = inputBuffer[readOffset];
    if (first == ' ' || first == '\t')
        httpServer_refuse("Badly formed http request. Folded header line", httpServer_badRequest);
    if (inputBuffer.find_first_of(std::string("\r\n\0", 3), readOffset) < lineEnd)
        httpServer_refuse("Badly formed http request. Line break or NUL in a header line",
                          httpServer_badRequest);
    std::size_t const colon = inputBuffer.find(':', readOffset);
    if (colon >= lineEnd)
        httpServer_refuse(badRequest, httpServer_badRequest);
    if (!httpFrameworkText::isToken(inputBuffer, readOffset, colon))
        httpServer_refuse("Badly formed http request. Bad header name", httpServer_badRequest);
    std::string name, value;
    httpFrameworkText::splitHeaderLine(inputBuffer, readOffset, lineEnd, name, value);
    std::string const lower = stringUtil::toLower(name);
    readOffset = lineEnd + 2;
    if (trailer) {
        // The framing and the host were settled by the head; a trailer does not change them.
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "host")
            return;
        entry->headers[lower] = value;
        return;
    }
    // Two lengths leave the body's end to whichever one a reader believes.
    if (lower == "content-length" && entry->hasHeader(lower) && entry->getHeader(lower) != value)
        httpServer_refuse("Badly formed http request. Two different content lengths",
                          httpServer_badRequest);
    hostLines += lower == "host" ? 1 : 0;
    codingLines += lower == "transfer-encoding" ? 1 : 0;
    entry->headers[lower] = value;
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
    if (finishUp && !requestStarted && readOffset >= inputBuffer.size()) {
        t.finished = true;
        return t;
    }
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        // Bytes after the previous request (a pipelined next request) stay for this one.
        compactInput();
        headLines = 0;
        headBytes = 0;
        hostLines = 0;
        codingLines = 0;
        requestStarted = false;
        bodyStarted = false;
        closeAfterAnswer = false;
        lastActivity = httpClient_nowMilliseconds();
        entry = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
        entry->peerAddress = peerAddress;
        entry->peerPort = peerPort;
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
    bool const complete = readLine(lineEnd, "Request line too long", httpServer_uriTooLong);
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
    if (inputBuffer.find_first_of(std::string("\r\n\0", 3), readOffset) < lineEnd)
        httpServer_refuse("Badly formed http request. Line break or NUL in the request line",
                          httpServer_badRequest);
    std::size_t const first = inputBuffer.find(' ', readOffset);
    if (first == std::string::npos || first >= lineEnd)
        httpServer_refuse(badRequest, httpServer_badRequest);
    entry->method = inputBuffer.substr(readOffset, first - readOffset);
    readOffset = first + 1;
    std::size_t const second = inputBuffer.find(' ', readOffset);
    if (second == std::string::npos || second >= lineEnd)
        httpServer_refuse(badRequest, httpServer_badRequest);
    entry->requestURI = inputBuffer.substr(readOffset, second - readOffset);
    readOffset = second + 1;
    entry->httpVersion = inputBuffer.substr(readOffset, lineEnd - readOffset);
    readOffset = lineEnd + 2;

    if (!httpFrameworkText::isToken(entry->method))
        httpServer_refuse("Badly formed http request. Bad method", httpServer_badRequest);
    std::string const& version = entry->httpVersion;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        bool const wellFormed = version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 &&
                                std::isdigit(static_cast<unsigned char>(version[5])) &&
                                version[6] == '.' &&
                                std::isdigit(static_cast<unsigned char>(version[7]));
        if (wellFormed)
            httpServer_refuse("Unsupported http version", httpServer_versionNotSupported);
        httpServer_refuse("Badly formed http request. Bad version", httpServer_badRequest);
    }
    std::string const& uri = entry->requestURI;
    if (uri.empty())
        httpServer_refuse("Badly formed http request. Request URI empty", httpServer_badRequest);
    std::string path = uri;
    if (uri[0] != '/') {
        std::size_t const scheme = uri.find("://");
        if (scheme == std::string::npos)
            httpServer_refuse("Badly formed http request. Absolute URI missing protocol "
                              "specifier.",
                              httpServer_badRequest);
        std::size_t const host = scheme + 3;
        if (host >= uri.size())
            httpServer_refuse("Badly formed http request. URI has no host after protocol "
                              "specifier",
                              httpServer_badRequest);
        std::size_t const slash = uri.find('/', host);
        if (slash == std::string::npos)
            httpServer_refuse("Badly formed http request. There is no path.",
                              httpServer_badRequest);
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
    if (!storeLinesUntilEmpty(false))
        return;
    t = runAgainTrigger();
    lastActivity = httpClient_nowMilliseconds();
    checkHead();
    bodyState = chooseBodyState();
    bool const bodyFollows =
        bodyState == &httpServer_Connection::readBodyChunkedState || entry->expectedLength != 0;
    // The peer waits for the interim answer before it sends the body; one that has begun
    // sending it has stopped waiting.
    if (bodyFollows && inputBuffer.size() == readOffset && entry->httpVersion == "HTTP/1.1" &&
        httpFrameworkText::hasToken(entry->getHeader("expect"), "100-continue")) {
        moveTo(&httpServer_Connection::sendContinueState);
        return;
    }
    moveTo(bodyState);
}

void httpServer_Connection::checkHead() const {
    // Without exactly one host, which site is asked for is left to each reader.
    if (entry->httpVersion == "HTTP/1.1" && hostLines != 1)
        httpServer_refuse("Badly formed http request. No single host", httpServer_badRequest);
    if (codingLines == 0)
        return;
    // One coding, chunked, and only from a peer that knows it: anything else leaves the body's
    // end to whichever reading a reader picks.
    if (codingLines > 1)
        httpServer_refuse("Badly formed http request. More than one transfer coding",
                          httpServer_badRequest);
    if (entry->httpVersion == "HTTP/1.0")
        httpServer_refuse("Badly formed http request. Transfer coding in an HTTP/1.0 request",
                          httpServer_badRequest);
    if (stringUtil::toLower(entry->getHeader("transfer-encoding")) != "chunked")
        httpServer_refuse(
            ("Unsupported transfer encoding (" + entry->getHeader("transfer-encoding") + ")")
                .c_str(),
            httpServer_badRequest);
    // Both leave the body's end to whichever one a reader believes.
    if (entry->hasHeader("content-length"))
        httpServer_refuse("Badly formed http request. Both a content length and a transfer coding",
                          httpServer_badRequest);
}

httpServer_Connection::stateFunction_t httpServer_Connection::chooseBodyState() {
    if (entry->hasHeader("transfer-encoding"))
        return &httpServer_Connection::readBodyChunkedState;
    entry->expectedLength = 0;
    if (entry->hasHeader("content-length") &&
        !httpFrameworkText::parseContentLength(entry->getHeader("content-length"),
                                               entry->expectedLength))
        httpServer_refuse("Badly formed http request. Bad content length", httpServer_badRequest);
    if (entry->expectedLength > limits.maxBodyBytes)
        httpServer_refuse("Request body too large", httpServer_contentTooLarge);
    return &httpServer_Connection::readBodyState;
}

bool httpServer_Connection::storeLinesUntilEmpty(bool trailers) {
    std::size_t lineEnd = 0;
    while (readLine(lineEnd, "Request header line too long", httpServer_headerTooLarge)) {
        if (lineEnd == readOffset) {
            readOffset = lineEnd + 2;
            return true;
        }
        storeHeaderLine(lineEnd, trailers);
    }
    return false;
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
    closeFile();
    trigger t;
    t.finished = true;
    return t;
}
