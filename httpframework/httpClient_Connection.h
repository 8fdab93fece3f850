// httpClient_Connection: the framework client's worker: one persistent TCP connection to one host
// and port serving a first-in first-out queue of requests, one at a time. A state machine
// (fsm/refCountedTimeSlicer): it connects without blocking, sends the request text, reads the
// response (status line, headers, identity or chunked body, trailers), hands the result to the
// request's callbacks and either keeps the connection for the next request or makes a fresh
// socket.
//
// Built on the caller's thread, then stepped only by the runner thread that owns it
// (httpClient_Runner); every callback runs there. The request queue is the one part other
// threads touch (queueRequest, under the queue's own lock); queueRequest then makes the
// connection's wake-up descriptor readable, on which an idle connection waits. Besides its socket
// the connection holds that one descriptor.
#pragma once

#include "foundation/MT_queue.h"
#include "foundation/socketOps.h"
#include "httpframework/httpClient_Request.h"
#include "httpframework/httpClient_RequestResponseEntry.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <cstdint>
#include <string>

typedef void (*httpClient_responseCallback_t)(refPtr<httpClient_Request>,
                                              refPtr<httpClient_RequestResponseEntry>, void*);
typedef void (*httpClient_textCallback_t)(refPtr<httpClient_Request>, std::string const&, void*);
typedef bool (*httpClient_abortCallback_t)(refPtr<httpClient_Request>, void*);

class httpClient_Connection {
public:
    struct connectionDescriptor {
        // Resolves the host (a dotted address starting with a digit is taken as it is); throws
        // std::runtime_error "Could not resolve address for " + host.
        connectionDescriptor(std::string const& host, int port);

        std::string host;
        std::string address;
        int port;
    };

    class message_t {
    public:
        enum { exitState = 0, enterState = 1, timeSlice = 2 };
        explicit message_t(int c) : code(c) {}
        static message_t exitStateMessage() { return message_t(exitState); }
        static message_t enterStateMessage() { return message_t(enterState); }
        static message_t timeSliceMessage() { return message_t(timeSlice); }
        int code;
    };

    // What the connection keeps for one queued request: the request, its callbacks, its attempt
    // counters and its parse buffers. Used by the runner thread only once queued.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        unsigned long timeout = 0;
        unsigned long startTime = 0;
        int errors = 0;
        int maxErrors = 0;
        std::string errorText;
        std::string requestText;
        unsigned long sentCount = 0;
        std::string inputBuffer;
        unsigned long readOffset = 0;
        refPtr<httpClient_RequestResponseEntry> response;
        refPtr<httpClient_Request> request;
        // Identity body: whether a Content-Length was given and its value; chunked body:
        // whether the current chunk's size line has been read and that size.
        bool haveLength = false;
        std::uint64_t expectedLength = 0;
        httpClient_textCallback_t errorCallback = nullptr;
        httpClient_textCallback_t statusCallback = nullptr;
        httpClient_responseCallback_t responseCallback = nullptr;
        httpClient_abortCallback_t abortCallback = nullptr;
        void* userData = nullptr;

        // Header or trailer lines of the current head (limited to maxHeaderLines), and the bytes
        // of every head of the attempt, interim answers' included (limited to maxHeadBytes;
        // the trailers count on their own).
        unsigned headLines = 0;
        std::size_t headBytes = 0;
        // Some byte of an answer has arrived in this attempt.
        bool answerBegan = false;
        // The attempt began on a socket kept from an earlier response.
        bool reusedSocket = false;
        // The attempt failed on the socket itself (send, receive, peer close).
        bool socketFailed = false;
        // The one retry on a fresh socket that an idempotent request gets when its kept socket
        // turns out closed by the peer has been used.
        bool freshRetryUsed = false;
        // A final callback (response or error) has been made.
        bool delivered = false;
    };

    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request,
                                            httpClient_responseCallback_t response,
                                            httpClient_textCallback_t error,
                                            httpClient_textCallback_t status,
                                            httpClient_abortCallback_t abort, void* userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request,
                                            httpClient_responseCallback_t response,
                                            httpClient_textCallback_t error,
                                            httpClient_textCallback_t status, void* userData);
    // With the built-in callbacks, which post every outcome into the request's result queue.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    connectionDescriptor const& getConnectionDescriptor() const { return descriptor; }

    void createSocket();
    void setNonblock(bool on);
    void closeSocket() noexcept;
    void resetSocket() noexcept;
    // A kept socket on which the server sent something (bytes or its close) while no request
    // was out is replaced: nothing it sent then answers a later request.
    void dropIfPeerSpoke() noexcept;

    // Empties the queue. A request that a blocking call waits on gets the error result
    // "Connection destroyed", so the call ends; other requests are dropped without callbacks.
    void abandonRequests() noexcept;

    // The states. Each takes a message and returns its trigger.
    trigger startState(message_t const& m);
    trigger idleState(message_t const& m);
    trigger establishConnectionState(message_t const& m);
    trigger waitingForConnectionState(message_t const& m);
    trigger sendRequestState(message_t const& m);
    trigger readStatusLineState(message_t const& m);
    trigger readHeaderLineState(message_t const& m);
    trigger readBodyState(message_t const& m);
    trigger readBodyChunkedState(message_t const& m);
    trigger entityTrailersState(message_t const& m);
    trigger requestCompleteState(message_t const& m);
    trigger errorState(message_t const& m);

    // A failure that escaped a state (see fsm.h): kept as the last error.
    void stateFailed(std::string const& text) { lastError = text; }

protected:
    // Built only as part of refCountedTimeSlicer<httpClient_Connection, trigger>.
    explicit httpClient_Connection(connectionDescriptor const& d);
    ~httpClient_Connection();

private:
    typedef httpClient_RequestState state_t;
    typedef void (httpClient_Connection::*work_t)(trigger&, state_t&);
    typedef trigger (httpClient_Connection::*stateFunction_t)(message_t const&);

    refPtr<httpClient_Request>
    queue(refPtr<httpClient_Request> request, std::string const& signature,
          httpClient_responseCallback_t response, httpClient_textCallback_t error,
          httpClient_textCallback_t status, httpClient_abortCallback_t abort, void* userData,
          bool builtIn);
    void moveTo(stateFunction_t next);
    void reportStatus(std::string const& text) noexcept;

    // The frame shared by the working states: exit and enter messages, then the abort and
    // time-out tests and the state's work in one guarded block; a failure goes to errorState.
    trigger workingState(message_t const& m, trigger t, char const* signature,
                         char const* unknownSuffix, work_t entry, work_t work,
                         char const* timeoutText);
    void failed(trigger& t, std::string const& text);
    // Asks the trigger for a slice when the attempt's time limit, or the next look at a real
    // abort test, comes.
    void wakeForLimits(trigger& t, state_t& rs, bool timed) const;
    // Marks the failure as one of the socket itself, then throws the text.
    [[noreturn]] void socketFailure(state_t& rs, std::string const& text);

    // One recv() into the request state's buffer.
    void receive(state_t& rs, bool& error, bool& closed, int& errorCode);
    // The line at readOffset: its end, or npos while incomplete; refuses overlong lines.
    std::size_t nextLine(state_t& rs) const;
    // Adds the line at readOffset (ending at lineEnd) to the attempt's head bytes; throws
    // "Server response head too large" past the limit.
    void countHeadBytes(state_t& rs, std::size_t lineEnd) const;

    void enterEstablish(trigger& t, state_t& rs);
    void establishWork(trigger& t, state_t& rs);
    void waitingWork(trigger& t, state_t& rs);
    void enterSend(trigger& t, state_t& rs);
    void sendWork(trigger& t, state_t& rs);
    void enterStatusLine(trigger& t, state_t& rs);
    void statusLineWork(trigger& t, state_t& rs);
    void enterHeaders(trigger& t, state_t& rs);
    void headerWork(trigger& t, state_t& rs);
    // Stores the complete header (or trailer) lines of the buffer; true once the empty line that
    // ends them is consumed. Refuses more than maxHeaderLines lines and a line without a colon.
    bool storeLinesUntilEmpty(state_t& rs, bool closed);
    void chooseBody(state_t& rs);
    void enterBody(trigger& t, state_t& rs);
    void bodyWork(trigger& t, state_t& rs);
    void enterChunked(trigger& t, state_t& rs);
    void chunkedWork(trigger& t, state_t& rs);
    void trailerWork(trigger& t, state_t& rs);

    connectionDescriptor descriptor;
    socketOps::tSOCKET socket = socketOps::invalidSocket;
    // An eventfd: readable once a request is queued while the connection may be idle.
    int wakeSignal = -1;
    bool connected = false;
    std::string lastError;
    MT_queue<refPtr<httpClient_RequestState>> requests;
};

// A new request for the descriptor's host and port with that method and path.
refPtr<httpClient_Request>
httpClient_makeRequest(httpClient_Connection::connectionDescriptor const& d,
                       std::string const& method, std::string const& path);

// The millisecond clock of the client's time limits: gettimeofday as an unsigned 32-bit value.
unsigned long httpClient_nowMilliseconds();
// True when timeout is not 0 and more than timeout milliseconds have passed since mark; a clock
// found below the mark (set back, or wrapped) moves the mark to the clock.
bool httpClient_timedOut(unsigned long& mark, unsigned long timeout);
// The look-up in the map that ignores the ASCII case of names; the map's end when none.
std::map<std::string, std::string>::const_iterator
httpClient_findHeader(std::map<std::string, std::string> const& headers, std::string const& name);

// The built-in callbacks (their userData is the request state) and the abort test that never
// aborts.
void httpClient_syncResponseCallback(refPtr<httpClient_Request>,
                                     refPtr<httpClient_RequestResponseEntry>, void* state);
void httpClient_syncStatusCallback(refPtr<httpClient_Request>, std::string const& text,
                                   void* state);
void httpClient_syncErrorCallback(refPtr<httpClient_Request>, std::string const& text, void* state);
bool httpClient_alwaysContinue(refPtr<httpClient_Request>, void*);
