// httpServer_Connection: the states between a request's head and its answer: the interim
// "HTTP/1.1 100 Continue" for a peer that waits for it, the body by length, and the chunked body
// (sizes, chunks, trailers). A body has two time limits: the peer's silence, and its whole time
// from its first byte, so a body dripped a byte at a time still ends. Runs on the server
// runner's thread.
#include "httpframework/httpServer_Connection.h"

#include "foundation/throwEx.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"
#include "httpframework/httpServer_ConnectionSteps.h"

#include <cerrno>
#include <sys/socket.h>

using httpFrameworkSteps::isTryAgain;
using httpFrameworkSteps::runAgainTrigger;
using httpFrameworkSteps::socketTrigger;

namespace {

// guarded() takes this text; under failureStyle::prefixed it opens the reported failure, so
// editing it changes what the connection reports.
char const* const signatureContinue =
    "trigger httpServer_Connection::sendContinueState(const httpServer_Connection::message_t&)";
char const* const signatureBody =
    "trigger httpServer_Connection::readBodyState(const httpServer_Connection::message_t&)";
char const* const signatureChunkSize = "trigger httpServer_Connection::readBodyChunkedSizeState("
                                       "const httpServer_Connection::message_t&)";
char const* const signatureChunkContent =
    "trigger httpServer_Connection::readBodyChunkedContentState(const "
    "httpServer_Connection::message_t&)";
char const* const signatureTrailers = "trigger httpServer_Connection::readBodyChunkedTrailersState("
                                      "const httpServer_Connection::message_t&)";

char const* const prematureEnd = "Premature end of stream";
// Both body limits throw this same text, so a failure does not tell which of the two ran out.
char const* const bodyTimeout = "Timeout waiting for the request body";
std::string const continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

// Called before and after each read of a length body, a chunk size or chunk data. The first call
// counts body bytes that arrived together with the head; the second starts the clock for bytes
// received in this very slice.
void httpServer_Connection::bodyTimeLimit(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, bodyTimeout);
    if (!bodyStarted) {
        // Nothing of the body is here yet, so only the silence limit applies and the whole-body
        // clock stays unset.
        if (inputBuffer.size() == readOffset)
            return;
        bodyStarted = true;
        bodyStart = httpClient_nowMilliseconds();
    }
    deadline(t, bodyStart, limits.bodyTimeoutMs, bodyTimeout);
}

// ---------------------------------------------------------------------------------------------
// The interim answer
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::sendContinueState(message_t const& m) {
    trigger t = socketTrigger(socket, true);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        continueSent = 0;
        return t;
    }
    return guarded(m, t, signatureContinue, failureStyle::prefixed,
                   &httpServer_Connection::continueWork);
}

// Sends what is left of the 25-byte interim answer, resuming at continueSent after a partial send:
// if 10 bytes went out, the next slice sends the remaining 15 from offset 10.
void httpServer_Connection::continueWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout sending the response");
    ssize_t const sent = ::send(socket, continueAnswer.data() + continueSent,
                                continueAnswer.size() - continueSent, MSG_NOSIGNAL);
    if (sent < 0) {
        int const code = socketOps::errCode();
        // A full send buffer is no failure: t still holds the socket and the deadline, so the send
        // is tried again later.
        if (isTryAgain(code))
            return;
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    }
    continueSent += static_cast<std::size_t>(sent);
    lastActivity = httpClient_nowMilliseconds();
    if (continueSent < continueAnswer.size())
        return;
    // Replaces the trigger, dropping the socket wait and deadline set above, because body bytes
    // may already be buffered and the next state need not wait for the socket.
    t = runAgainTrigger();
    moveTo(bodyState);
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

// Waits until the whole body is in inputBuffer and takes it in one piece; a slice that finds it
// incomplete leaves readOffset and the body untouched.
void httpServer_Connection::bodyWork(trigger& t) {
    bodyTimeLimit(t);
    std::uint64_t const length = entry->expectedLength;
    bool const complete = haveBytes(length, "Premature socket close");
    // Stands before the test of complete, so a body whose last byte comes after its time limit
    // still fails.
    bodyTimeLimit(t);
    if (!complete)
        return;
    std::size_t const size = static_cast<std::size_t>(length);
    // With readOffset 200, a body of 1000000 bytes and a buffer of 1000200, the buffer itself is
    // handed over if that size exceeds httpServer_keptBufferBytes. One more byte in the buffer
    // belongs to the next request, so the body is copied and that byte stays.
    if (readOffset + size == inputBuffer.size() && size > httpServer_keptBufferBytes) {
        // The body ends the buffer: the buffer becomes the body, without a second copy.
        inputBuffer.erase(0, readOffset);
        entry->body.swap(inputBuffer);
        inputBuffer.clear();
        readOffset = 0;
    } else {
        entry->body.assign(inputBuffer, readOffset, size);
        readOffset += size;
    }
    t = runAgainTrigger();
    moveTo(&httpServer_Connection::requestCompleteState);
}

// ---------------------------------------------------------------------------------------------
// Chunked body
// ---------------------------------------------------------------------------------------------

trigger httpServer_Connection::readBodyChunkedState(message_t const& m) {
    if (m.code == message_t::enterState) {
        // Cleared here and not in the size state, which is entered again for every chunk while the
        // body grows by appending.
        entry->body.clear();
        headLines = 0; // the trailers are counted on their own
        headBytes = 0;
    } else if (m.code == message_t::timeSlice) {
        moveTo(&httpServer_Connection::readBodyChunkedSizeState);
    }
    return runAgainTrigger();
}

trigger httpServer_Connection::readBodyChunkedSizeState(message_t const& m) {
    trigger t = socketTrigger(socket);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        // For a chunked body expectedLength holds the size of the current chunk, not of the whole
        // body.
        entry->expectedLength = 0;
        return t;
    }
    return guarded(m, t, signatureChunkSize, failureStyle::bareWithStop,
                   &httpServer_Connection::chunkSizeWork);
}

// Reads one size line and picks the next state. Sizes and contents alternate until a size of 0
// leads to the trailers.
void httpServer_Connection::chunkSizeWork(trigger& t) {
    bodyTimeLimit(t);
    std::size_t lineEnd = 0;
    bool const complete = readLine(lineEnd, "Badly formed http request. Chunk size line too long",
                                   httpServer_badRequest);
    bodyTimeLimit(t);
    if (!complete)
        return;
    // The chunk may use only the room the earlier chunks left: with maxBodyBytes 1000 and 600
    // bytes collected, 400 remain, so a chunk announcing 500 is refused before its data is
    // awaited.
    std::uint64_t size = 0;
    auto const reading = httpFrameworkText::readChunkSize(
        inputBuffer, readOffset, lineEnd, limits.maxBodyBytes - entry->body.size(), size);
    if (reading == httpFrameworkText::chunkSizeReading::tooLarge)
        httpServer_refuse("Request body too large", httpServer_contentTooLarge);
    if (reading == httpFrameworkText::chunkSizeReading::malformed)
        httpServer_refuse("Badly formed http request. Bad chunk size", httpServer_badRequest);
    // Set only after both refusals, since the content state relies on this size having been
    // accepted.
    entry->expectedLength = size;
    // Steps over the line and its two-byte line end, to the first byte of chunk data or of the
    // trailers.
    readOffset = lineEnd + 2;
    t = runAgainTrigger();
    moveTo(size == 0 ? &httpServer_Connection::readBodyChunkedTrailersState
                     : &httpServer_Connection::readBodyChunkedContentState);
}

trigger httpServer_Connection::readBodyChunkedContentState(message_t const& m) {
    return guarded(m, socketTrigger(socket), signatureChunkContent, failureStyle::bareWithStop,
                   &httpServer_Connection::chunkContentWork);
}

// Takes a chunk only when its data and closing line end are both buffered. For "5\r\nhello\r\n"
// the size state consumed "5\r\n"; here 7 bytes are awaited, 5 are appended and readOffset moves
// by 7.
void httpServer_Connection::chunkContentWork(trigger& t) {
    bodyTimeLimit(t);
    bool const complete = haveBytes(entry->expectedLength + 2, prematureEnd);
    bodyTimeLimit(t);
    if (!complete)
        return;
    std::size_t const dataEnd = readOffset + static_cast<std::size_t>(entry->expectedLength);
    // Checked before the append, so data whose length disagrees with the announced size never
    // joins the body.
    if (inputBuffer.compare(dataEnd, 2, "\r\n") != 0)
        httpServer_refuse("Badly formed http request. Chunk data not followed by a line end",
                          httpServer_badRequest);
    entry->body.append(inputBuffer, readOffset, entry->expectedLength);
    // Must precede compactInput(), which drops only consumed bytes; dataEnd is not used after
    // this, as compaction may shift the buffer.
    readOffset += entry->expectedLength + 2;
    // A long chunked body passes through the buffer: what it consumed goes now.
    if (readOffset > httpServer_keptBufferBytes)
        compactInput();
    t = runAgainTrigger();
    moveTo(&httpServer_Connection::readBodyChunkedSizeState);
}

trigger httpServer_Connection::readBodyChunkedTrailersState(message_t const& m) {
    return guarded(m, socketTrigger(socket), signatureTrailers, failureStyle::prefixed,
                   &httpServer_Connection::trailerWork);
}

// The whole-body clock has been running since the first chunk size line, so trailers sent slowly
// gain no extra time. Their lines count from zero because readBodyChunkedState reset headLines and
// headBytes.
void httpServer_Connection::trailerWork(trigger& t) {
    bodyTimeLimit(t);
    // A trailer replaces a header of the same name.
    if (!storeLinesUntilEmpty(true))
        return;
    t = runAgainTrigger();
    moveTo(&httpServer_Connection::requestCompleteState);
}
