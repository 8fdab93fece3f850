// Test helpers for real TCP sockets on 127.0.0.1 with ephemeral ports. Built from the raw
// system calls, not from socketOps, so that the code under test does not set up its own
// fixtures. Each helper owns its descriptors and closes them when it goes.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline int boundPortOf(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return -1;
    }
    return ntohs(sa.sin_port);
}

inline bool isNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

inline void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A socket bound to 127.0.0.1 on an ephemeral port; listening unless asked not to. A bound
// socket that does not listen refuses connections: a closed port that no other test can take.
class loopbackListener {
public:
    explicit loopbackListener(bool listening = true, bool nonBlocking = false) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopbackAddress(0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            (listening && listen(fd, 16) != 0)) {
            ADD_FAILURE() << "loopback listener: " << strerror(errno);
        }
        if (nonBlocking) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        port = boundPortOf(fd);
    }
    ~loopbackListener() { closeIfOpen(fd); }
    loopbackListener(loopbackListener const&) = delete;
    loopbackListener& operator=(loopbackListener const&) = delete;

    int fd = -1;
    int port = -1;
};

// A blocking client socket connected to 127.0.0.1:port; -1 on failure.
inline int connectToLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopbackAddress(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket listening on 127.0.0.1:port itself, holding a port that another program wants; -1
// on failure. The caller closes it.
inline int listenOnLoopbackPort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopbackAddress(port);
    if (fd >= 0 &&
        (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected pair over loopback: client and the accepted server side, both blocking.
class connectedPair {
public:
    connectedPair() {
        client = connectToLoopback(listener.port);
        server = accept(listener.fd, nullptr, nullptr);
        if (client < 0 || server < 0) {
            ADD_FAILURE() << "connected pair: " << strerror(errno);
        }
    }
    ~connectedPair() {
        closeIfOpen(client);
        closeIfOpen(server);
    }
    connectedPair(connectedPair const&) = delete;
    connectedPair& operator=(connectedPair const&) = delete;

    loopbackListener listener;
    int client = -1;
    int server = -1;
};

} // namespace kxtest
