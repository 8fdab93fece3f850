// webClient's state machine, run on the client's network thread one non-blocking step at a
// time. The road of a request:
//   Idle -> Start -> Resolve -> CreateSocket -> Connect -> ConnectWait -> Start (cached now)
//   Start -> Send -> BeginResponse -> GetLine/GotHeaderLine ... -> Body | ChunkSize ... ->
//   Complete -> Idle
// The body states are in webClientBody.cpp.
// A failure lands in timeSlice: an immediate retry reconnects at once, any other failure
// sleeps (Sleep -> Resolve). A state never blocks: it returns the socket it waits on. A failure's
// text may quote the directory's answer: it is logged in its log form (peerText.h).
#include "directory/webClient.h"

#include "config/config.h"
#include "directory/webClientText.h"
#include "foundation/logPosting.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"
#include "service/runner/serviceClock.h"

#include <algorithm>

using uniString::utf8;

// Drives one HTTP request at a time through look-up, connect, send and receive, with each state
// storing its successor and returning either "run again" or what to wait for. state_Start is the
// hub: it looks at the front of the queue, goes off to connect if no socket is cached, and is
// entered again once one is. Failures are thrown and become a counted attempt here, with the
// request left at the front. The retry type derives from runtime_error, so its handler must stay
// ahead of the general one. Only this thread removes requests, so the front stays the same while
// an attempt is under way.
runnable::timeSliceResult webClient::timeSlice() {
    try {
        return (this->*state)();
    } catch (const immediate_retry_exception& e) {
        countFailedAttempt();
        closeCurrent();
        // Same address, new connection; without an address yet the host is looked up again.
        state = currentAddress.empty() ? &webClient::state_Resolve : &webClient::state_CreateSocket;
        logWarning(logPrefix + " " + peerText::forLog(e.what()) + " retrying");
        timeSliceResult result;
        result.runAgain = true;
        return result;
    } catch (const std::exception& e) {
        countFailedAttempt();
        closeCurrent();
        state = &webClient::state_Sleep;
        nextState = &webClient::state_Resolve;
        lastActivity = now();
        sleepSeconds = retrySleepSeconds;
        logError(logPrefix + " " + peerText::forLog(e.what()) + " Restarting in one minute");
        timeSliceResult result;
        result.timeout.tv_sec = sleepSeconds;
        result.runAgain = sleepSeconds <= 0;
        return result;
    } catch (...) {
        logError(logPrefix + " Fatal error. Cannot recover");
        throw;
    }
}

runnable::timeSliceResult webClient::runAgain(state_t next) {
    state = next;
    timeSliceResult result;
    result.runAgain = true;
    return result;
}

// Takes queueLock itself. This works for exceptions thrown under that lock, as in endOfHeaders,
// because unwinding has released it before the handler in timeSlice runs.
void webClient::countFailedAttempt() {
    stackLock guard(queueLock);
    if (!requestQueue.empty())
        ++requestQueue.front().attempts;
}

long webClient::now() const {
    return static_cast<long>(serviceNow());
}

long webClient::ypTimeoutSeconds() const {
    return std::max(1, globalConfig.ypTimeout());
}

runnable::timeSliceResult webClient::state_Idle() {
    stackLock guard(queueLock);
    // Cleared before the queue is tested and under the lock: a request pushed earlier is seen by
    // the test, and one pushed later sets the signal again.
    queueSignal.clear();
    if (requestQueue.empty()) {
        timeSliceResult result;
        result.readSet.insert(queueSignal.test());
        return result;
    }
    return runAgain(&webClient::state_Start);
}

// Entered twice for a request that needs a connection: first to find that no socket is cached,
// then from state_ConnectWait to send over the new one.
runnable::timeSliceResult webClient::state_Start() {
    request givenUp;
    {
        stackLock guard(queueLock);
        if (requestQueue.empty()) {
            queueSignal.clear();
            return runAgain(&webClient::state_Idle);
        }
        request& front = requestQueue.front();
        // With a limit of 3, a request is sent while attempts is 0, 1 or 2 and is given up when
        // this test sees 3.
        if (front.attempts < globalConfig.ypMaxRetries()) {
            if (!findSocket(front.host, front.port))
                return runAgain(&webClient::state_Resolve);
            lastActivity = now();
            sendBuffer.clear();
            // Must come before toRequest, so that what the owner changes is part of the text being
            // sent.
            adjustRequest(front);
            toRequest(front, sendBuffer);
            // The text stays in sendBuffer while it is sent, so the buffer must not be touched
            // until state_BeginResponse has been reached.
            out.queue(sendBuffer.data(), sendBuffer.size(), &webClient::state_BeginResponse);
            return runAgain(&webClient::state_Send);
        }
        logError(logPrefix + " Request [" + requestURL(front) + "] failed. Retries exceeded.");
        givenUp = front;
    }
    // The owner may take its own locks here, so the queue lock is not held; only this thread
    // removes requests, so the front is still the given-up one afterwards.
    try {
        // An exception from the owner is only logged; if it escaped, the pop below would be
        // skipped and the same request would be given up again.
        gotFailure(givenUp);
    } catch (const std::exception& e) {
        logError(logPrefix + " " + peerText::forLog(e.what()));
    }
    {
        stackLock guard(queueLock);
        requestQueue.pop();
    }
    closeCurrent();
    return runAgain(&webClient::state_Start);
}

runnable::timeSliceResult webClient::state_Resolve() {
    // The state is entered again each time the descriptor wakes it, so the look-up is started only
    // if none is under way.
    if (!lookup.started())
        lookup.start(currentHost.hideAsString(), currentPort);
    if (!lookup.finished()) {
        timeSliceResult result;
        result.readSet.insert(lookup.descriptor());
        return result;
    }
    currentAddress = lookup.takeResult();
    if (currentAddress.empty()) {
        throwEx<std::runtime_error>(logPrefix + " Could not resolve host address " + currentHost);
    }
    return runAgain(&webClient::state_CreateSocket);
}

runnable::timeSliceResult webClient::state_CreateSocket() {
    currentSocket = socketOps::createTCPSocketTHROW();
    // Must precede the connect, which would otherwise hold up the network thread.
    socketOps::setNonblock(currentSocket, true);
    return runAgain(&webClient::state_Connect);
}

runnable::timeSliceResult webClient::state_Connect() {
    logInfo(logPrefix + "Connecting to " + currentHost);
    socketOps::connectSocket(currentSocket, currentAddress,
                             static_cast<unsigned short>(currentPort));
    // The start of the connect timeout that state_ConnectWait measures.
    lastActivity = now();
    return runAgain(&webClient::state_ConnectWait);
}

runnable::timeSliceResult webClient::state_ConnectWait() {
    const long limit = ypTimeoutSeconds();
    const long passed = now() - lastActivity;
    if (passed > limit)
        throwEx<std::runtime_error>(logPrefix + " Connect timeout");
    std::string reason;
    switch (socketOps::pollConnect(currentSocket, reason)) {
    case 1: {
        timeSliceResult result;
        result.readSet.insert(currentSocket);
        result.writeSet.insert(currentSocket);
        // At least one second, since 0 would mean no limit. With a limit of 30 and 30 seconds
        // passed, the test above does not throw yet and the wait is 1 second; at 31 it throws.
        result.timeout.tv_sec = std::max(1L, limit - passed);
        return result;
    }
    case 2:
        lastActivity = now();
        // Replaces the -1 that findSocket left, so that state_Start now finds a connection and
        // sends.
        storeSocket(currentHost, currentPort, currentSocket);
        return runAgain(&webClient::state_Start);
    case 0:
        throwEx<std::runtime_error>(logPrefix + " " + reason);
    default:
        throwEx<std::runtime_error>(logPrefix + " Unknown non-blocking connect state.");
    }
}

// Every send failure becomes an immediate retry: a cached connection may have been closed by the
// peer since its last use, and a new one can work without a pause.
runnable::timeSliceResult webClient::state_Send() {
    try {
        return out.send(currentSocket, lastActivity, utf8(), state);
    } catch (const std::exception& e) {
        throwEx<immediate_retry_exception>(utf8(e.what()));
    }
}

// Clears whatever an earlier answer or a broken-off attempt left behind. The code must be 0 here,
// because that is how state_GotHeaderLine recognises the status line.
runnable::timeSliceResult webClient::state_BeginResponse() {
    currentResponse.clear();
    lineBuffer.clear();
    headerLineCount = 0;
    trailerLineCount = 0;
    // Nothing of an earlier answer belongs to this one.
    head.clear();
    return readLineThen(&webClient::state_GotHeaderLine);
}

// Used where a new time allowance is due: the head of an answer, each chunk-size line, each chunk
// end and the start of the trailers.
runnable::timeSliceResult webClient::readLineThen(state_t handler) {
    head.startHead(now());
    lineBuffer.clear();
    nextState = handler;
    return runAgain(&webClient::state_GetLine);
}

runnable::timeSliceResult webClient::state_GetLine() {
    long wait = 0;
    try {
        wait = head.getLine(currentSocket, lineBuffer, utf8());
    } catch (const std::exception& e) {
        throwEx<immediate_retry_exception>(utf8(e.what()));
    }
    // Zero means that the line is complete and nextState can take it. Otherwise the value is the
    // number of seconds to wait, and this state runs again when data arrives.
    if (wait == 0)
        return runAgain(nextState);
    return waitUntilReadable(currentSocket, wait);
}

runnable::timeSliceResult webClient::state_GotHeaderLine() {
    lastActivity = now();
    const utf8 line = stringUtil::stripWhitespace(lineBuffer);
    if (currentResponse.code == 0) {
        takeStatusLine(line);
    } else if (!line.empty()) {
        takeHeaderLine(line);
    } else {
        endOfHeaders();
        // endOfHeaders has already stored the next state, so this only adds the request to run it
        // at once.
        return runAgain(state);
    }
    lineBuffer.clear();
    // The header lines go on without a new startHead, so the status line and all headers share one
    // time allowance.
    nextState = &webClient::state_GotHeaderLine;
    return runAgain(&webClient::state_GetLine);
}

void webClient::takeStatusLine(const utf8& line) {
    if (!webClientText::parseStatusLine(line, currentResponse.code, currentResponse.reason)) {
        // Parsing may have written a code before it failed; 0 again means that no status line has
        // been read.
        currentResponse.code = 0;
        throwEx<std::runtime_error>(logPrefix + " Badly formed HTTP response [" + lineBuffer + "]");
    }
}

void webClient::takeHeaderLine(const utf8& line) {
    utf8 name;
    utf8 value;
    if (!webClientText::splitHeaderLine(line, name, value)) {
        throwEx<std::runtime_error>(logPrefix + " Badly formed HTTP header line [" + lineBuffer +
                                    "]");
    }
    // Lines are counted, not names: repeating one name must not make the header endless.
    if (headerLineCount > globalConfig.maxHeaderLineCount()) {
        throwEx<std::runtime_error>(logPrefix +
                                    " Badly formed HTTP response. Max header lines exceeded");
    }
    ++headerLineCount;
    if (name.empty()) {
        throwEx<std::runtime_error>(logPrefix + " Bad HTTP header string [" + lineBuffer + "]");
    }
    // A repeated name overwrites the earlier value, so the last one counts.
    currentResponse.headers[stringUtil::toLower(name)] = value;
}

// Sets the state that follows the headers; the caller runs it at once.
void webClient::endOfHeaders() {
    // Guards the reads of the queue's front and the change parseURL makes to it.
    stackLock guard(queueLock);
    if (globalConfig.webClientDebug()) {
        logDebug(logPrefix + dumpHeaders(currentResponse.headers));
    }
    const int code = currentResponse.code;
    const auto& headers = currentResponse.headers;
    if (code == 200) {
        redirectCount = 0;
        auto length = headers.find("content-length");
        // Without a content-length the body runs until the peer closes. A length of 0 makes
        // readBodyBytes finish without reading.
        contentRemaining = -1;
        if (length != headers.end()) {
            std::uint64_t bytes = webClientText::parseContentLength(length->second);
            if (bytes > webClientText::maxBodyBytes) {
                throwEx<std::runtime_error>(
                    logPrefix + " Could not read answer of " + requestURL(requestQueue.front()) +
                    ": content length " + stringUtil::tos(bytes) + " is above the limit of " +
                    stringUtil::tos(webClientText::maxBodyBytes) + " bytes");
            }
            contentRemaining = static_cast<std::int64_t>(bytes);
        }
        // Transfer codings are case-insensitive names: "Chunked" frames the body as "chunked".
        auto encoding = headers.find("transfer-encoding");
        if (encoding != headers.end() &&
            stringUtil::toLower(encoding->second).find(utf8("chunked")) != utf8::npos) {
            // Only the side effect matters: it stores state_GetLine as the state, and the caller
            // builds its own result. Chunked framing overrides any content-length, as
            // state_ChunkSize sets contentRemaining anew.
            readLineThen(&webClient::state_ChunkSize);
            return;
        }
        state = &webClient::state_Body;
        return;
    }
    request& front = requestQueue.front();
    if (code >= 300 && code <= 399) {
        auto location = headers.find("location");
        const utf8 target = location == headers.end() ? utf8() : location->second;
        logWarning(logPrefix + " Received redirect to " + peerText::forLog(target));
        // Counts redirects in a row. With a limit of 2, two are followed and the third throws.
        if (++redirectCount > globalConfig.maxHTTPRedirects()) {
            throwEx<std::runtime_error>(logPrefix + " Max redirects exceeded");
        }
        // Rewrites the queued request in place, so state_Start picks up the new host and path.
        // Following a redirect does not count as a failed attempt.
        parseURL(target, front, logPrefix);
        // The redirect's body is not read, so its connection cannot carry another request.
        closeCurrent();
        state = &webClient::state_Idle;
        return;
    }
    redirectCount = 0;
    if (code >= 400 && code <= 499) {
        throwEx<std::runtime_error>(logPrefix + " Request [" + requestURL(front) +
                                    "] returned error " + stringUtil::tos(code) + " " +
                                    currentResponse.reason);
    }
    throwEx<std::runtime_error>(logPrefix + " Request [" + requestURL(front) +
                                "] generated unknown HTTP response code (" + stringUtil::tos(code) +
                                ") " + currentResponse.reason);
}

// The request is removed only after gotResponse returns. If the owner throws, it is still at the
// front for timeSlice to count and repeat. The copy lets the owner run without queueLock, so it
// can queue further requests from there.
runnable::timeSliceResult webClient::state_Complete() {
    request answered;
    {
        stackLock guard(queueLock);
        answered = requestQueue.front();
    }
    gotResponse(answered, currentResponse);
    {
        stackLock guard(queueLock);
        requestQueue.pop();
    }
    auto connection = currentResponse.headers.find("connection");
    // A socket that is not closed here stays in the cache, where findSocket finds it for the next
    // request to the same host and port.
    if (!answered.keepAlive ||
        (connection != currentResponse.headers.end() && connection->second == "close")) {
        closeCurrent();
    }
    return runAgain(&webClient::state_Idle);
}

runnable::timeSliceResult webClient::state_Sleep() {
    const long current = now();
    // If the clock was set back, the pause starts over from the current time; otherwise the
    // negative difference would lengthen it by the size of the jump.
    if (current < lastActivity)
        lastActivity = current;
    const long passed = current - lastActivity;
    if (passed >= sleepSeconds)
        return runAgain(nextState);
    timeSliceResult result;
    // With a pause of 60 and 25 seconds passed, the next wait is 35. It is never 0, because that
    // case has already left through nextState.
    result.timeout.tv_sec = sleepSeconds - passed;
    return result;
}
