// The scripted upstream server: its accept thread and one thread per connection.
#include "support/scriptedUpstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

namespace {

// Poll steps short enough that a stopping upstream is noticed at once.
constexpr int pollStepMs = 50;
constexpr size_t largestHead = 65536;

// Also true when the peer has hung up or the socket failed; the recv that follows then reports it.
bool readable(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) > 0;
}

} // namespace

bool scriptedUpstream::connection_t::send(const std::string& bytes) const {
    size_t at = 0;
    while (at < bytes.size() && !stopped()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, pollStepMs) <= 0) {
            continue;
        }
        // MSG_NOSIGNAL turns a send to a departed peer into an error return instead of a SIGPIPE
        // that would end the test process. A partial send only moves at forward.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    // False when stopping cut the loop short; empty input counts as sent.
    return at == bytes.size();
}

bool scriptedUpstream::connection_t::sendPaced(const std::string& bytes, size_t bytesPerSecond,
                                               size_t piece) const {
    const auto start = std::chrono::steady_clock::now();
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t n = std::min(piece, bytes.size() - at);
        if (!send(bytes.substr(at, n))) {
            return false;
        }
        at += n;
        // Due times count from the start over all bytes sent, so delays do not add up: at 16000
        // bytes per second the first 4096 bytes are due at 256 ms. The wait follows the last piece
        // too. bytesPerSecond must not be 0.
        const auto due = start + std::chrono::microseconds(at * 1000000 / bytesPerSecond);
        while (std::chrono::steady_clock::now() < due) {
            if (stopped()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

void scriptedUpstream::connection_t::holdOpen() const {
    char buffer[4096];
    while (!stopped()) {
        if (!readable(fd, pollStepMs)) {
            continue;
        }
        // What the peer sends is read and dropped, as the close shows up only after the bytes
        // before it are taken.
        if (recv(fd, buffer, sizeof(buffer), 0) <= 0) {
            return;
        }
    }
}

scriptedUpstream::scriptedUpstream(script_t script_) : script(std::move(script_)) {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(sa);
    // The port in sa is still 0, so bind lets the kernel choose one; getsockname then writes the
    // chosen port back into sa.
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(listenFd, 16) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        throw std::runtime_error("scripted upstream: cannot listen");
    }
    listenPort = ntohs(sa.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

scriptedUpstream::~scriptedUpstream() {
    stopping = true;
    // Once the acceptor has ended, threads and openFds no longer grow, so the loops below can walk
    // them.
    acceptor.join();
    {
        std::lock_guard<std::mutex> hold(lock);
        for (int fd : openFds) {
            // Wakes threads blocked on their sockets. Closing waits until they are joined, so that
            // no descriptor number is reused under a running thread.
            shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& t : threads) {
        // Joined without the lock, which serve may still need to record its head.
        t.join();
    }
    for (int fd : openFds) {
        close(fd);
    }
    close(listenFd);
}

std::string scriptedUpstream::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listenPort) + path;
}

void scriptedUpstream::acceptLoop() {
    while (!stopping) {
        if (!readable(listenFd, pollStepMs)) {
            continue;
        }
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> hold(lock);
        openFds.push_back(fd);
        // The index is read before the new thread is added, so the first connection gets 0. It
        // follows the order of accepting, while heads follows the order in which the heads were
        // completed.
        threads.emplace_back([this, fd, index = threads.size()] { serve(fd, index); });
    }
}

void scriptedUpstream::serve(int fd, size_t index) {
    connection_t connection;
    connection.fd = fd;
    connection.index = index;
    connection.stopping = &stopping;
    // The head a byte at a time, so that nothing after it is taken.
    while (connection.request.find("\r\n\r\n") == std::string::npos &&
           connection.request.size() < largestHead) {
        if (stopping) {
            return;
        }
        if (!readable(fd, pollStepMs)) {
            continue;
        }
        char c = 0;
        if (recv(fd, &c, 1, 0) != 1) {
            return;
        }
        connection.request += c;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        // Recorded before the script runs, so waitForConnections sees a connection whose script is
        // still busy. Both lists grow under one lock, which keeps requests() and arrivals()
        // matched by position.
        heads.push_back(connection.request);
        times.push_back(std::chrono::steady_clock::now());
    }
    script(connection);
    // Ends the connection for the peer but keeps the descriptor, which openFds owns until the
    // destructor closes it.
    shutdown(fd, SHUT_RDWR);
}

size_t scriptedUpstream::connections() const {
    std::lock_guard<std::mutex> hold(lock);
    return heads.size();
}

std::vector<std::string> scriptedUpstream::requests() const {
    std::lock_guard<std::mutex> hold(lock);
    return heads;
}

std::vector<std::chrono::steady_clock::time_point> scriptedUpstream::arrivals() const {
    std::lock_guard<std::mutex> hold(lock);
    return times;
}

bool scriptedUpstream::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (connections() < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string icyMetadataBlock(const std::string& text) {
    // Rounds up to 16-byte units: a text of 20 bytes gives the length byte 2, then the text and 12
    // zeros, 33 bytes in all. One length byte allows at most 255 units, or 4080 bytes of text.
    const size_t units = (text.size() + 15) / 16;
    std::string block(1, static_cast<char>(units));
    block += text;
    block.append(units * 16 - text.size(), '\0');
    return block;
}

std::string icyInterleaved(const std::string& audio, size_t metaint,
                           const std::function<std::string(size_t)>& blockText) {
    std::string out;
    size_t block = 0;
    for (size_t at = 0; at < audio.size(); at += metaint) {
        out.append(audio, at, metaint);
        // Only a full stretch of audio is followed by a block: with metaint 1000, 2500 bytes get
        // blocks after 1000 and 2000, and 2000 bytes end with a block. metaint must be above 0 for
        // the loop to advance.
        if (at + metaint <= audio.size()) {
            out += icyMetadataBlock(blockText(block++));
        }
    }
    return out;
}

} // namespace kxtest
