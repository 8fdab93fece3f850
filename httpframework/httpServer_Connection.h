// httpServer_Connection: one accepted TCP connection of a server listener. It reads requests one
// after another (request line, header lines, a plain or chunked body), each into a fresh
// httpServer_RequestEntry, answers each by the listener's action table and either goes back for
// the next request (keep-alive; bytes already received for it are kept) or closes. A state
// machine (fsm/refCountedTimeSlicer) that never blocks; every peer-controlled size is capped and
// every wait on the peer or the application has a time limit. It receives only while the request
// it reads needs more bytes, so a peer that pipelines without reading answers makes it hold one
// request and at most one receive beyond it; what it holds counts against the runner's budget.
// Besides its socket it holds at most one descriptor: the file it sends, or the wake-up of a
// request handed to the application.
//
// Created, stepped and dropped by its listener on the server runner's thread; the listener's
// destruction may close its socket from the thread that releases the listener.
#pragma once

#include "foundation/socketOps.h"
#include "httpframework/httpServer_Actions.h"
#include "httpframework/httpServer_ByteBudget.h"
#include "httpframework/httpServer_RequestEntry.h"
#include "httpframework/refPtr.h"
#include "httpframework/trigger.h"

#include <cstdint>
#include <cstdio>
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
    // Milliseconds from the first byte of a request body to its end, however the peer paces it.
    unsigned long bodyTimeoutMs;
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
    trigger sendContinueState(message_t const& m);
    trigger readBodyState(message_t const& m);
    trigger readBodyChunkedState(message_t const& m);
    trigger readBodyChunkedSizeState(message_t const& m);
    trigger readBodyChunkedContentState(message_t const& m);
    trigger readBodyChunkedTrailersState(message_t const& m);
    trigger requestCompleteState(message_t const& m);
    trigger sendResponseState(message_t const& m);
    trigger drainInputState(message_t const& m);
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
    // The end of the line at readOffset, receiving once only when the buffer holds no complete
    // line; false while incomplete. Throws at a close before the line is complete, and refuses
    // an overlong line with the status given.
    bool readLine(std::size_t& lineEnd, char const* tooLongText, char const* tooLongStatus);
    // Whether the bytes after readOffset number at least count; receives once when they do not.
    // Throws for a receive error, and at a close while they do not (with closedText).
    bool haveBytes(std::uint64_t count, char const* closedText);
    // Throws when the runner's byte budget has no room for one more receive.
    void checkBudget() const;
    // Tells the budget what the connection holds now.
    void accountHeldBytes();
    // Drops consumed bytes once they are at least half the buffer (each byte is moved at most
    // once), and a buffer grown large for a body.
    void compactInput();
    // Throws text when timeout milliseconds have passed since mark; else asks the trigger to
    // come back when they will have.
    void deadline(trigger& t, unsigned long& mark, unsigned long timeout, char const* text) const;
    // Stores one header (or trailer) line; refuses a line that could be read two ways and a
    // head past its limits.
    void storeHeaderLine(std::size_t lineEnd, bool trailer);
    // Refuses framing and a Host that could be read two ways (from the stored head).
    void checkHead() const;
    // The length and coding of the body from the stored headers; throws for a refused framing.
    stateFunction_t chooseBodyState();
    // Checks the peer's silence, then starts the body's whole time at its first byte and checks
    // it.
    void bodyTimeLimit(trigger& t);
    // Answers text and closes: a request the connection refuses with a status of its own.
    void refuse(trigger& t, std::string const& answer);
    // Stores complete header (or trailer) lines; true once the empty line that ends them is
    // consumed.
    bool storeLinesUntilEmpty(bool trailers);

    void requestLineWork(trigger& t);
    void parseRequestLine(std::size_t lineEnd);
    void headerWork(trigger& t);
    void continueWork(trigger& t);
    void bodyWork(trigger& t);
    void chunkSizeWork(trigger& t);
    void chunkContentWork(trigger& t);
    void trailerWork(trigger& t);
    void answerWork(trigger& t);
    void sendWork(trigger& t);
    void drainWork(trigger& t);
    // Sends from the open file after the head; true once all of it is out.
    bool sendFile();
    void closeFile() noexcept;

    socketOps::tSOCKET socket;
    std::string lastError;
    std::string inputBuffer;
    std::size_t readOffset = 0;
    refPtr<httpServer_RequestEntry> entry;
    httpServer_Actions::action action;
    httpServer_SocketListener& listener;
    bool finishUp = false;

    httpServer_Limits limits;
    refPtr<httpServer_ByteBudget> byteBudget;
    std::uint64_t heldBytes = 0;
    std::string peerAddress;
    int peerPort = 0;
    // Header (then trailer) lines so far and their bytes; Host and Transfer-Encoding lines.
    unsigned headLines = 0;
    std::size_t headBytes = 0;
    unsigned hostLines = 0;
    unsigned codingLines = 0;
    bool requestStarted = false;
    bool bodyStarted = false;
    // The body state chosen by the head (reached after the interim answer, when one is owed).
    stateFunction_t bodyState = nullptr;
    std::size_t continueSent = 0;
    // The connection closes after the current answer whatever the request asked.
    bool closeAfterAnswer = false;
    bool keepAfterAnswer = false;
    // A file answer: the open file and what is left of it after the head.
    FILE* file = nullptr;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLeft = 0;
    // Millisecond marks: start of the request head, the peer's last progress, the first byte of
    // the body, the hand-over of the request to the application.
    unsigned long headStart = 0;
    unsigned long lastActivity = 0;
    unsigned long bodyStart = 0;
    unsigned long handedOver = 0;
    unsigned long drainStart = 0;
    std::uint64_t drained = 0;
};
