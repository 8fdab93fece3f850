// httpServer_Connection: one accepted TCP connection of a server listener. It reads requests one
// after another (request line, header lines, a plain or chunked body), each into a fresh
// httpServer_RequestEntry, answers each by the listener's action table and either goes back for
// the next request (keep-alive; bytes already received for it are kept) or closes. A state
// machine (fsm/refCountedTimeSlicer) that never blocks; every peer-controlled size is capped and
// every wait on the peer or the application has a time limit.
//
// Created, stepped and dropped by its listener on the server runner's thread; the listener's
// destruction may close its socket from the thread that releases the listener.
#pragma once

#include "foundation/socketOps.h"
#include "httpframework/httpServer_Actions.h"
#include "httpframework/httpServer_RequestEntry.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <cstdint>
#include <string>

class httpServer_SocketListener;

// What a listener allows its peers; each connection takes a copy when it is made.
struct httpServer_Limits {
    httpServer_Limits();
    // The largest request body.
    std::uint64_t maxBodyBytes;
    // Milliseconds: waiting for the next request on an open connection, and any silence of the
    // peer while a body is read or the answer sent.
    unsigned long idleTimeoutMs;
    // Milliseconds from the first byte of a request to the end of its head.
    unsigned long headTimeoutMs;
    // Milliseconds the application has to answer a queued or predicate request.
    unsigned long answerTimeoutMs;
};

class httpServer_Connection {
public:
    class message_t {
    public:
        enum { exitState = 0, enterState = 1, timeSlice = 2 };
        explicit message_t(int c) : code(c) {}
        static message_t exitStateMessage() { return message_t(exitState); }
        static message_t enterStateMessage() { return message_t(enterState); }
        static message_t timeSliceMessage() { return message_t(timeSlice); }
        int code;
    };

    void closeSocket() noexcept;
    void setFinishUpFlag() { finishUp = true; }
    std::string const& getLastError() const { return lastError; }

    trigger startState(message_t const& m);
    trigger readRequestLineState(message_t const& m);
    trigger readHeaderLineState(message_t const& m);
    trigger readBodyState(message_t const& m);
    trigger readBodyChunkedState(message_t const& m);
    trigger readBodyChunkedSizeState(message_t const& m);
    trigger readBodyChunkedContentState(message_t const& m);
    trigger readBodyChunkedTrailersState(message_t const& m);
    trigger requestCompleteState(message_t const& m);
    trigger sendResponseState(message_t const& m);
    trigger errorState(message_t const& m);
    trigger closedState(message_t const& m);

    // A failure that escaped a state (see fsm.h).
    void stateFailed(std::string const& text) { lastError = text; }

protected:
    // Built only as part of refCountedTimeSlicer<httpServer_Connection, trigger>. Throws
    // std::logic_error for an invalid socket; makes the socket non-blocking.
    httpServer_Connection(socketOps::tSOCKET const& s, httpServer_SocketListener& l);
    ~httpServer_Connection();

private:
    typedef trigger (httpServer_Connection::*stateFunction_t)(message_t const&);
    typedef void (httpServer_Connection::*work_t)(trigger&);
    // How a state words a failure: the signature, then " - " and what() ("prefixed"), or what()
    // alone with " - Unknown exception" or " - Unknown exception." for other exceptions.
    enum class failureStyle { prefixed, bare, bareWithStop };

    void moveTo(stateFunction_t next);
    // The guarded time-slice work of a state: every exception goes to errorState.
    trigger guarded(message_t const& m, trigger t, char const* signature, failureStyle style,
                    work_t work);

    void receive(bool& failed, int& errorCode, bool& closed);
    // One receive, then the end of the line at readOffset (npos while incomplete); throws at
    // a close before the line is complete and for an overlong line.
    bool readLine(std::size_t& lineEnd);
    // Throws text when timeout milliseconds have passed since mark; else asks the trigger to
    // come back when they will have.
    void deadline(trigger& t, unsigned long& mark, unsigned long timeout, char const* text) const;
    void storeHeaderLine(std::size_t lineEnd);
    // Stores complete header (or trailer) lines; true once the empty line that ends them is
    // consumed.
    bool storeLinesUntilEmpty();

    void requestLineWork(trigger& t);
    void parseRequestLine(std::size_t lineEnd);
    void headerWork(trigger& t);
    void bodyWork(trigger& t);
    void chunkSizeWork(trigger& t);
    void chunkContentWork(trigger& t);
    void trailerWork(trigger& t);
    void answerWork(trigger& t);
    void sendWork(trigger& t);

    socketOps::tSOCKET socket;
    std::string lastError;
    std::string inputBuffer;
    std::size_t readOffset = 0;
    refPtr<httpServer_RequestEntry> entry;
    httpServer_Actions::action action;
    httpServer_SocketListener& listener;
    bool finishUp = false;

    httpServer_Limits limits;
    unsigned headLines = 0;
    bool requestStarted = false;
    // Millisecond marks: start of the request head, the peer's last progress, the hand-over of
    // the request to the application.
    unsigned long headStart = 0;
    unsigned long lastActivity = 0;
    unsigned long handedOver = 0;
};
