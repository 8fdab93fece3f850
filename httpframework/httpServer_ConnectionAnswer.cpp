// httpServer_Connection: the two states that answer a request read in full: requestCompleteState
// picks the path's action and builds the answer (text, not found, the head of a file) or hands
// the request to the application (queue, predicate, callback); sendResponseState sends the
// answer, then a file's bytes straight from the file, and decides whether the connection stays
// open; drainInputState reads what a refused peer still sends before the close, so that the
// close does not reset the connection and take the refusal with it. Runs on the server runner's
// thread.
#include "httpframework/httpServer_Connection.h"

#include "foundation/fileUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"
#include "httpframework/httpServer_SocketListener.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char const* const signatureComplete =
    "trigger httpServer_Connection::requestCompleteState(const httpServer_Connection::message_t&)";
char const* const signatureSend =
    "trigger httpServer_Connection::sendResponseState(const httpServer_Connection::message_t&)";
char const* const signatureDrain =
    "trigger httpServer_Connection::drainInputState(const httpServer_Connection::message_t&)";
char const* const answerTimeout = "Timeout waiting for the application's answer";

// A refused peer gets this long, and this many bytes, to see the refusal and stop sending.
constexpr unsigned long drainMs = 2000;
constexpr std::uint64_t maxDrainBytes = 1024 * 1024;

// One sendfile call moves at most this much, so a large file leaves room for other connections.
constexpr std::uint64_t maxFileSendBytes = 1024 * 1024;

// The head that an answer to HTTP/1.0 kept open carries in addition: without it the peer takes
// the answer for the last one and waits for the close.
std::string const keepAliveHeader = "Connection: keep-alive\r\n";
// The head that an answer after which the connection closes carries, unless the request was
// HTTP/1.0 and did not ask for the close itself (for it, the close is the rule).
std::string const closeHeader = "Connection: close\r\n";

// The head of a 200 answer with the file's size, the file left open for sendResponseState; the
// not-found answer when the file is missing, empty or unreadable.
std::string openFileAnswer(httpServer_Actions::action const& a, FILE*& file, std::uint64_t& size) {
    try {
        uniString::utf8 const name(a.content);
        // A missing file has the size 0 too.
        size = fileUtil::fileSize(name);
        if (size == 0)
            return httpServer_notFoundAnswer();
        file = fileUtil::fopen(name, "rb");
        struct stat info;
        // A directory opens too, but has no bytes to send.
        if (file && (::fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
            std::fclose(file);
            file = nullptr;
        }
        if (!file)
            return httpServer_notFoundAnswer();
        return httpServer_okHead(a.contentType, size);
    } catch (...) {
        if (file)
            std::fclose(file);
        file = nullptr;
        return httpServer_notFoundAnswer();
    }
}

} // namespace

void httpServer_Connection::closeFile() noexcept {
    if (file)
        std::fclose(file);
    file = nullptr;
    fileLeft = 0;
}

trigger httpServer_Connection::requestCompleteState(message_t const& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == message_t::enterState) {
        entry->response.clear();
        entry->bytesSent = 0;
        handedOver = httpClient_nowMilliseconds();
        return t;
    }
    return guarded(m, t, signatureComplete, failureStyle::prefixed,
                   &httpServer_Connection::answerWork);
}

void httpServer_Connection::answerWork(trigger& t) {
    action = listener.actions.findAction(entry->path);
    if (action.kind == httpServer_Actions::action::noAction)
        action = listener.actions.getDefaultAction();
    // Once the entry is queued an application thread reads it: it is no longer written.
    if (!entry->postedToQueue)
        entry->userData = action.userData;
    switch (action.kind) {
    case httpServer_Actions::action::noAction:
        entry->response = httpServer_notFoundAnswer();
        break;
    case httpServer_Actions::action::textAction:
        entry->response = httpServer_okAnswer(action.contentType, action.content);
        break;
    case httpServer_Actions::action::fileAction:
        closeFile();
        entry->response = openFileAnswer(action, file, fileLeft);
        fileOffset = 0;
        if (!file)
            fileLeft = 0;
        break;
    case httpServer_Actions::action::queueAction: {
        t.runAgain = false;
        if (!entry->postedToQueue) {
            entry->openResponseSignal();
            entry->postedToQueue = true;
            t.readSockets.push_back(entry->responseSignal);
            listener.postRequest(entry);
            deadline(t, handedOver, limits.answerTimeoutMs, answerTimeout);
            return;
        }
        int const ready = WaitForSingleObject(&entry->responseReadyEvent, 0);
        if (ready < 0)
            throwEx<std::runtime_error>("Event object abandonded");
        if (ready == 0) {
            deadline(t, handedOver, limits.answerTimeoutMs, answerTimeout);
            t.readSockets.push_back(entry->responseSignal);
            return;
        }
        entry->clearResponseSignal();
        t.runAgain = true;
        break;
    }
    case httpServer_Actions::action::predicateAction:
        if (!action.predicate(entry)) {
            deadline(t, handedOver, limits.answerTimeoutMs, answerTimeout);
            return; // asked again at the next slice, which follows at once
        }
        break;
    case httpServer_Actions::action::callbackAction:
        action.callback(entry, socket);
        // The socket belongs to the callback now: neither sent on nor closed here.
        socket = socketOps::invalidSocket;
        moveTo(&httpServer_Connection::closedState);
        return;
    }
    moveTo(&httpServer_Connection::sendResponseState);
}

trigger httpServer_Connection::sendResponseState(message_t const& m) {
    trigger t;
    t.writeSockets.push_back(socket);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        entry->bytesSent = 0;
        lastActivity = httpClient_nowMilliseconds();
        std::string& response = entry->response;
        std::size_t const headEnd = response.find("\r\n\r\n");
        // The answer to HEAD is the head alone.
        if (entry->method == "HEAD") {
            if (headEnd != std::string::npos)
                response.erase(headEnd + 4);
            closeFile();
        }
        std::string const& connection = entry->getHeader("connection");
        keepAfterAnswer =
            !closeAfterAnswer && httpFrameworkText::keepsConnection(entry->httpVersion, connection);
        bool const http10 = entry->httpVersion == "HTTP/1.0";
        if (keepAfterAnswer && !http10) {
            // An HTTP/1.0 status line (the not-found answer) would tell an HTTP/1.1 peer that
            // the connection ends after it.
            if (response.compare(0, 9, "HTTP/1.0 ") == 0)
                response.replace(0, 8, "HTTP/1.1");
            return t; // the usual case: the answer goes as it is
        }
        // An HTTP/1.0 peer takes an answer without keep-alive for the last one; an HTTP/1.1
        // peer (or one that asked for the close) takes one without close for a kept one.
        bool const sayKeep = keepAfterAnswer;
        bool const sayClose =
            !keepAfterAnswer && (!http10 || httpFrameworkText::hasToken(connection, "close"));
        std::size_t const statusEnd = response.find("\r\n");
        if ((!sayKeep && !sayClose) || headEnd == std::string::npos || statusEnd >= headEnd ||
            httpFrameworkText::headHasHeader(response, headEnd, "connection"))
            return t;
        response.insert(statusEnd + 2, sayKeep ? keepAliveHeader : closeHeader);
        return t;
    }
    return guarded(m, t, signatureSend, failureStyle::prefixed, &httpServer_Connection::sendWork);
}

void httpServer_Connection::sendWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout sending the response");
    std::string const& response = entry->response;
    unsigned long const remaining = response.size() - entry->bytesSent;
    if (remaining != 0) {
        // The head of a file answer waits for the file's first bytes: one segment, not two.
        ssize_t const sent = ::send(socket, response.data() + entry->bytesSent, remaining,
                                    MSG_NOSIGNAL | (file ? MSG_MORE : 0));
        if (sent < 0) {
            int const code = socketOps::errCode();
            if (httpFrameworkSteps::isTryAgain(code))
                return;
            throwEx<std::runtime_error>(socketOps::errMsg(code));
        }
        if (static_cast<unsigned long>(sent) > remaining)
            throwEx<std::runtime_error>("Impossible socket send() error");
        entry->bytesSent += static_cast<unsigned long>(sent);
        lastActivity = httpClient_nowMilliseconds();
        if (entry->bytesSent < response.size())
            return;
    }
    if (file && !sendFile())
        return;
    t.runAgain = true;
    if (closeAfterAnswer)
        moveTo(&httpServer_Connection::drainInputState);
    else
        moveTo(keepAfterAnswer ? &httpServer_Connection::readRequestLineState
                               : &httpServer_Connection::closedState);
}

trigger httpServer_Connection::drainInputState(message_t const& m) {
    trigger t = httpFrameworkSteps::socketTrigger(socket);
    if (m.code == message_t::enterState) {
        t.runAgain = true;
        // The peer reads the refusal to its end and then sees this side's end.
        ::shutdown(socket, SHUT_WR);
        drainStart = httpClient_nowMilliseconds();
        drained = 0;
        return t;
    }
    return guarded(m, t, signatureDrain, failureStyle::prefixed, &httpServer_Connection::drainWork);
}

void httpServer_Connection::drainWork(trigger& t) {
    deadline(t, drainStart, drainMs, "Timeout waiting for a refused peer to close");
    char buffer[16384];
    ssize_t const got = ::recv(socket, buffer, sizeof(buffer), 0);
    if (got < 0 && httpFrameworkSteps::isTryAgain(socketOps::errCode()))
        return;
    drained += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    if (got > 0 && drained < maxDrainBytes) {
        t.runAgain = true;
        return;
    }
    t = httpFrameworkSteps::runAgainTrigger();
    moveTo(&httpServer_Connection::closedState);
}

bool httpServer_Connection::sendFile() {
    off_t offset = static_cast<off_t>(fileOffset);
    ssize_t const sent = ::sendfile(socket, fileno(file), &offset,
                                    static_cast<std::size_t>(std::min(fileLeft, maxFileSendBytes)));
    if (sent < 0) {
        int const code = socketOps::errCode();
        if (httpFrameworkSteps::isTryAgain(code))
            return false;
        throwEx<std::runtime_error>(socketOps::errMsg(code));
    }
    // The file ended before the size its head announced: the peer must not take a short body
    // for a whole one, so the connection ends with it.
    if (sent == 0)
        throwEx<std::runtime_error>("Could not send the whole file: it ended early");
    fileOffset += static_cast<std::uint64_t>(sent);
    fileLeft -= static_cast<std::uint64_t>(sent);
    lastActivity = httpClient_nowMilliseconds();
    if (fileLeft != 0)
        return false;
    closeFile();
    return true;
}
