// Helpers of the framework's tests: a scripted HTTP peer on 127.0.0.1 whose handler runs on a
// thread of its own for every accepted connection in turn, a reader of one request head and its
// body, and a server runner with one listener on a free port. Test threads only.
#pragma once

#include "httpframework/httpServer_Runner.h"
#include "support/loopbackSockets.h"
#include "support/streamPeers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace frameworkTest {

using namespace std::chrono_literals;

// The answer of a text action of "hello" with the type text/plain.
inline std::string const helloAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";

// Reads one request (head up to the empty line, then a Content-Length body) from fd; empty
// when the peer closed first or nothing came within the time.
inline std::string readRequest(int fd, std::chrono::milliseconds timeout = 5000ms) {
    std::string head = kxtest::readUntil(fd, "\r\n\r\n", timeout);
    std::size_t const end = head.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::string();
    std::size_t const at = head.find("Content-Length: ");
    std::size_t const length =
        at == std::string::npos || at > end ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    std::size_t const have = head.size() - end - 4;
    if (have < length)
        head += kxtest::readBytes(fd, length - have, timeout);
    return head;
}

// A peer that accepts connections one after another on an ephemeral port and runs the handler
// for each (with its index from 0); the connection closes when the handler returns.
class scriptedPeer {
public:
    typedef std::function<void(int fd, int index)> handler_t;

    explicit scriptedPeer(handler_t h) : handler(std::move(h)), listener(true, true) {
        port = listener.port;
        worker = std::thread([this] { run(); });
    }
    ~scriptedPeer() {
        stopping = true;
        worker.join();
    }
    scriptedPeer(scriptedPeer const&) = delete;
    scriptedPeer& operator=(scriptedPeer const&) = delete;

    // The requests the handlers recorded, in order.
    void record(std::string const& request) {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }
    int accepted() const { return connections.load(); }

    int port = -1;
    std::atomic<bool> stopping{false};

private:
    void run() {
        while (!stopping) {
            pollfd p{listener.fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int const fd = accept(listener.fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            int const flags = fcntl(fd, F_GETFL);
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            handler(fd, connections++);
            close(fd);
        }
    }

    handler_t handler;
    kxtest::loopbackListener listener;
    std::thread worker;
    std::atomic<int> connections{0};
    std::mutex lock;
    std::vector<std::string> requests;
};

// A server runner with one listener on 127.0.0.1 and a free port.
struct serverUnderTest {
    explicit serverUnderTest(std::list<socketOps::endpoint> const& white = {},
                             std::list<socketOps::endpoint> const& black = {},
                             httpServer_Runner::threadConfig const& config = {})
        : runner(config) {
        listener = runner.createListener(socketOps::endpoint("127.0.0.1", 0), white, black);
        socketOps::endpoint local;
        listener->getLocalEndpoint(local);
        port = local.port;
    }

    // Connects (from the address), sends the bytes and returns all that comes back until the
    // server closes or the time runs out.
    std::string exchange(std::string const& bytes, std::chrono::milliseconds timeout = 5000ms,
                         std::string const& from = "127.0.0.1") {
        int fd = kxtest::connectFrom(from, port);
        if (fd < 0)
            return "(no connection)";
        kxtest::sendAll(fd, bytes);
        std::string const answer = kxtest::readUntilClosed(fd, timeout);
        close(fd);
        return answer;
    }

    httpServer_Runner runner;
    refPtr<httpServer_Runner::listener_t> listener;
    int port = -1;
};

// True when the peer closed fd within the time (all it sent before is appended to text).
inline bool closedWithin(int fd, std::chrono::milliseconds timeout, std::string* text = nullptr) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char buffer[4096];
        ssize_t const n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
        if (text)
            text->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

} // namespace frameworkTest
