// httpServer_Connection: the two states that answer a request read in full: requestCompleteState
// picks the path's action and builds the answer (text, file, not found) or hands the request to
// the application (queue, predicate, callback); sendResponseState sends the answer and decides
// whether the connection stays open. Runs on the server runner's thread.
#include "httpframework/httpServer_Connection.h"

#include "foundation/fileUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpFrameworkSteps.h"
#include "httpframework/httpFrameworkText.h"
#include "httpframework/httpServer_SocketListener.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

char const* const signatureComplete =
    "trigger httpServer_Connection::requestCompleteState(const httpServer_Connection::message_t&)";
char const* const signatureSend =
    "trigger httpServer_Connection::sendResponseState(const httpServer_Connection::message_t&)";
char const* const answerTimeout = "Timeout waiting for the application's answer";

// The file's bytes as a 200 answer; the not-found answer when the file is missing, empty,
// unreadable, or yields fewer bytes than its size.
std::string fileAnswer(httpServer_Actions::action const& a) {
    try {
        uniString::utf8 const name(a.content);
        if (!fileUtil::fileExists(name))
            return httpServer_notFoundAnswer();
        std::uint32_t const size = fileUtil::fileSize(name);
        if (size == 0)
            return httpServer_notFoundAnswer();
        FILE* f = fileUtil::fopen(name, "rb");
        if (!f)
            return httpServer_notFoundAnswer();
        std::string bytes(size, '\0');
        std::size_t const got = std::fread(&bytes[0], 1, size, f);
        std::fclose(f);
        if (got != size)
            return httpServer_notFoundAnswer();
        return httpServer_okAnswer(a.contentType, bytes);
    } catch (...) {
        return httpServer_notFoundAnswer();
    }
}

} // namespace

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
        entry->response = fileAnswer(action);
        break;
    case httpServer_Actions::action::queueAction: {
        t.runAgain = false;
        int const pipeEnd = entry->responsePipe[0];
        if (!entry->postedToQueue) {
            entry->postedToQueue = true;
            t.readSockets.push_back(pipeEnd);
            listener.postRequest(entry);
            deadline(t, handedOver, limits.answerTimeoutMs, answerTimeout);
            return;
        }
        int const ready = WaitForSingleObject(&entry->responseReadyEvent, 0);
        if (ready < 0)
            throwEx<std::runtime_error>("Event object abandonded");
        if (ready == 0) {
            deadline(t, handedOver, limits.answerTimeoutMs, answerTimeout);
            t.readSockets.push_back(pipeEnd);
            return;
        }
        unsigned char wake = 0;
        ssize_t const got = ::read(pipeEnd, &wake, 1);
        (void)got;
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
        // The answer to HEAD is the head alone.
        std::size_t const headEnd = entry->response.find("\r\n\r\n");
        if (entry->method == "HEAD" && headEnd != std::string::npos)
            entry->response.erase(headEnd + 4);
        return t;
    }
    return guarded(m, t, signatureSend, failureStyle::prefixed, &httpServer_Connection::sendWork);
}

void httpServer_Connection::sendWork(trigger& t) {
    deadline(t, lastActivity, limits.idleTimeoutMs, "Timeout sending the response");
    std::string const& response = entry->response;
    unsigned long const remaining = response.size() - entry->bytesSent;
    if (remaining != 0) {
        ssize_t const sent =
            ::send(socket, response.data() + entry->bytesSent, remaining, MSG_NOSIGNAL);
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
    bool const keep =
        httpFrameworkText::keepsConnection(entry->httpVersion, entry->getHeader("connection"));
    t.runAgain = true;
    moveTo(keep ? &httpServer_Connection::readRequestLineState
                : &httpServer_Connection::closedState);
}
