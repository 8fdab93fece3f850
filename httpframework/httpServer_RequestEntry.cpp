// httpServer_RequestEntry: the response pipe, the answer texts and the hand-back of a response.
// respond and signalResponseReady run on application threads (or inside a predicate on the
// runner thread); the rest on the runner thread.
#include "httpframework/httpServer_RequestEntry.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"
#include "httpframework/httpServer_Actions.h"

#include <fcntl.h>
#include <unistd.h>

httpServer_RequestEntry::httpServer_RequestEntry() {
    if (::pipe2(responsePipe, O_CLOEXEC) != 0) {
        responsePipe[0] = responsePipe[1] = -1;
        throwEx<std::runtime_error>("httpServer_RequestEntry error creating response pipe");
    }
}

httpServer_RequestEntry::~httpServer_RequestEntry() {
    for (int fd : responsePipe) {
        if (fd != -1)
            ::close(fd);
    }
}

void httpServer_RequestEntry::respond(unsigned char const* data, unsigned long length,
                                      std::string const& contentType) {
    response = httpServer_okAnswer(
        contentType, std::string(reinterpret_cast<char const*>(data), data ? length : 0));
    signalResponseReady();
}

void httpServer_RequestEntry::signalResponseReady() {
    responseReadyEvent.set();
    unsigned char const wake = 0x13;
    // One byte into an empty pipe never blocks; a failure only delays the runner's wake-up.
    ssize_t const written = ::write(responsePipe[1], &wake, 1);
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
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + stringUtil::tos<unsigned long>(body.size()) + "\r\n\r\n" + body;
}

std::string httpServer_notFoundAnswer() {
    return notFoundStatusLine + "Content-Type: text/html\r\nContent-Length: " +
           stringUtil::tos<unsigned long>(notFoundPage.size()) + "\r\n\r\n" + notFoundPage;
}
