// httpServer_RequestEntry: the response signal, the answer texts and the hand-back of a response.
// respond and signalResponseReady run on application threads (or inside a predicate on the
// runner thread); the rest on the runner thread.
#include "httpframework/httpServer_RequestEntry.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/httpServer_Actions.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

httpServer_RequestEntry::~httpServer_RequestEntry() {
    if (responseSignal != -1)
        ::close(responseSignal);
}

void httpServer_RequestEntry::openResponseSignal() {
    if (responseSignal != -1)
        return;
    responseSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (responseSignal == -1)
        throwEx<std::runtime_error>("httpServer_RequestEntry error creating response pipe");
}

void httpServer_RequestEntry::clearResponseSignal() {
    std::uint64_t count = 0;
    ssize_t const got = ::read(responseSignal, &count, sizeof(count));
    (void)got;
}

void httpServer_RequestEntry::respond(unsigned char const* data, unsigned long length,
                                      std::string const& contentType) {
    response = httpServer_okAnswer(
        contentType, std::string(reinterpret_cast<char const*>(data), data ? length : 0));
    signalResponseReady();
}

void httpServer_RequestEntry::signalResponseReady() {
    responseReadyEvent.set();
    if (responseSignal == -1)
        return; // answered inside a predicate: the runner is not waiting
    std::uint64_t const one = 1;
    // Adding to the count never blocks; a failure only delays the runner's wake-up.
    ssize_t const written = ::write(responseSignal, &one, sizeof(one));
    (void)written;
}

bool httpServer_RequestEntry::hasHeader(std::string const& name) const {
    return headers.count(name) != 0;
}

std::string const& httpServer_RequestEntry::getHeader(std::string const& name) const {
    static std::string const none;
    auto const it = headers.find(name);
    return it == headers.end() ? none : it->second;
}

std::string httpServer_okAnswer(std::string const& contentType, std::string const& body) {
    return httpServer_okHead(contentType, body.size()) + body;
}

std::string httpServer_okHead(std::string const& contentType, std::uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + stringUtil::tos<std::uint64_t>(length) + "\r\n\r\n";
}

std::string httpServer_closingAnswer(std::string const& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string httpServer_notFoundAnswer() {
    return notFoundStatusLine + "Content-Type: text/html\r\nContent-Length: " +
           stringUtil::tos<unsigned long>(notFoundPage.size()) + "\r\n\r\n" + notFoundPage;
}
