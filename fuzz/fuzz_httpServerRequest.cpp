// Fuzz target: the standalone HTTP framework's server reading requests: a server runner with one
// listener on 127.0.0.1 (started once), and for each input a connection that sends the input,
// ends its sending side and reads the answers until the server closes.
#include "httpframework/httpServer_Runner.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct server_t {
    httpServer_Runner runner;
    refPtr<httpServer_Runner::listener_t> listener;
    int port = -1;
};

server_t* server = nullptr;

int connectToServer() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(server->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server = new server_t;
    server->listener = server->runner.createListener(socketOps::endpoint("127.0.0.1", 0), {}, {});
    socketOps::endpoint local;
    server->listener->getLocalEndpoint(local);
    server->port = local.port;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = connectToServer();
    if (fd < 0) {
        return 0;
    }
    size_t sent = 0;
    while (sent < size) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0) {
            break;
        }
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || recv(fd, buffer, sizeof(buffer), 0) <= 0) {
            break;
        }
    }
    close(fd);
    return 0;
}
