// httpClient_Connection: the five states that read one response after the request text has
// gone out: status line, header lines, body (by Content-Length, chunked, or to the peer's close)
// and trailer lines, and the header look-up that ignores the case of names. Each slice makes one
// recv() and then consumes what it can of the request state's buffer. Runs on the owning runner
// thread.
#include "httpframework/httpClient_Connection.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

namespace {

// One read takes at most this much: bounds the copy and the time of one slice.
constexpr std::size_t maxReceiveBytes = 32768;

char const* const unknownException = " - Unknown exception";
char const* const signatureStatus =
    "trigger httpClient_Connection::readStatusLineState(const httpClient_Connection::message_t&)";
char const* const signatureHeader =
    "trigger httpClient_Connection::readHeaderLineState(const httpClient_Connection::message_t&)";
char const* const signatureBody =
    "trigger httpClient_Connection::readBodyState(const httpClient_Connection::message_t&)";
char const* const signatureChunked = "trigger httpClient_Connection::readBodyChunkedState(const "
                                     "httpClient_Connection::message_t&)";
char const* const signatureTrailers = "trigger httpClient_Connection::entityTrailersState(const "
                                      "httpClient_Connection::message_t&)";

char const* const prematureEnd = "Premature end of stream";
char const* const badlyFormed = "Badly formed server response";

// Compares against the ASCII range directly, so the result depends on no locale and a negative
// char from the wire is simply not a digit; std::isdigit would need a cast first.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Answers that carry no body whatever their headers say.
bool hasNoBody(int statusCode, std::string const& method) {
    return (statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304 ||
           method == "HEAD";
}

} // namespace

// Ends in one of four ways: bytes appended, closed set, error set with its code, or neither flag
// set when the non-blocking socket has nothing to give. Callers go on to parse in that last case
// too, since bytes left over from an earlier state may already hold what they need.
void httpClient_Connection::receive(state_t& rs, bool& error, bool& closed, int& errorCode) {
    error = false;
    closed = false;
    // What was consumed goes once it is at least half the buffer (each byte moves at most
    // once): the buffer holds what is not consumed yet and one receive, however many small
    // chunks or interim answers the server sends.
    if (rs.readOffset != 0 && rs.readOffset * 2 >= rs.inputBuffer.size()) {
        // Erasing shifts every position in the buffer, so readOffset must return to 0 in the same
        // step. With 100 bytes held and 60 consumed, 40 remain and the next unread byte is at 0;
        // with only 40 consumed nothing moves yet.
        rs.inputBuffer.erase(0, rs.readOffset);
        rs.readOffset = 0;
    }
    char buffer[maxReceiveBytes];
    ssize_t const got = ::recv(socket, buffer, sizeof(buffer), 0);
    if (got > 0) {
        rs.inputBuffer.append(buffer, static_cast<std::size_t>(got));
        rs.answerBegan = true;
        return;
    }
    // A return of 0 is the peer's orderly close. Bytes received earlier stay in the buffer, so a
    // caller can still use a complete line or body that arrived before it.
    if (got == 0) {
        closed = true;
        return;
    }
    errorCode = socketOps::errCode();
    if (!httpFrameworkSteps::isTryAgain(errorCode))
        error = true;
}

// Returns the position of the line end, not of the next line: callers step over the two-byte
// ending themselves with end + 2. The result npos means the line is incomplete and more must be
// received.
std::size_t httpClient_Connection::nextLine(state_t& rs) const {
    std::size_t const end = httpFrameworkText::findLineEnd(rs.inputBuffer, rs.readOffset);
    // An incomplete line is measured by all the unread bytes, so a server that never ends its line
    // is refused once the limit is passed instead of growing the buffer without bound. A line of
    // exactly maxLineBytes is accepted.
    std::size_t const length =
        (end == std::string::npos ? rs.inputBuffer.size() : end) - rs.readOffset;
    if (length > httpFrameworkText::maxLineBytes)
        throwEx<std::runtime_error>("Server response header line too long");
    return end;
}

// Must be called before readOffset moves past the line, because the length is taken from it. The 2
// stands for the line ending: a 15-character status line at offset 0 adds 17. The sum carries over
// from one interim answer to the next, so a long run of them meets the limit as well.
void httpClient_Connection::countHeadBytes(state_t& rs, std::size_t lineEnd) const {
    rs.headBytes += lineEnd - rs.readOffset + 2;
    if (rs.headBytes > httpFrameworkText::maxHeadBytes)
        throwEx<std::runtime_error>("Server response head too large");
}

// Walks the whole map because its keys are ordered by exact spelling, which makes find() miss a
// name in another case. If two spellings are present, the first in byte order is returned. The
// iterator points into the caller's map, so the map must outlive it.
std::map<std::string, std::string>::const_iterator
httpClient_findHeader(std::map<std::string, std::string> const& headers, std::string const& name) {
    std::string const wanted = stringUtil::toLower(name);
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (stringUtil::toLower(it->first) == wanted)
            return it;
    }
    return headers.end();
}

// ---------------------------------------------------------------------------------------------
// Status line
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::readStatusLineState(message_t const& m) {
    return workingState(m, httpFrameworkSteps::socketTrigger(socket), signatureStatus,
                        unknownException, &httpClient_Connection::enterStatusLine,
                        &httpClient_Connection::statusLineWork, "Timeout");
}

// After an interim answer the next status line may already be in the buffer, hence the request to
// run at once and not wait for the socket.
void httpClient_Connection::enterStatusLine(trigger& t, state_t&) {
    t.runAgain = true;
    reportStatus("Reading response status");
}

void httpClient_Connection::statusLineWork(trigger& t, state_t& rs) {
    bool error = false, closed = false;
    int code = 0;
    receive(rs, error, closed, code);
    if (error)
        socketFailure(rs, socketOps::errMsg(code));
    // The buffer is examined before the close is acted on: a full line that came together with the
    // close is still parsed.
    std::size_t const end = nextLine(rs);
    if (end == std::string::npos) {
        // A close before a full status line is marked as a failure of the socket itself, as a kept
        // connection that the peer has since closed looks like this. The later states throw the
        // same text without that mark.
        if (closed)
            socketFailure(rs, prematureEnd);
        return;
    }
    std::string const& in = rs.inputBuffer;
    // "HTTP/1.x", a blank, three digits, a blank and the reason: anything else is not an
    // answer of this protocol.
    std::size_t const first = rs.readOffset + 8;
    std::size_t const second = first + 4;
    // The length test comes first and guards every index after it. For "HTTP/1.1 200 OK" at offset
    // 0, first is 8, second is 12 and end is 15. The blank after the code is required even when
    // the reason is empty. The forbidden characters are given with an explicit length of 3, since
    // the NUL would otherwise end the literal; a hit at or beyond end belongs to the line ending
    // or to later lines.
    if (second > end || in.compare(rs.readOffset, 7, "HTTP/1.") != 0 || !isDigit(in[first - 1]) ||
        in[first] != ' ' || !isDigit(in[first + 1]) || !isDigit(in[first + 2]) ||
        !isDigit(in[first + 3]) || in[second] != ' ' ||
        in.find_first_of(std::string("\r\n\0", 3), rs.readOffset) < end)
        throwEx<std::runtime_error>(badlyFormed);
    rs.response->httpVersion = in.substr(rs.readOffset, first - rs.readOffset);
    rs.response->statusCode =
        (in[first + 1] - '0') * 100 + (in[first + 2] - '0') * 10 + (in[first + 3] - '0');
    // Everything after the second blank: in the example above, 2 characters from position 13,
    // "OK". An empty reason gives an empty string.
    rs.response->reason = in.substr(second + 1, end - second - 1);
    countHeadBytes(rs, end);
    rs.readOffset = end + 2;
    // The headers often arrive in the same receive as the status line. Those bytes are no longer
    // in the socket, so waiting for it to become readable could stall until the time limit.
    t.runAgain = true;
    moveTo(&httpClient_Connection::readHeaderLineState);
}

// ---------------------------------------------------------------------------------------------
// Header lines
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::readHeaderLineState(message_t const& m) {
    return workingState(m, httpFrameworkSteps::socketTrigger(socket), signatureHeader,
                        unknownException, &httpClient_Connection::enterHeaders,
                        &httpClient_Connection::headerWork, "Timeout");
}

// Runs for each head, interim ones included, so the headers of an interim answer never mix with
// those of the final one. The line count restarts here, but headBytes does not, because its limit
// covers all heads of the attempt.
void httpClient_Connection::enterHeaders(trigger& t, state_t& rs) {
    t.runAgain = true;
    rs.response->headers.clear();
    rs.headLines = 0;
    reportStatus("Reading response headers");
}

void httpClient_Connection::headerWork(trigger& t, state_t& rs) {
    bool error = false, closed = false;
    int code = 0;
    receive(rs, error, closed, code);
    if (error)
        socketFailure(rs, socketOps::errMsg(code));
    if (storeLinesUntilEmpty(rs, closed)) {
        t.runAgain = true;
        chooseBody(rs);
    }
}

// Shared by the header and trailer states. Progress lives in readOffset, headLines and the header
// map, so a call that returns false is simply continued by the next slice, and no stored line is
// read twice.
bool httpClient_Connection::storeLinesUntilEmpty(state_t& rs, bool closed) {
    // The test of closed matters when the buffer is already used up: the loop then runs once more,
    // nextLine finds nothing and the premature end is thrown. Without it the state would go on
    // waiting for a peer that has gone.
    while (rs.readOffset < rs.inputBuffer.size() || closed) {
        std::size_t const end = nextLine(rs);
        if (end == std::string::npos) {
            if (closed)
                throwEx<std::runtime_error>(prematureEnd);
            return false;
        }
        // A line of no length ends the block. It is consumed here, so the body or the next answer
        // starts at readOffset, and it counts towards neither limit.
        if (end == rs.readOffset) {
            rs.readOffset = end + 2;
            return true;
        }
        // Counts before comparing, so exactly maxHeaderLines lines are accepted and the next one
        // is refused.
        if (++rs.headLines > httpFrameworkText::maxHeaderLines)
            throwEx<std::runtime_error>("Too many header lines in server response");
        countHeadBytes(rs, end);
        std::string name, value;
        // A CR, LF or NUL inside a line: the line reads one way here, another way elsewhere.
        if (rs.inputBuffer.find_first_of(std::string("\r\n\0", 3), rs.readOffset) < end ||
            !httpFrameworkText::splitHeaderLine(rs.inputBuffer, rs.readOffset, end, name, value))
            throwEx<std::runtime_error>(badlyFormed);
        // Two lengths leave the body's end to whichever one a reader believes.
        auto const length = httpClient_findHeader(rs.response->headers, "Content-Length");
        // The values are compared as text: a repeated "5" passes, while "5" and "05" are refused
        // although the numbers are equal. The look-up ignores case, so a second spelling of the
        // name is caught too.
        if (stringUtil::toLower(name) == "content-length" && length != rs.response->headers.end() &&
            length->second != value)
            throwEx<std::runtime_error>(
                "Badly formed server response. Two different content lengths");
        // The map tells spellings apart: a line with the same spelling overwrites the earlier
        // value, while another spelling becomes a second entry. This is why the other look-ups
        // here go through httpClient_findHeader.
        rs.response->headers[name] = value;
        rs.readOffset = end + 2;
    }
    return false;
}

// Picks the next state from the complete head. The order counts: interim answers first, then
// answers without a body, and only then the headers that describe the body's length.
void httpClient_Connection::chooseBody(state_t& rs) {
    int const status = rs.response->statusCode;
    if (status >= 100 && status < 200) {
        // An interim answer: the final one follows on the same connection.
        moveTo(&httpClient_Connection::readStatusLineState);
        return;
    }
    // Must precede the look at the headers: the answer to a HEAD may state the Content-Length that
    // a GET would have had, and waiting for those bytes would never end well.
    if (hasNoBody(status, rs.request->method)) {
        rs.response->body.clear();
        moveTo(&httpClient_Connection::requestCompleteState);
        return;
    }
    auto const& headers = rs.response->headers;
    auto const coding = httpClient_findHeader(headers, "Transfer-Encoding");
    if (coding != headers.end() &&
        httpClient_findHeader(headers, "Content-Length") != headers.end())
        throwEx<std::runtime_error>(
            "Badly formed server response. Both a content length and a transfer coding");
    // No coding header is treated as identity. The comparison takes the whole value, so "Chunked"
    // is accepted but a list such as "gzip, chunked" ends in the unsupported error.
    std::string const lower =
        coding == headers.end() ? "identity" : stringUtil::toLower(coding->second);
    if (lower == "identity") {
        moveTo(&httpClient_Connection::readBodyState);
    } else if (lower == "chunked") {
        moveTo(&httpClient_Connection::readBodyChunkedState);
    } else {
        throwEx<std::runtime_error>("Unsupported transfer encoding (" + coding->second + ")");
    }
}

// ---------------------------------------------------------------------------------------------
// Identity body
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::readBodyState(message_t const& m) {
    return workingState(m, httpFrameworkSteps::socketTrigger(socket), signatureBody,
                        unknownException, &httpClient_Connection::enterBody,
                        &httpClient_Connection::bodyWork, "Timeout");
}

// Settles how the body will end before any of it is read. With a Content-Length, bodyWork waits
// for that many bytes; without one, the body runs to the peer's close. A length over maxBodyBytes
// is refused here, so none of that body has to be collected first; a length equal to the limit is
// allowed.
void httpClient_Connection::enterBody(trigger& t, state_t& rs) {
    t.runAgain = true;
    rs.response->body.clear();
    auto const& headers = rs.response->headers;
    auto const length = httpClient_findHeader(headers, "Content-Length");
    rs.haveLength = length != headers.end();
    rs.expectedLength = 0;
    reportStatus("Reading response body (identity encoding)");
    if (rs.haveLength && !httpFrameworkText::parseContentLength(length->second, rs.expectedLength))
        throwEx<std::runtime_error>(badlyFormed);
    if (rs.haveLength && rs.expectedLength > rs.request->maxBodyBytes)
        throwEx<std::runtime_error>("Response body too large");
}

void httpClient_Connection::bodyWork(trigger& t, state_t& rs) {
    bool error = false, closed = false;
    int code = 0;
    receive(rs, error, closed, code);
    std::size_t const available = rs.inputBuffer.size() - rs.readOffset;
    // Tested before error and closed, so a body that is already complete is delivered even if this
    // receive failed. With a length of 5 and 7 bytes unread, the body takes 5 and 2 stay behind
    // readOffset. A length of 0 is satisfied at once.
    if (rs.haveLength && available >= rs.expectedLength) {
        rs.response->body = rs.inputBuffer.substr(rs.readOffset, rs.expectedLength);
        rs.readOffset += rs.expectedLength;
        t.runAgain = true;
        moveTo(&httpClient_Connection::requestCompleteState);
        return;
    }
    if (error)
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    // Without a length readOffset stays at the start of the body, so available is the size of the
    // whole body so far. The test stands before the one for the close, so the last bytes are
    // measured too.
    if (!rs.haveLength && available > rs.request->maxBodyBytes)
        throwEx<std::runtime_error>("Response body too large");
    if (!closed)
        return;
    // A body shorter than its Content-Length is cut off, not complete.
    if (rs.haveLength)
        throwEx<std::runtime_error>(prematureEnd);
    rs.response->body = rs.inputBuffer.substr(rs.readOffset);
    rs.readOffset = rs.inputBuffer.size();
    // The peer's close was what ended this body, so the socket cannot carry another request and is
    // replaced before the request completes.
    resetSocket();
    t.runAgain = true;
    moveTo(&httpClient_Connection::requestCompleteState);
}

// ---------------------------------------------------------------------------------------------
// Chunked body and trailers
// ---------------------------------------------------------------------------------------------

trigger httpClient_Connection::readBodyChunkedState(message_t const& m) {
    return workingState(m, httpFrameworkSteps::socketTrigger(socket), signatureChunked,
                        " - Unknown exception.", &httpClient_Connection::enterChunked,
                        &httpClient_Connection::chunkedWork, "Timeout");
}

void httpClient_Connection::enterChunked(trigger& t, state_t& rs) {
    t.runAgain = true;
    rs.response->body.clear();
    rs.haveLength = false;
    rs.headLines = 0; // the trailers are counted on their own
    rs.headBytes = 0;
    reportStatus("Reading response body (chunked encoding)");
}

// Alternates between two steps, told apart by haveLength: false means a size line comes next, true
// means expectedLength bytes of data do. Both values live in the request state, so a chunk may be
// spread over many slices. For "5", "hello", "0", each with its line ending, the first pass reads
// 5, the second appends "hello", and the third reads 0 and leaves for the trailers.
void httpClient_Connection::chunkedWork(trigger& t, state_t& rs) {
    bool error = false, closed = false;
    int code = 0;
    receive(rs, error, closed, code);
    // A failed receive is treated like a close: chunks already in the buffer are still consumed,
    // and the premature end is thrown only when the next size line or chunk is incomplete.
    bool const ended = error || closed;
    std::string& body = rs.response->body;
    for (;;) {
        if (!rs.haveLength) {
            std::size_t const end = nextLine(rs);
            if (end == std::string::npos) {
                if (ended)
                    throwEx<std::runtime_error>(prematureEnd);
                return;
            }
            std::uint64_t size = 0;
            // The limit handed over is what the body may still grow by: with a maximum of 8 and
            // "hello" stored, the next chunk may have at most 3 bytes. As each accepted chunk fits
            // within that rest, the body never exceeds the maximum and the unsigned subtraction
            // cannot wrap.
            auto const reading = httpFrameworkText::readChunkSize(
                rs.inputBuffer, rs.readOffset, end, rs.request->maxBodyBytes - body.size(), size);
            if (reading == httpFrameworkText::chunkSizeReading::tooLarge)
                throwEx<std::runtime_error>("Response body too large");
            if (reading == httpFrameworkText::chunkSizeReading::malformed)
                throwEx<std::runtime_error>("Badly formed server response. Bad chunk size");
            rs.expectedLength = size;
            rs.haveLength = true;
            rs.readOffset = end + 2;
            if (size == 0) {
                t.runAgain = true;
                moveTo(&httpClient_Connection::entityTrailersState);
                return;
            }
            continue;
        }
        // A chunk is taken only as a whole, together with the two bytes that follow it. For a size
        // of 5 this waits until 7 bytes are unread; until then the data stays in the input buffer
        // and body is unchanged.
        if (rs.inputBuffer.size() - rs.readOffset < rs.expectedLength + 2) {
            if (ended)
                throwEx<std::runtime_error>(prematureEnd);
            return;
        }
        body.append(rs.inputBuffer, rs.readOffset, rs.expectedLength);
        rs.readOffset += rs.expectedLength + 2;
        rs.haveLength = false;
    }
}

trigger httpClient_Connection::entityTrailersState(message_t const& m) {
    // There is no entry step, because enterHeaders would clear the headers that the trailers are
    // added to. The counters were already reset by enterChunked.
    return workingState(m, httpFrameworkSteps::socketTrigger(socket), signatureTrailers,
                        unknownException, nullptr, &httpClient_Connection::trailerWork, "Timeout");
}

void httpClient_Connection::trailerWork(trigger& t, state_t& rs) {
    bool error = false, closed = false;
    int code = 0;
    receive(rs, error, closed, code);
    if (error)
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    // A trailer replaces a header of the same name.
    if (storeLinesUntilEmpty(rs, closed)) {
        t.runAgain = true;
        moveTo(&httpClient_Connection::requestCompleteState);
    }
}
