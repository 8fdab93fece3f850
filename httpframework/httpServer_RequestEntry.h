// httpServer_RequestEntry: one request received by the framework's server, carrying the parsed
// request to the application and the response back to the connection. The connection fills the
// request fields on the runner thread before anyone else sees the entry; after handing it over
// (queue or predicate action) it only tests responseReadyEvent and reads the response signal.
// The application writes the whole response first, then signals it (respond does both in order).
#pragma once

#include "foundation/threading.h"
#include "foundation/urlUtils.h"
#include "httpframework/refCountBaseMT.h"

#include <cstdint>
#include <map>
#include <string>

class httpServer_RequestEntry : public refCountBaseMT {
public:
    httpServer_RequestEntry() = default;
    ~httpServer_RequestEntry() override;

    // Makes the response signal, a descriptor that becomes readable when the response is ready,
    // before the entry is queued (an entry never queued needs none); throws std::runtime_error
    // "httpServer_RequestEntry error creating response pipe" when it cannot.
    void openResponseSignal();
    // Takes the signal's count back, so the descriptor is quiet again.
    void clearResponseSignal();

    // Replaces the response with a complete 200 answer of the data, then signals it ready.
    void respond(unsigned char const* data, unsigned long length, std::string const& contentType);
    // Sets responseReadyEvent, then makes the response signal readable (waking the runner).
    void signalResponseReady();

    bool hasHeader(std::string const& name) const;
    // The value of a header by its lower-case name; an empty text when absent.
    std::string const& getHeader(std::string const& name) const;

    event responseReadyEvent{false};
    // An eventfd; -1 until openResponseSignal.
    int responseSignal = -1;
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
// The same head alone, for a body of that many bytes sent after it.
std::string httpServer_okHead(std::string const& contentType, std::uint64_t length);
// The answer of a request the server refuses before closing: "HTTP/1.1 " and the status (such
// as "400 Bad Request"), "Content-Length: 0", "Connection: close" and the empty line.
std::string httpServer_closingAnswer(std::string const& status);
// The not-found status line, "Content-Type: text/html", the length and the not-found page.
std::string httpServer_notFoundAnswer();
