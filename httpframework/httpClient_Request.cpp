// httpClient_Request: construction, the result queue, the built-in callbacks that fill it, and
// the request text. The result queue is used by the runner thread (posting, inside the built-in
// callbacks) and the waiting thread (taking) under resultLock.
#include "httpframework/httpClient_Request.h"

#include "foundation/stringUtil.h"
#include "foundation/uniString.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpFrameworkText.h"

#include <cstdlib>

httpClient_Request::httpClient_Request(std::string const& host, std::string const& path)
    : url(uniString::utf8(host), "80", uniString::utf8(path)), method("GET"),
      maxBodyBytes(httpFrameworkText::defaultMaxBodyBytes) {
    setStandardHeaders();
}

httpClient_Request::httpClient_Request(std::string const& host, int port, std::string const& path)
    : url(uniString::utf8(host), stringUtil::tos(port), uniString::utf8(path)), method("GET"),
      maxBodyBytes(httpFrameworkText::defaultMaxBodyBytes) {
    setStandardHeaders();
}

httpClient_Request::httpClient_Request(std::string const& host, int port,
                                       std::string const& method_, std::string const& path)
    : url(uniString::utf8(host), stringUtil::tos(port), uniString::utf8(path)), method(method_),
      maxBodyBytes(httpFrameworkText::defaultMaxBodyBytes) {
    setStandardHeaders();
}

httpClient_Request::httpClient_Request(urlUtils::urlBuilder const& url_, std::string const& method_)
    : url(url_), method(method_), maxBodyBytes(httpFrameworkText::defaultMaxBodyBytes) {
    setStandardHeaders();
}

void httpClient_Request::setStandardHeaders() {
    headers["Accept"] = "*/*";
    // A server behind another port than the default one knows which site is asked for only
    // with the port.
    int const port = getPort();
    headers["Host"] = port == 80 ? getHost() : getHost() + ":" + stringUtil::tos(port);
}

std::string httpClient_Request::getHost() const {
    return url.getHost().hideAsString();
}

int httpClient_Request::getPort() const {
    return std::atoi(url.getPort().c_str());
}

void httpClient_Request::postResult(refPtr<httpClient_RequestResponseEntry> const& entry) {
    stackLock guard(resultLock);
    results.push(entry);
    resultEvent.set();
}

bool httpClient_Request::resultQueueEmpty() const {
    stackLock guard(resultLock);
    return results.empty();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResult() {
    stackLock guard(resultLock);
    if (results.empty())
        return refPtr<httpClient_RequestResponseEntry>();
    refPtr<httpClient_RequestResponseEntry> oldest = results.front();
    results.pop();
    return oldest;
}

// ---------------------------------------------------------------------------------------------
// The built-in callbacks: post every outcome into the request's own result queue.
// ---------------------------------------------------------------------------------------------

namespace {

void postText(void* state, int type, std::string const& text) noexcept {
    try {
        auto* rs = static_cast<httpClient_Connection::httpClient_RequestState*>(state);
        refPtr<httpClient_RequestResponseEntry> entry(new httpClient_RequestResponseEntry);
        entry->type = type;
        entry->reason = text;
        rs->request->postResult(entry);
    } catch (...) {
        // Out of memory: the result is lost; a callback must not throw.
    }
}

} // namespace

void httpClient_syncResponseCallback(refPtr<httpClient_Request>,
                                     refPtr<httpClient_RequestResponseEntry>, void* state) {
    auto* rs = static_cast<httpClient_Connection::httpClient_RequestState*>(state);
    try {
        rs->response->type = httpClient_RequestResponseEntry::responseEntry;
        rs->request->postResult(rs->response);
    } catch (...) {
        // As above: nothing may leave a callback.
    }
}

void httpClient_syncStatusCallback(refPtr<httpClient_Request>, std::string const& text,
                                   void* state) {
    postText(state, httpClient_RequestResponseEntry::statusEntry, text);
}

void httpClient_syncErrorCallback(refPtr<httpClient_Request>, std::string const& text,
                                  void* state) {
    postText(state, httpClient_RequestResponseEntry::errorEntry, text);
}

bool httpClient_alwaysContinue(refPtr<httpClient_Request>, void*) {
    return true;
}

namespace {

// The framing headers are the connection's: one it computes replaces the application's.
bool isFramingHeader(std::string const& name) {
    std::string const lower = stringUtil::toLower(name);
    return lower == "content-length" || lower == "transfer-encoding";
}

// Methods whose requests carry no content by their definition: an empty body goes without a
// length.
bool takesNoContent(std::string const& method) {
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
           method == "TRACE";
}

// The path (with any query it carries) as given, then the builder's own query, if any; an empty
// path is the root.
std::string targetOf(urlUtils::urlBuilder const& url) {
    std::string target = httpFrameworkText::requestTarget(url.getPath().hideAsString());
    if (target.empty() || target[0] == '?')
        target.insert(0, "/");
    std::string const built = url.pathAndQuery();
    std::size_t const query = built.find('?');
    if (query != std::string::npos)
        target += (target.find('?') == std::string::npos ? "?" : "&") + built.substr(query + 1);
    return target;
}

} // namespace

std::string buildRequestText(httpClient_Request const& request) {
    std::string text = request.method + " " + targetOf(request.url) + " HTTP/1.1\r\n";
    for (auto const& header : request.headers) {
        if (!isFramingHeader(header.first))
            text += header.first + ": " + header.second + "\r\n";
    }
    if (!request.body.empty() || !takesNoContent(request.method))
        text += "Content-Length: " + stringUtil::tos(request.body.size()) + "\r\n";
    text += "\r\n";
    text += request.body;
    return text;
}
