// httpClient_Connection: descriptor, socket handling, queueing, the working-state frame and the
// states before and after reading (start, idle, connect, send, complete, error). The reading
// states are in httpClient_ConnectionRead.cpp. Runs on the owning runner thread, except
// construction and queueRequest (any thread).
//
// One request on the wire:
//   connect (non-blocking; skipped on a kept connection)
//   -> METHOD target HTTP/1.1, header lines, one Content-Length, empty line, body
//   <- status line, header lines, empty line, body (length, chunked or to the close), trailers
#include "httpframework/httpClient_Connection.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/fsm.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"
#include "httpframework/refCountedTimeSlicer.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using httpFrameworkSteps::isTryAgain;
using httpFrameworkSteps::runAgainTrigger;
using httpFrameworkSteps::socketTrigger;

namespace {

bool looksLikeAddress(std::string const& host) {
    return !host.empty() && host[0] >= '0' && host[0] <= '9' && host.find('.') != std::string::npos;
}

// workingState() puts this behind the state's signature when what was thrown is no std::exception
// and so carries no text.
char const* const unknownException = " - Unknown exception";

// How often a request whose abort test is the application's own is looked at while it waits on
// its socket: the test is asked at every slice, and a quiet socket gives none.
constexpr unsigned long abortTestMs = 100;

// The methods that may be sent again when a kept socket turns out closed before any answer byte:
// a server that saw them once and closed changes nothing by seeing them again.
bool isIdempotent(std::string const& method) {
    // The comparison is case-sensitive, so "get" gets no extra try. errorState() asks this before
    // it grants the retry on a fresh socket.
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Request text that would split or cut the request on the wire, or leave its host to whichever
// line a server believes.
void checkRequest(httpClient_Request const& request, std::string const& signature) {
    if (!httpFrameworkText::isToken(request.method))
        throwEx<std::runtime_error>(signature + " - Request method is not a token");
    int hosts = 0;
    for (auto const& header : request.headers) {
        // Runs ahead of the token test, so a line break in a name is reported as such and not as a
        // bad token.
        if (httpFrameworkText::holdsLineBreakOrNul(header.first) ||
            httpFrameworkText::holdsLineBreakOrNul(header.second))
            throwEx<std::runtime_error>(signature + " - Request header holds CR, LF or NUL");
        if (!httpFrameworkText::isToken(header.first))
            throwEx<std::runtime_error>(signature + " - Request header name is not a token");
        // The name is lowered first, so "Host" and "HOST" count as the same header. The count
        // rises for host headers alone: the first makes it 1 and passes, the second makes it 2 and
        // throws.
        if (stringUtil::toLower(header.first) == "host" && ++hosts > 1)
            throwEx<std::runtime_error>(signature + " - Request holds a second Host header");
    }
}

char const* const signatureEstablish =
    "trigger httpClient_Connection::establishConnectionState(const "
    "httpClient_Connection::message_t&)";
char const* const signatureWaiting =
    "trigger httpClient_Connection::waitingForConnectionState(const "
    "httpClient_Connection::message_t&)";
char const* const signatureSend =
    "trigger httpClient_Connection::sendRequestState(const httpClient_Connection::message_t&)";

// The queue signatures open the text of whatever queue() or checkRequest() throws, so the caller
// can tell which overload refused the request.
std::string const queueSignatureAbort =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
    "void (*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), bool "
    "(*)(refPtr<httpClient_Request>, void*), void*)";
std::string const queueSignatureNoAbort =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
    "void (*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void*)";
std::string const queueSignatureRequest =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

} // namespace

// Wall-clock time cut to 32 bits: the value starts again at 0 after 2^32 ms, about 49.7 days, and
// also moves when the system clock is set. Compare two readings through httpClient_timedOut(),
// which copes with a step back.
unsigned long httpClient_nowMilliseconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_usec) / 1000u);
}

// True once more than timeout ms have passed since mark; a timeout of 0 means no limit. With mark
// 5000 and timeout 1000, a reading of 6000 still waits and 6001 has timed out.
bool httpClient_timedOut(unsigned long& mark, unsigned long timeout) {
    unsigned long const now = httpClient_nowMilliseconds();
    // The clock wrapped or was set back. The unsigned difference would come out huge and end the
    // request at once, so the wait is measured anew from now; mark is the caller's own variable
    // and keeps the new start.
    if (now < mark)
        mark = now;
    return timeout != 0 && now - mark > timeout;
}

// ---------------------------------------------------------------------------------------------
// Descriptor, construction, socket
// ---------------------------------------------------------------------------------------------

httpClient_Connection::connectionDescriptor::connectionDescriptor(std::string const& host_,
                                                                  int port_)
    : host(host_), port(port_) {
    if (looksLikeAddress(host)) {
        address = host;
        return;
    }
    // The lookup happens once, on the thread that builds the descriptor. Later connects, retries
    // included, use the stored address.
    address = socketOps::hostNameToAddress(host, port);
    if (address.empty())
        throwEx<std::runtime_error>("Could not resolve address for " + host);
}

refPtr<httpClient_Request>
httpClient_makeRequest(httpClient_Connection::connectionDescriptor const& d,
                       std::string const& method, std::string const& path) {
    // Taking host and port from the descriptor makes the request pass the two comparisons in
    // queue() on a connection built from the same descriptor.
    return refPtr<httpClient_Request>(new httpClient_Request(d.host, d.port, method, path));
}

httpClient_Connection::httpClient_Connection(connectionDescriptor const& d) : descriptor(d) {
    // Non-blocking, because idleState() reads it on each slice, also when nothing was queued and
    // the count is 0; a blocking read would hold up the runner thread there.
    wakeSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeSignal == -1)
        throwEx<std::runtime_error>("Could not create the wake-up of a connection: " +
                                    socketOps::errMsg());
    // The destructor does not run for an object whose constructor throws, so the wake signal has
    // to be closed here before the exception goes on.
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        ::close(wakeSignal);
        throw;
    }
}

httpClient_Connection::~httpClient_Connection() {
    // Comes first so that requests still queued through the built-in callbacks get their error
    // before the object is gone.
    abandonRequests();
    closeSocket();
    ::close(wakeSignal);
}

void httpClient_Connection::createSocket() {
    // Overwriting a live descriptor would lose it, so closeSocket() has to come first, as it does
    // in resetSocket().
    if (socket != socketOps::invalidSocket)
        throwEx<std::logic_error>("httpClient_Connection::createSocket() - Attempt to create a "
                                  "socket when one already exists");
    socket = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::setNonblock(bool on) {
    if (socket == socketOps::invalidSocket)
        throwEx<std::logic_error>(
            "httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(socket, on);
}

// May be called with no socket open. Afterwards socket is invalid, which createSocket() demands,
// and connected is false, which makes establishWork() connect again.
void httpClient_Connection::closeSocket() noexcept {
    if (socket != socketOps::invalidSocket) {
        socketOps::setNonblock(socket, false);
        socketOps::forgetTCPSocket(socket);
    }
    socket = socketOps::invalidSocket;
    connected = false;
}

void httpClient_Connection::resetSocket() noexcept {
    closeSocket();
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        // No socket now: the next attempt fails on it and resets again.
    }
}

// Empties the queue from the front. Requests with the built-in response callback that have no
// answer yet are given an error; the others are dropped without a call. The local reference keeps
// the state alive after the pop.
void httpClient_Connection::abandonRequests() noexcept {
    for (;;) {
        refPtr<httpClient_RequestState> rs;
        bool present = false;
        requests.has_front(rs, present);
        if (!present)
            return;
        requests.pop();
        // The state itself is passed as user data, the same pointer queue() stored for a built-in
        // request. The delivered flag keeps a request that was already answered from being
        // answered twice.
        if (rs->responseCallback == &httpClient_syncResponseCallback && !rs->delivered)
            httpClient_syncErrorCallback(rs->request, "Connection destroyed", rs.get());
    }
}

// The exit action of the old state and the enter action of the new one run inside this call. When
// it returns, the machine is already in the next state and fields such as startTime may have been
// set anew.
void httpClient_Connection::moveTo(stateFunction_t next) {
    static_cast<fsm<httpClient_Connection, trigger>*>(this)->trans(next);
}

// ---------------------------------------------------------------------------------------------
// Queueing (any thread)
// ---------------------------------------------------------------------------------------------

refPtr<httpClient_Request> httpClient_Connection::queueRequest(
    refPtr<httpClient_Request> request, httpClient_responseCallback_t response,
    httpClient_textCallback_t error, httpClient_textCallback_t status,
    httpClient_abortCallback_t abort, void* userData) {
    return queue(request, queueSignatureAbort, response, error, status, abort, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(
    refPtr<httpClient_Request> request, httpClient_responseCallback_t response,
    httpClient_textCallback_t error, httpClient_textCallback_t status, void* userData) {
    // wakeForLimits() knows this abort test by its address and asks for no periodic wake-up on its
    // account.
    return queue(request, queueSignatureNoAbort, response, error, status,
                 &httpClient_alwaysContinue, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    // The final true makes queue() replace the null user data with the request's own state, which
    // the built-in callbacks work on.
    return queue(request, queueSignatureRequest, &httpClient_syncResponseCallback,
                 &httpClient_syncErrorCallback, &httpClient_syncStatusCallback,
                 &httpClient_alwaysContinue, nullptr, true);
}

refPtr<httpClient_Request>
httpClient_Connection::queue(refPtr<httpClient_Request> request, std::string const& signature,
                             httpClient_responseCallback_t response,
                             httpClient_textCallback_t error, httpClient_textCallback_t status,
                             httpClient_abortCallback_t abort, void* userData, bool builtIn) {
    // These checks run on the caller's thread before anything is queued: a refused request throws
    // here and none of its callbacks is called.
    if (request->getHost() != descriptor.host)
        throwEx<std::runtime_error>(signature +
                                    " - IP host in request does not match connection object");
    if (request->getPort() != descriptor.port)
        throwEx<std::runtime_error>(signature +
                                    " - IP port in request does not match connection object");
    checkRequest(*request, signature);
    refPtr<httpClient_RequestState> rs(new httpClient_RequestState);
    rs->responseCallback = response;
    rs->errorCallback = error;
    rs->statusCallback = status;
    rs->abortCallback = abort;
    // A plain pointer, not a counted one: a state holding a reference to itself would never be
    // freed.
    rs->userData = builtIn ? rs.get() : userData;
    rs->response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    rs->request = request;
    // Both limits are read once, so changing them on the request after it is queued has no effect
    // on this run.
    rs->maxErrors = request->getMaxErrors();
    rs->timeout = request->getTimeout();
    // The push has to come before the wake-up. The other way round, idleState() could take the
    // count, find the queue still empty and go to sleep with nothing left to wake it.
    requests.push(rs);
    // An eventfd takes exactly eight bytes per write, hence the fixed-width type.
    std::uint64_t const one = 1;
    ssize_t const written = ::write(wakeSignal, &one, sizeof(one));
    (void)written; // adding to the count never blocks
    return request;
}

// Finds the request itself and does nothing on an empty queue or a null callback. A status
// callback must not throw here: noexcept would turn that into std::terminate.
void httpClient_Connection::reportStatus(std::string const& text) noexcept {
    refPtr<httpClient_RequestState> rs;
    bool present = false;
    requests.has_front(rs, present);
    if (present && rs->statusCallback)
        rs->statusCallback(rs->request, text, rs->userData);
}

// ---------------------------------------------------------------------------------------------
// The working-state frame
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::workingState(message_t const& m, trigger t, char const* signature,
                                            char const* unknownSuffix, work_t entry, work_t work,
                                            char const* timeoutText) {
    // Common frame of the working states. The trigger t comes in holding the state's default wait;
    // entry and work change it where they need something else. An exception from a time slice is
    // turned into a move to errorState.
    if (m.code == message_t::exitState)
        return t;
    // The request being worked on stays at the front of the queue through the states, until
    // requestCompleteState() or errorState() pops it. Other threads add behind it.
    refPtr<httpClient_RequestState> rs;
    bool present = false;
    requests.has_front(rs, present);
    if (m.code == message_t::enterState) {
        // An entry action that throws leaves through the transition to errorState (fsm.h).
        if (entry && present)
            (this->*entry)(t, *rs);
        return t;
    }
    if (m.code != message_t::timeSlice)
        return t;
    try {
        if (!present) {
            moveTo(&httpClient_Connection::idleState);
            t.runAgain = true;
            return t;
        }
        // Asked before the time limit and before any socket work. A null callback counts as
        // consent, false as the wish to stop; the stop then takes the same way through errorState
        // as any other failure.
        if (rs->abortCallback && !rs->abortCallback(rs->request, rs->userData))
            throwEx<std::runtime_error>("User abort");
        // A state without a timeout text has no time limit of its own.
        if (timeoutText && httpClient_timedOut(rs->startTime, rs->timeout))
            throwEx<std::runtime_error>(timeoutText);
        (this->*work)(t, *rs);
        // Has to follow the work: a move to sendRequestState sets startTime anew, and the wake-up
        // must be reckoned from that mark.
        wakeForLimits(t, *rs, timeoutText != nullptr);
    } catch (std::exception const& e) {
        failed(t, e.what());
    } catch (...) {
        failed(t, std::string(signature) + unknownSuffix);
    }
    return t;
}

// A quiet socket brings no slice, so a limit would pass unnoticed without a timed wake-up.
void httpClient_Connection::wakeForLimits(trigger& t, state_t& rs, bool timed) const {
    if (timed && rs.timeout != 0) {
        unsigned long const spent = httpClient_nowMilliseconds() - rs.startTime;
        // The extra millisecond is there because httpClient_timedOut() wants more than the
        // timeout: with timeout 5000 and 1200 spent, the wake-up comes after 3801 ms. If the clock
        // stepped back, spent is huge and the wake-up comes after 1 ms; that slice then corrects
        // the mark.
        t.wakeAfterAtMost(spent >= rs.timeout ? 1 : rs.timeout - spent + 1);
    }
    if (rs.abortCallback && rs.abortCallback != &httpClient_alwaysContinue)
        t.wakeAfterAtMost(abortTestMs);
}

void httpClient_Connection::failed(trigger& t, std::string const& text) {
    // Set before the move, because errorState's enter action runs inside moveTo() and hands this
    // text to the callbacks.
    lastError = text;
    // Overrides a wait for the socket that t may hold; errorState needs its next slice at once to
    // go on to idleState.
    t.runAgain = true;
    moveTo(&httpClient_Connection::errorState);
}

void httpClient_Connection::socketFailure(state_t& rs, std::string const& text) {
    // Marks the failure as one of the socket itself. errorState() reads the flag to recognise a
    // kept connection the server had closed. This method does not return.
    rs.socketFailed = true;
    throwEx<std::runtime_error>(text);
}

// ---------------------------------------------------------------------------------------------
// States before reading
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::startState(message_t const& m) {
    if (m.code == message_t::timeSlice)
        moveTo(&httpClient_Connection::idleState);
    return runAgainTrigger();
}

trigger httpClient_Connection::idleState(message_t const& m) {
    if (m.code != message_t::timeSlice)
        return runAgainTrigger();
    // The count goes before the look at the queue: a request queued after the look sets it again.
    std::uint64_t count = 0;
    // Reading sets the count back to 0, however many requests were queued since. With a count of 0
    // the read fails at once, which is fine.
    ssize_t const got = ::read(wakeSignal, &count, sizeof(count));
    (void)got;
    // Done before a request is taken up, so that it does not go out on a kept socket the server
    // has closed meanwhile. It also settles whether connected still holds for the wait below.
    dropIfPeerSpoke();
    if (requests.empty()) {
        trigger t = socketTrigger(wakeSignal);
        // A kept socket is watched too: what arrives on it while idle ends it.
        if (connected)
            t.readSockets.push_back(socket);
        return t;
    }
    moveTo(&httpClient_Connection::establishConnectionState);
    return runAgainTrigger();
}

trigger httpClient_Connection::establishConnectionState(message_t const& m) {
    return workingState(m, runAgainTrigger(), signatureEstablish, unknownException,
                        &httpClient_Connection::enterEstablish,
                        &httpClient_Connection::establishWork, nullptr);
}

void httpClient_Connection::enterEstablish(trigger&, state_t& rs) {
    // Starts the connect limit. waitingForConnectionState has no enter action, so its "Connect
    // timeout" is measured from here.
    rs.startTime = httpClient_nowMilliseconds();
    // Both flags describe one attempt; left over from an earlier one, they would mislead the retry
    // decision in errorState().
    rs.reusedSocket = false;
    rs.socketFailed = false;
}

void httpClient_Connection::establishWork(trigger&, state_t& rs) {
    if (connected) {
        rs.reusedSocket = true;
        moveTo(&httpClient_Connection::sendRequestState);
        return;
    }
    reportStatus("Connecting");
    // On a non-blocking socket 0 means connected at once. A code isTryAgain() accepts means the
    // connect is still under way and is left to waitingForConnectionState.
    if (socketOps::connectSocket(socket, descriptor.address,
                                 static_cast<unsigned short>(descriptor.port)) == 0) {
        connected = true;
        moveTo(&httpClient_Connection::sendRequestState);
        return;
    }
    int const code = socketOps::errCode();
    if (!isTryAgain(code))
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    moveTo(&httpClient_Connection::waitingForConnectionState);
}

trigger httpClient_Connection::waitingForConnectionState(message_t const& m) {
    return workingState(m, runAgainTrigger(), signatureWaiting, unknownException, nullptr,
                        &httpClient_Connection::waitingWork, "Connect timeout");
}

void httpClient_Connection::waitingWork(trigger& t, state_t&) {
    std::string reason;
    switch (socketOps::pollConnect(socket, reason)) {
    case 2:
        connected = true;
        moveTo(&httpClient_Connection::sendRequestState);
        return;
    case 1:
        // The trigger came in as "run again"; left so, the runner would spin until the connect
        // ends. A connecting socket becomes writable when the connect is decided.
        t.runAgain = false;
        t.writeSockets.push_back(socket);
        return;
    default:
        throwEx<std::runtime_error>(reason);
    }
}

trigger httpClient_Connection::sendRequestState(message_t const& m) {
    return workingState(m, socketTrigger(socket, true), signatureSend, unknownException,
                        &httpClient_Connection::enterSend, &httpClient_Connection::sendWork,
                        "Timeout");
}

void httpClient_Connection::enterSend(trigger& t, state_t& rs) {
    t.runAgain = true;
    // The limit starts anew for sending, so time spent connecting does not count. sendWork() does
    // not move the mark, so the limit covers the whole sending and not each piece.
    rs.startTime = httpClient_nowMilliseconds();
    // Built again for each attempt and sent from its first byte: a retry after a partial send must
    // not go on in the middle.
    rs.requestText = buildRequestText(*rs.request);
    rs.sentCount = 0;
    // Each attempt reads its answer into an empty buffer (kept across interim 1xx answers).
    rs.inputBuffer.clear();
    rs.readOffset = 0;
    rs.headBytes = 0;
    rs.answerBegan = false;
    reportStatus("Sending request");
}

// One send() per slice. If a 1000-byte text goes out as 600 and 400, sentCount is 600, then 1000,
// and a third slice finds nothing remaining and moves on to reading.
void httpClient_Connection::sendWork(trigger& t, state_t& rs) {
    unsigned long const remaining = rs.requestText.size() - rs.sentCount;
    if (remaining == 0) {
        t.runAgain = true;
        moveTo(&httpClient_Connection::readStatusLineState);
        return;
    }
    // Without MSG_NOSIGNAL, sending to a peer that has closed raises SIGPIPE, which by default
    // ends the process; with it the call fails and the error is handled below.
    ssize_t const sent =
        ::send(socket, rs.requestText.data() + rs.sentCount, remaining, MSG_NOSIGNAL);
    if (sent < 0) {
        int const code = socketOps::errCode();
        // The socket's buffer is full. The trigger still waits for the socket to become writable,
        // and sentCount is unchanged.
        if (isTryAgain(code))
            return;
        socketFailure(rs, socketOps::errMsg(code));
    }
    if (static_cast<unsigned long>(sent) > remaining)
        throwEx<std::runtime_error>("Impossible socket send() error");
    rs.sentCount += static_cast<unsigned long>(sent);
}

// ---------------------------------------------------------------------------------------------
// After reading
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::requestCompleteState(message_t const& m) {
    if (m.code != message_t::timeSlice)
        return runAgainTrigger();
    refPtr<httpClient_RequestState> rs;
    bool present = false;
    requests.has_front(rs, present);
    if (present) {
        auto const& headers = rs->response->headers;
        auto const connection = httpClient_findHeader(headers, "Connection");
        // Decided before the response callback, which is handed the response object. Without a
        // Connection header the HTTP version alone decides.
        bool const keep = httpFrameworkText::keepsConnection(
            rs->response->httpVersion, connection == headers.end() ? "" : connection->second);
        // Set before the callback so that abandonRequests() does not report an error for a request
        // already answered.
        rs->delivered = true;
        if (rs->responseCallback)
            rs->responseCallback(rs->request, rs->response, rs->userData);
        // Bytes after the answer are no answer to the next request.
        if (!keep || rs->readOffset < rs->inputBuffer.size())
            resetSocket();
        // The request leaves the queue after its callback, so one queued from within the callback
        // waits behind it.
        requests.pop();
    }
    moveTo(&httpClient_Connection::idleState);
    return runAgainTrigger();
}

void httpClient_Connection::dropIfPeerSpoke() noexcept {
    if (!connected)
        return;
    char byte = 0;
    // Peeks without waiting or consuming. The single good outcome is "try again": open and silent.
    // A result of 0 (closed), 1 (a stray byte) or another error leads to the reset.
    ssize_t const got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && isTryAgain(socketOps::errCode()))
        return;
    // Bytes nobody asked for (or the server's close): they are no answer to the next request.
    resetSocket();
}

trigger httpClient_Connection::errorState(message_t const& m) {
    // The work of this state is done on entry; the slice just goes back to idleState, which takes
    // up whatever is at the front of the queue. A retry is thus a request that was not popped.
    if (m.code == message_t::timeSlice) {
        moveTo(&httpClient_Connection::idleState);
        return runAgainTrigger();
    }
    if (m.code != message_t::enterState)
        return runAgainTrigger();
    // Done even with an empty queue, so the next attempt starts on a new connection and meets no
    // remains of the failed one.
    resetSocket();
    refPtr<httpClient_RequestState> rs;
    bool present = false;
    requests.has_front(rs, present);
    if (!present)
        return runAgainTrigger();
    rs->errorText = lastError;
    rs->errors += 1;
    // A kept socket the server had closed before any answer byte: an idempotent request gets
    // one more try on a fresh socket, counted like any attempt; any other request may have been
    // acted on, so only the attempts the application allowed send it again.
    bool const stale = rs->reusedSocket && rs->socketFailed && !rs->answerBegan;
    // With maxErrors 1, a GET that fails on a stale kept socket has errors 1 and is still sent
    // once more. That attempt connects afresh, so reusedSocket is false, and a second failure is
    // final.
    bool const freshRetry = stale && isIdempotent(rs->request->method) && !rs->freshRetryUsed;
    if (freshRetry)
        rs->freshRetryUsed = true;
    // With maxErrors 3 the first and second failures leave the request queued and the third ends
    // it; with 0 or 1 the first failure ends it. Between attempts the application hears the text
    // through its status callback, not its error callback.
    if (rs->errors < rs->maxErrors || freshRetry) {
        if (rs->statusCallback)
            rs->statusCallback(rs->request, lastError, rs->userData);
        return runAgainTrigger();
    }
    rs->delivered = true;
    if (rs->errorCallback)
        rs->errorCallback(rs->request, lastError, rs->userData);
    requests.pop();
    return runAgainTrigger();
}
