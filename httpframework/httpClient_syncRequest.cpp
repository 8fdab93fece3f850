// The blocking calls of httpClient_Request (on a connection, on a fresh connection of a runner,
// on a private runner) and httpClient_getURL. They run on the calling application thread and
// wait on the request's own result queue, which the runner thread fills.
#include "httpframework/httpClient_Request.h"

#include "foundation/throwEx.h"
#include "httpframework/httpClient_Connection.h"
#include "httpframework/httpClient_Runner.h"

#include <cstdlib>

// The request must be held through a refPtr by the caller (as every request is).
void httpClient_Request::syncRequest(refPtr<httpClient_RequestResponseEntry>& entry,
                                     httpClient_Connection* c) {
    // The runner thread works on this request from here on, so its fields must stay unchanged
    // until the call ends. Never call this from a callback on that connection's runner: the wait
    // below would block the very thread that has to post the result.
    c->queueRequest(refPtr<httpClient_Request>(this));
    for (;;) {
        // The wait has no limit of its own. It ends for good only when a response or error entry
        // arrives, so every way a request can finish has to post one of the two.
        resultEvent.wait();
        // Auto-reset: several posts leave one signal, so take everything there is.
        for (refPtr<httpClient_RequestResponseEntry> e = popResult(); e; e = popResult()) {
            // Assigned before the type is looked at, so the caller's entry also holds the error
            // entry when the call throws. Status entries pass through here too and are replaced by
            // the next one taken.
            entry = e;
            if (e->type == httpClient_RequestResponseEntry::errorEntry)
                throwEx<std::runtime_error>(e->reason);
            if (e->type == httpClient_RequestResponseEntry::responseEntry)
                return;
        }
    }
}

// Makes a connection for this one call and takes it off the runner whether the call returns or
// throws. The local refPtr keeps the connection alive until it has been removed.
void httpClient_Request::syncRequest(refPtr<httpClient_RequestResponseEntry>& entry,
                                     httpClient_Runner* r) {
    httpClient_Connection::connectionDescriptor const d(getHost(), getPort());
    refPtr<httpClient_Runner::connection_t> connection = r->createConnection(d);
    try {
        syncRequest(entry, static_cast<httpClient_Connection*>(connection.get()));
    } catch (...) {
        r->removeConnection(connection);
        throw;
    }
    r->removeConnection(connection);
}

void httpClient_Request::syncRequest(refPtr<httpClient_RequestResponseEntry>& entry) {
    // The runner's destructor stops and joins its thread, so this call starts and ends a whole
    // thread. It returns, or passes on the exception, only after that thread is gone.
    httpClient_Runner runner;
    syncRequest(entry, &runner);
}

namespace {

// The response entry of a blocking call on the target (none: a private runner).
template <typename... Target>
refPtr<httpClient_RequestResponseEntry> fetch(httpClient_Request& request, Target... target) {
    // Never empty on return: syncRequest either stores a response entry or throws. The callers
    // below therefore use the result without a check.
    refPtr<httpClient_RequestResponseEntry> e;
    request.syncRequest(e, target...);
    return e;
}

void copyOut(refPtr<httpClient_RequestResponseEntry> const& e, std::string& httpVersion,
             int& statusCode, httpClient_Request::headerMap_t& headers, std::string& body) {
    httpVersion = e->httpVersion;
    statusCode = e->statusCode;
    headers = e->headers;
    body = e->body;
}

} // namespace

void httpClient_Request::syncRequest(std::string& httpVersion, int& statusCode,
                                     headerMap_t& headers, std::string& body,
                                     httpClient_Connection* c) {
    // The fetch finishes before any output is written, so a failed request throws and leaves the
    // caller's variables as they were. The same holds for the other overloads that copy fields
    // out.
    copyOut(fetch(*this, c), httpVersion, statusCode, headers, body);
}

void httpClient_Request::syncRequest(int& statusCode, std::string& body, httpClient_Connection* c) {
    refPtr<httpClient_RequestResponseEntry> const e = fetch(*this, c);
    statusCode = e->statusCode;
    body = e->body;
}

void httpClient_Request::syncRequest(std::string& body, httpClient_Connection* c) {
    body = fetch(*this, c)->body;
}

void httpClient_Request::syncRequest(std::string& httpVersion, int& statusCode,
                                     headerMap_t& headers, std::string& body,
                                     httpClient_Runner* r) {
    copyOut(fetch(*this, r), httpVersion, statusCode, headers, body);
}

void httpClient_Request::syncRequest(int& statusCode, std::string& body, httpClient_Runner* r) {
    refPtr<httpClient_RequestResponseEntry> const e = fetch(*this, r);
    statusCode = e->statusCode;
    body = e->body;
}

void httpClient_Request::syncRequest(std::string& body, httpClient_Runner* r) {
    body = fetch(*this, r)->body;
}

void httpClient_Request::syncRequest(std::string& httpVersion, int& statusCode,
                                     headerMap_t& headers, std::string& body) {
    copyOut(fetch(*this), httpVersion, statusCode, headers, body);
}

void httpClient_Request::syncRequest(int& statusCode, std::string& body) {
    refPtr<httpClient_RequestResponseEntry> const e = fetch(*this);
    statusCode = e->statusCode;
    body = e->body;
}

void httpClient_Request::syncRequest(std::string& body) {
    body = fetch(*this)->body;
}

void httpClient_getURL(std::string const& url, int& statusCode, std::string& body) {
    std::string const scheme = "http://";
    // The comparison is case-sensitive. A URL shorter than the scheme simply compares unequal and
    // is refused.
    if (url.compare(0, scheme.size(), scheme) != 0)
        throwEx<std::runtime_error>("Not an http url");
    std::string rest = url.substr(scheme.size());
    if (rest.find('/') == std::string::npos)
        rest += "/";
    std::size_t const slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    std::string const path = rest.substr(slash);
    int port = 80;
    std::size_t const colon = host.find(':');
    if (colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.erase(colon);
    }
    if (host.empty())
        throwEx<std::runtime_error>("Address is blank");
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, "GET", path));
    request->syncRequest(statusCode, body);
}
