// webClient: the small asynchronous HTTP/1.1 client under both directory clients (yp1, yp2).
// Owners queue webClient::request records from any thread; the client, a runnable stepped by
// one network thread, works through the queue strictly in order, one request at a time:
// look-up (on a helper thread), connect, send, read the status line, headers and body, then
// hand the answer to the owner's gotResponse. A request that failed ypmaxretries times is
// given up and reported through gotFailure. The queue is guarded by queueLock; everything
// else belongs to the network thread. The client lives until the service shuts down.
#pragma once

#include "foundation/hostLookup.h"
#include "foundation/pipeDrivenSignal.h"
#include "foundation/socketOps.h"
#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "service/runner/headReader.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"

#include <cstdint>
#include <map>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

class webClient : public runnable {
public:
    // Thrown inside the client's time slice: counts one attempt, then reconnects and resends.
    class immediate_retry_exception : public std::runtime_error {
    public:
        explicit immediate_retry_exception(uniString::utf8 const& message)
            : std::runtime_error(message.hideAsString()) {}
    };

    // One queued HTTP request.
    struct request {
        int method = 0; // 0 = GET, 1 = POST
        uniString::utf8 host;
        int port = 80;
        uniString::utf8 path = "/";
        std::map<uniString::utf8, uniString::utf8> queryVariables;
        std::vector<unsigned char> body;
        uniString::utf8 contentType;
        int attempts = 0; // failed attempts so far, counted by the client
        bool keepAlive = false;
        int userData1 = 0; // the owner's own values, never read by the client
        int userData2 = 0;
        int userData3 = 0;
    };

    // One answer.
    struct response {
        int code = 0; // 0 until the status line has been read
        uniString::utf8 reason;
        std::map<uniString::utf8, uniString::utf8> headers;  // names lower-cased
        std::map<uniString::utf8, uniString::utf8> trailers; // of a chunked body
        std::vector<unsigned char> body;

        void clear();
    };

    static constexpr int methodGET = 0;
    static constexpr int methodPOST = 1;

    explicit webClient(const uniString::utf8& logPrefix);
    ~webClient() override;

    timeSliceResult timeSlice() override;

    // Any thread: appends a copy and wakes the client.
    void queueRequest(const request& r);
    // Requests queued, the one in progress included.
    std::size_t queueSize() const;

    // The request text: request line, headers and body.
    static void toRequest(const request& r, std::vector<unsigned char>& out);
    // name=value pairs in name order, escaped, joined by "&"; an empty value gives the name.
    static std::string queryString(const std::map<uniString::utf8, uniString::utf8>& vars);
    // "http://host:port/path": names a request in log lines.
    static uniString::utf8 requestURL(const request& r);
    // Points the request at a redirect target (the Location of a 3xx answer); throws
    // std::runtime_error for a malformed or refused target.
    static void parseURL(const uniString::utf8& url, request& r, const uniString::utf8& logPrefix);
    static uniString::utf8 dumpHeaders(const std::map<uniString::utf8, uniString::utf8>& headers);
    static uniString::utf8 dumpResponse(const response& r);

    // Shortens the pause after a failure (60 seconds) so tests need not wait for it.
    void setRetrySleepSecondsForTesting(int seconds) { retrySleepSeconds = seconds; }

protected:
    // Called without queueLock for a final answer of status 200 whose body has been read. A
    // throw keeps the request queued as a failed attempt: immediate_retry_exception resends at
    // once, any other std::exception after the pause.
    virtual void gotResponse(const request& r, const response& answer);
    // Called with queueLock held on the queued request just before each attempt.
    virtual void adjustRequest(request& r);
    // Called without queueLock, before the request leaves the queue, when it is given up.
    virtual void gotFailure(const request& r);

    const uniString::utf8 logPrefix;

private:
    typedef timeSliceResult (webClient::*state_t)();

    timeSliceResult state_Idle();
    timeSliceResult state_Start();
    timeSliceResult state_Resolve();
    timeSliceResult state_CreateSocket();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_Send();
    timeSliceResult state_BeginResponse();
    timeSliceResult state_GetLine();
    timeSliceResult state_GotHeaderLine();
    timeSliceResult state_Body();
    timeSliceResult state_ChunkSize();
    timeSliceResult state_ChunkData();
    timeSliceResult state_ChunkEnd();
    timeSliceResult state_Trailers();
    timeSliceResult state_Complete();
    timeSliceResult state_Sleep();

    // Parts of state_GotHeaderLine.
    void takeStatusLine(const uniString::utf8& line);
    void takeHeaderLine(const uniString::utf8& line);
    void endOfHeaders();
    // Reads body bytes into currentResponse; shared by state_Body and state_ChunkData.
    enum class readOutcome { complete, closed, wait };
    readOutcome readBodyBytes(timeSliceResult& result);
    void appendBody(const unsigned char* data, std::size_t count);

    timeSliceResult runAgain(state_t next);
    // Reads the next line (nextState handles it) as a head of its own: its time counts from now.
    timeSliceResult readLineThen(state_t handler);
    void countFailedAttempt();
    long now() const;
    // The yptimeout option, at least one second (0 would ask the network thread for no limit).
    long ypTimeoutSeconds() const;

    static uniString::utf8 connectionKey(const uniString::utf8& host, int port);
    bool findSocket(const uniString::utf8& host, int port);
    void storeSocket(const uniString::utf8& host, int port, socketOps::tSOCKET s);
    void forgetSocket(const uniString::utf8& host, int port);
    void closeCurrent();
    void closeAllSockets();

    std::map<uniString::utf8, int> socketCache;
    socketOps::tSOCKET currentSocket = -1;
    uniString::utf8 currentHost;
    std::string currentAddress;
    int currentPort = 0;
    std::vector<unsigned char> sendBuffer; // the request text, sent from here by out
    sendState<state_t> out;
    uniString::utf8 lineBuffer;
    // The answer's head, and chunk-size and trailer lines; body bytes that arrive with them
    // stay buffered there until the body states take them.
    headReader head;
    response currentResponse;
    long lastActivity = 0;
    int sleepSeconds = 0;
    state_t state;
    state_t nextState;
    mutable ZELT_namespace::mutex queueLock;
    std::queue<request> requestQueue;
    pipeDrivenSignal<nullLock> queueSignal;
    int redirectCount = 0;
    // Body bytes still to read; -1 reads until the peer closes.
    std::int64_t contentRemaining = 0;
    // Header or trailer lines of the answer so far; bounded by maxheaderlinecount.
    unsigned long headerLineCount = 0;
    unsigned long trailerLineCount = 0;
    hostLookup lookup;
    int retrySleepSeconds = 60;
};
