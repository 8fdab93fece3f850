// webClient: construction, the request queue, the request text, redirect targets, the
// per-host socket cache and the debug texts. queueRequest and queueSize run on any thread
// under queueLock; everything else here runs on the client's network thread. The states of
// the machine are in webClientStates.cpp.
#include "directory/webClient.h"

#include "config/config.h"
#include "directory/webClientText.h"
#include "foundation/logPosting.h"
#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "foundation/urlUtils.h"
#include "service/process/serverIdentity.h"

using uniString::utf8;

// Turns queued requests into HTTP text, applies redirect targets to them and keeps one socket per
// host and port. The state machine calls findSocket before each attempt, which also sets the host
// and port that the connect states and closeCurrent work with; storeSocket enters the socket once
// its connect has completed. toRequest and parseURL are a pair: what a redirect leaves in the path
// or the query variables is what the next toRequest sends. The queue is shared with other threads,
// while the socket cache and the current socket have no lock and must stay on the network thread.
void webClient::response::clear() {
    code = 0;
    reason.clear();
    headers.clear();
    trailers.clear();
    body.clear();
}

webClient::webClient(const utf8& prefix)
    : logPrefix(prefix), state(&webClient::state_Idle), nextState(&webClient::state_Idle) {}

webClient::~webClient() {
    closeAllSockets();
}

void webClient::queueRequest(const request& r) {
    // The push and the signal happen under one lock, as do the clear and the emptiness test in
    // state_Idle, so a request cannot slip in between them without waking the client.
    stackLock guard(queueLock);
    requestQueue.push(r);
    queueSignal.set();
}

std::size_t webClient::queueSize() const {
    stackLock guard(queueLock);
    return requestQueue.size();
}

std::string webClient::queryString(const std::map<utf8, utf8>& vars) {
    std::string text;
    for (const auto& entry : vars) {
        // Variables a=1 and b with an empty value give "a=1&b": the separator is added before
        // every pair but the first, and b gets no equals sign.
        if (!text.empty())
            text += "&";
        text += urlUtils::escapeURI(entry.first);
        if (!entry.second.empty())
            text += "=" + urlUtils::escapeURI(entry.second);
    }
    return text;
}

void webClient::toRequest(const request& r, std::vector<unsigned char>& out) {
    const bool post = r.method == methodPOST;
    utf8 target = r.path;
    std::vector<unsigned char> body;
    // A POST with a body sends it as it is and leaves the query variables out; without one, the
    // variables become a form body. A GET puts them in the target and never sends r.body.
    if (post) {
        if (!r.body.empty()) {
            body = r.body;
        } else {
            std::string query = queryString(r.queryVariables);
            body.assign(query.begin(), query.end());
        }
    } else if (!r.queryVariables.empty()) {
        target += "?" + queryString(r.queryVariables);
    }

    utf8 text = utf8(post ? "POST" : "GET") + " " + target + " HTTP/1.1\r\n";
    text += "Host: " + r.host + "\r\n";
    text += "User-Agent: " + userAgent + " \r\n";
    if (r.keepAlive)
        text += "Connection: Keep-Alive\r\n";
    text += "Accept: */*\r\n";
    if (post && r.body.empty()) {
        text += "Content-Type: application/x-www-form-urlencoded\r\n";
    } else if (!r.contentType.empty()) {
        text += "Content-Type: " + r.contentType + "\r\n";
    }
    // The length is that of the body built above, not of r.body, so a form body is counted
    // correctly and a GET announces 0.
    text += "Content-Length: " + stringUtil::tos(body.size()) + "\r\n\r\n";
    text.append(body.begin(), body.end());

    out.assign(text.begin(), text.end());
    // Only the logged copy is masked; out already holds the full text that goes to the directory.
    if (globalConfig.webClientDebug()) {
        logDebug("toRequest " + webClientText::maskAuthhash(text));
    }
}

utf8 webClient::requestURL(const request& r) {
    return "http://" + r.host + ":" + stringUtil::tos(r.port) + r.path;
}

// The request is changed only after the verdict is ok, so a malformed or refused target leaves it
// as it was for the next attempt. The current host, port and path are passed along as the base for
// resolving the url.
void webClient::parseURL(const utf8& url, request& r, const utf8& prefix) {
    webClientText::redirectTarget target;
    const utf8 allowedHost = globalConfig.ypAddr();
    switch (webClientText::resolveRedirect(url, r.host, r.port, r.path, allowedHost, target)) {
    case webClientText::redirectVerdict::malformed:
        throwEx<std::runtime_error>(prefix + " Parse error in url (" + url + ")");
    case webClientText::redirectVerdict::refused:
        throwEx<std::runtime_error>(prefix + " Could not follow redirect to " + url +
                                    ": only http to " + allowedHost + " is followed");
    case webClientText::redirectVerdict::ok:
        break;
    }
    r.host = target.host;
    r.port = target.port;
    if (r.method == methodGET) {
        // The target names the whole new query: it replaces the variables.
        r.path = target.path;
        urlUtils::urlQuery query;
        query.parseString(target.query.hideAsString());
        r.queryVariables.clear();
        for (const auto& entry : query.entries)
            r.queryVariables[entry.name] = entry.value;
    } else {
        // A POST may build its body from the query variables, so they stay untouched and the
        // target's query travels in the path: path /a with query x=1 becomes "/a?x=1".
        r.path = target.query.empty() ? target.path : target.path + "?" + target.query;
    }
}

utf8 webClient::dumpHeaders(const std::map<utf8, utf8>& headers) {
    utf8 text = "headers=[" + stringUtil::eol();
    for (const auto& entry : headers) {
        text += "    " + entry.first + " : " + entry.second + stringUtil::eol();
    }
    text += "]" + stringUtil::eol();
    return text;
}

utf8 webClient::dumpResponse(const response& r) {
    utf8 text = "code=" + stringUtil::tos(r.code) + " reason=" + r.reason + stringUtil::eol();
    text += dumpHeaders(r.headers);
    text += "body=[" + stringUtil::eol();
    text.append(r.body.begin(), r.body.end());
    text += stringUtil::eol() + "]";
    return text;
}

void webClient::gotResponse(const request&, const response& answer) {
    if (globalConfig.webClientDebug()) {
        logDebug(logPrefix + " " + dumpResponse(answer));
    }
}

// An override runs while state_Start holds queueLock, and it changes the queued request itself, so
// its changes are still there on later attempts.
void webClient::adjustRequest(request&) {}

void webClient::gotFailure(const request&) {}

utf8 webClient::connectionKey(const utf8& host, int port) {
    return host + ":" + stringUtil::tos(port);
}

bool webClient::findSocket(const utf8& host, int port) {
    // Set even when no socket is found, because state_Resolve and state_Connect then read the host
    // and port from here.
    currentHost = host;
    currentPort = port;
    auto found = socketCache.find(connectionKey(host, port));
    // An entry still holding -1 (a connect that never completed) is no connection.
    if (found != socketCache.end() && found->second != -1) {
        currentSocket = found->second;
        return true;
    }
    currentSocket = -1;
    socketCache[connectionKey(host, port)] = -1;
    return false;
}

void webClient::storeSocket(const utf8& host, int port, socketOps::tSOCKET s) {
    socketCache[connectionKey(host, port)] = s;
}

void webClient::forgetSocket(const utf8& host, int port) {
    auto found = socketCache.find(connectionKey(host, port));
    if (found == socketCache.end())
        return;
    socketOps::closeTCPSocket(found->second);
    socketCache.erase(found);
}

void webClient::closeCurrent() {
    if (currentSocket == -1)
        return;
    auto found = socketCache.find(connectionKey(currentHost, currentPort));
    if (found != socketCache.end()) {
        // During a connect the entry still holds -1 while currentSocket is the new socket, so the
        // two can differ. When they are equal, the socket is closed once, below.
        if (found->second != currentSocket)
            socketOps::closeTCPSocket(found->second);
        socketCache.erase(found);
    }
    socketOps::closeTCPSocket(currentSocket);
    currentSocket = -1;
}

void webClient::closeAllSockets() {
    for (auto& entry : socketCache) {
        logInfo(logPrefix + " cleaning up socket at " + entry.first);
        // Forgetting the current socket here keeps the close after the loop from closing the same
        // descriptor a second time.
        if (entry.second == currentSocket)
            currentSocket = -1;
        socketOps::closeTCPSocket(entry.second);
    }
    socketCache.clear();
    // A socket whose connect never completed is not in the cache.
    socketOps::closeTCPSocket(currentSocket);
}
