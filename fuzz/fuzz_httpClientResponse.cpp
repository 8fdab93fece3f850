// Fuzz target: the standalone HTTP framework's client reading a response. A peer thread on
// 127.0.0.1 answers each request with the input and ends its sending side; the client's
// blocking request reads it (a refused response is a thrown error, not a finding).
#include "httpframework/httpClient_Request.h"
#include "httpframework/httpClient_Runner.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Serves the current answer to every connection, one connection at a time.
struct peer_t {
    int listener = -1;
    int port = -1;
    std::mutex lock;
    std::string answer;
};

peer_t* peer = nullptr;
httpClient_Runner* runner = nullptr;

void serve() {
    for (;;) {
        const int fd = accept(peer->listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> guard(peer->lock);
            answer = peer->answer;
        }
        char buffer[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                break;
            }
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0 || recv(fd, buffer, sizeof(buffer), 0) <= 0) {
                break;
            }
        }
        close(fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    peer = new peer_t;
    peer->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(peer->listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(peer->listener, 16) != 0 ||
        getsockname(peer->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 1;
    }
    peer->port = ntohs(address.sin_port);
    std::thread(serve).detach();
    runner = new httpClient_Runner;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        peer->answer.assign(reinterpret_cast<const char*>(data), size);
    }
    refPtr<httpClient_Request> request(new httpClient_Request("127.0.0.1", peer->port, "GET", "/"));
    request->timeout = 3000;
    request->maxBodyBytes = 65536;
    try {
        std::string body;
        request->syncRequest(body, runner);
    } catch (const std::exception&) {
        // a response the client refuses
    }
    return 0;
}
