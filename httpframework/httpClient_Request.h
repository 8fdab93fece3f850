// httpClient_Request: one HTTP request of the framework's client (URL, method, headers, body,
// attempts allowed, time limit, largest response body taken), with a result queue of its own
// through which the blocking calls receive their results. The application sets the public
// fields between construction and queueing and must not change them while the request is
// queued; the connection's runner thread reads them and posts results, the waiting thread
// takes them.
#pragma once

#include "foundation/threading.h"
#include "foundation/urlUtils.h"
#include "httpframework/httpClient_RequestResponseEntry.h"
#include "httpframework/refPtr.h"

#include <cstdint>
#include <map>
#include <queue>
#include <string>

class httpClient_Connection;
class httpClient_Runner;

class httpClient_Request : public refCountBaseMT {
public:
    typedef std::map<std::string, std::string> headerMap_t;

    // Each sets maxErrors 1, timeout 30000 ms, "Accept: */*" and "Host" (the host, never with
    // the port).
    httpClient_Request(std::string const& host, std::string const& path);
    httpClient_Request(std::string const& host, int port, std::string const& path);
    httpClient_Request(std::string const& host, int port, std::string const& method,
                       std::string const& path);
    httpClient_Request(urlUtils::urlBuilder const& url, std::string const& method);

    std::string getHost() const;
    // The URL's port text read as atoi reads it (0 when it is not a number).
    int getPort() const;
    int getMaxErrors() const { return maxErrors; }
    unsigned long getTimeout() const { return timeout; }

    // The result queue: posted on the runner thread, taken on the waiting thread.
    void postResult(refPtr<httpClient_RequestResponseEntry> const& entry);
    bool resultQueueEmpty() const;
    // The oldest entry, or an empty refPtr.
    refPtr<httpClient_RequestResponseEntry> popResult();

    // Blocking calls: queue this request with the built-in callbacks and wait for its response
    // or its final error (thrown as std::runtime_error with the failure text). The target is a
    // connection, a fresh connection on a runner (removed afterwards), or, without a target, a
    // private runner made for the one call.
    void syncRequest(refPtr<httpClient_RequestResponseEntry>& entry, httpClient_Connection* c);
    void syncRequest(std::string& httpVersion, int& statusCode, headerMap_t& headers,
                     std::string& body, httpClient_Connection* c);
    void syncRequest(int& statusCode, std::string& body, httpClient_Connection* c);
    void syncRequest(std::string& body, httpClient_Connection* c);
    void syncRequest(refPtr<httpClient_RequestResponseEntry>& entry, httpClient_Runner* r);
    void syncRequest(std::string& httpVersion, int& statusCode, headerMap_t& headers,
                     std::string& body, httpClient_Runner* r);
    void syncRequest(int& statusCode, std::string& body, httpClient_Runner* r);
    void syncRequest(std::string& body, httpClient_Runner* r);
    void syncRequest(refPtr<httpClient_RequestResponseEntry>& entry);
    void syncRequest(std::string& httpVersion, int& statusCode, headerMap_t& headers,
                     std::string& body);
    void syncRequest(int& statusCode, std::string& body);
    void syncRequest(std::string& body);

    // The request proper.
    urlUtils::urlBuilder url;
    std::string method;
    int maxErrors = 1;
    // Milliseconds for connecting, and for sending the request and reading the whole response;
    // 0 means no limit.
    unsigned long timeout = 30000;
    headerMap_t headers;
    std::string body;
    // The largest response body (and chunk) accepted; a larger one fails the attempt.
    std::uint64_t maxBodyBytes;

private:
    void setStandardHeaders();

    mutable ZELT_namespace::mutex resultLock;
    std::queue<refPtr<httpClient_RequestResponseEntry>> results;
    event resultEvent{false};
};

// The request text: request line, the header map in its order (without any Content-Length or
// Transfer-Encoding of the application's), one computed Content-Length, the empty line and the
// body.
std::string buildRequestText(httpClient_Request const& request);

// GET of an "http://host[:port]/path[?query]" URL through a private runner: the status code,
// whatever it is, and the body. Throws std::runtime_error "Not an http url", "Address is blank"
// or the request's failure text.
void httpClient_getURL(std::string const& url, int& statusCode, std::string& body);
