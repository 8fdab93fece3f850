// webClient's body states, on the client's network thread: the body by length or until the
// peer closes, and a chunked body (size line, data, the empty line after it, trailers). Bytes are
// read in pieces of up to 32768 into a buffer on the stack and kept up to maxBodyBytes.
#include "directory/webClient.h"

#include "config/config.h"
#include "directory/webClientText.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "service/runner/connectionIO.h"

#include <sys/socket.h>

using uniString::utf8;

namespace {

// One read of an answer body; the buffer lives on the network thread's stack.
constexpr std::size_t bodyReadBytes = 32768;

} // namespace

// Reads an answer's body into currentResponse, either by length, until the peer closes, or chunk
// by chunk. endOfHeaders picks the way in and sets contentRemaining for a plain body;
// state_ChunkSize sets it for each chunk. A chunk of 5 bytes runs through ChunkSize, ChunkData and
// ChunkEnd and back to ChunkSize, until a size of 0 leads to the trailers and on to
// state_Complete. Broken framing and lost connections throw immediate_retry_exception, while an
// oversized body or a bad trailer throws a plain runtime_error and so waits out the pause.
void webClient::appendBody(const unsigned char* data, std::size_t count) {
    auto& body = currentResponse.body;
    // Tested before the insert, so the body never grows past the limit. With a limit of 100 and 90
    // bytes held, 10 more are accepted and 11 throw.
    if (body.size() + count > webClientText::maxBodyBytes) {
        throwEx<std::runtime_error>(logPrefix +
                                    " Could not read answer: body is above the limit of " +
                                    stringUtil::tos(webClientText::maxBodyBytes) + " bytes");
    }
    body.insert(body.end(), data, data + count);
}

// Result is filled in only for the outcome wait; for the other outcomes the caller must choose the
// next state itself.
webClient::readOutcome webClient::readBodyBytes(timeSliceResult& result) {
    const long limit = ypTimeoutSeconds();
    // lastActivity moves forward with every read, so this limits the silence between bytes and not
    // the time for the whole body.
    if (now() - lastActivity >= limit) {
        throwEx<immediate_retry_exception>(logPrefix + " Timeout waiting for data");
    }
    unsigned char buffer[bodyReadBytes];
    while (contentRemaining != 0) {
        std::size_t want = bodyReadBytes;
        // Asking for more than remains would swallow bytes that follow the body, such as the empty
        // line after a chunk. With 40000 remaining, the first read asks for 32768 and, if that is
        // filled, the next for 7232. At -1 the full buffer is requested.
        if (contentRemaining > 0 && static_cast<std::uint64_t>(contentRemaining) < want) {
            want = static_cast<std::size_t>(contentRemaining);
        }
        // Bytes that came with the head or a chunk line are taken first.
        const ssize_t got = head.buffered() != 0 ? static_cast<ssize_t>(head.take(buffer, want))
                                                 : ::recv(currentSocket, buffer, want, 0);
        if (got == 0)
            return readOutcome::closed; // the end of a body read until the close
        const afterReceive next =
            judgeReceive<immediate_retry_exception>(got, logPrefix, "stream data");
        if (next == afterReceive::retry)
            continue;
        if (next == afterReceive::wait) {
            result = waitUntilReadable(currentSocket, limit - (now() - lastActivity));
            return readOutcome::wait;
        }
        appendBody(buffer, static_cast<std::size_t>(got));
        if (contentRemaining > 0)
            contentRemaining -= got;
        lastActivity = now();
    }
    return readOutcome::complete;
}

runnable::timeSliceResult webClient::state_Body() {
    timeSliceResult result;
    switch (readBodyBytes(result)) {
    case readOutcome::wait:
        return result;
    case readOutcome::closed:
        // A close is the normal end only when contentRemaining is -1; with a known length still
        // open, the answer is cut short and is requested again.
        if (contentRemaining > 0) {
            throwEx<immediate_retry_exception>(
                logPrefix + " Remote socket closed while waiting for stream data");
        }
        contentRemaining = 0;
        return runAgain(&webClient::state_Complete);
    case readOutcome::complete:
        break;
    }
    return runAgain(&webClient::state_Complete);
}

runnable::timeSliceResult webClient::state_ChunkSize() {
    // Restarts the silence limit, so time spent waiting for the size line is not charged to the
    // chunk's data.
    lastActivity = now();
    std::uint64_t size = 0;
    std::string shown;
    if (!webClientText::parseChunkSize(lineBuffer, size, shown)) {
        throwEx<immediate_retry_exception>(logPrefix + " Bad content length in body chunk " +
                                           shown);
    }
    if (size == 0) {
        return readLineThen(&webClient::state_Trailers);
    }
    if (currentResponse.body.size() + size > webClientText::maxBodyBytes) {
        throwEx<std::runtime_error>(logPrefix +
                                    " Could not read answer: body is above the limit of " +
                                    stringUtil::tos(webClientText::maxBodyBytes) + " bytes");
    }
    contentRemaining = static_cast<std::int64_t>(size);
    return runAgain(&webClient::state_ChunkData);
}

runnable::timeSliceResult webClient::state_ChunkData() {
    timeSliceResult result;
    switch (readBodyBytes(result)) {
    case readOutcome::wait:
        return result;
    // A chunk has a known length, so unlike in state_Body a close here is always an error.
    case readOutcome::closed:
        throwEx<immediate_retry_exception>(logPrefix +
                                           " Remote socket closed while waiting for stream data");
    case readOutcome::complete:
        break;
    }
    return readLineThen(&webClient::state_ChunkEnd);
}

runnable::timeSliceResult webClient::state_ChunkEnd() {
    // Text in this place means that the chunk's size and its data disagree, so nothing after it
    // could be read reliably; the request is sent again on a new connection.
    if (!stringUtil::stripWhitespace(lineBuffer).empty()) {
        throwEx<immediate_retry_exception>(logPrefix + " chunk terminator was not empty.");
    }
    lastActivity = now();
    return readLineThen(&webClient::state_ChunkSize);
}

runnable::timeSliceResult webClient::state_Trailers() {
    const utf8 line = stringUtil::stripWhitespace(lineBuffer);
    if (line.empty())
        return runAgain(&webClient::state_Complete);
    utf8 name;
    utf8 value;
    if (!webClientText::splitHeaderLine(line, name, value)) {
        throwEx<std::runtime_error>(logPrefix + " Badly formed HTTP trailer line [" + lineBuffer +
                                    "]");
    }
    if (trailerLineCount > globalConfig.maxHeaderLineCount()) {
        throwEx<std::runtime_error>(logPrefix +
                                    " Badly formed HTTP response. Max trailer lines exceeded");
    }
    ++trailerLineCount;
    // Stricter than takeHeaderLine, which accepts an empty value.
    if (name.empty() || value.empty()) {
        throwEx<std::runtime_error>(logPrefix + " Bad HTTP trailer string [" + lineBuffer + "]");
    }
    currentResponse.trailers[stringUtil::toLower(name)] = value;
    lineBuffer.clear();
    // Set directly and not through readLineThen, so all trailer lines share the time that began
    // with the first one.
    nextState = &webClient::state_Trailers;
    return runAgain(&webClient::state_GetLine);
}
