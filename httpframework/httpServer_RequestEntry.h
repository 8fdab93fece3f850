// httpServer_RequestEntry: one request received by the framework's server, carrying the parsed
// request to the application and the response back to the connection. The connection fills the
// request fields on the runner thread before anyone else sees the entry; after handing it over
// (queue or predicate action) it only tests responseReadyEvent and reads the response pipe. The
// application writes the whole response first, then signals it (respond does both in order).
#pragma once

#include "foundation/threading.h"
#include "foundation/urlUtils.h"
#include "httpframework/refCountBaseMT.h"

#include <cstdint>
#include <map>
#include <string>

class httpServer_RequestEntry : public refCountBaseMT {
public:
    // Makes the response pipe; throws std::runtime_error
    // "httpServer_RequestEntry error creating response pipe" when it cannot.
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;

    // Replaces the response with a complete 200 answer of the data, then signals it ready.
    void respond(unsigned char const* data, unsigned long length, std::string const& contentType);
    // Sets responseReadyEvent, then writes one byte into the response pipe (waking the runner).
    void signalResponseReady();

    bool hasHeader(std::string const& name) const;
    // The value of a header by its lower-case name; an empty text when absent.
    std::string const& getHeader(std::string const& name) const;

    event responseReadyEvent{false};
    int responsePipe[2] = {-1, -1}; // read end, write end
    // The whole response as it goes on the wire (status line, headers, empty line, body).
    std::string response;
    unsigned long bytesSent = 0;
    void* userData = nullptr;
    bool postedToQueue = false;

    // The request, filled by the connection; read-only for the application.
    std::string requestURI;
    std::string method;
    std::string httpVersion;
    std::string path;
    urlUtils::urlQuery query;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    // The content length, or the size of the chunk being read.
    std::uint64_t expectedLength = 0;
    std::string peerAddress;
    int peerPort = 0;
};

// "HTTP/1.1 200 OK", Content-Type, Content-Length, the empty line and the body.
std::string httpServer_okAnswer(std::string const& contentType, std::string const& body);
// The not-found status line, "Content-Type: text/html", the length and the not-found page.
std::string httpServer_notFoundAnswer();
