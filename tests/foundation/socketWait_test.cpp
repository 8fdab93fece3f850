// Connect polling and the network wait on loopback sockets, including descriptors numbered
// above 1023, which a select() set cannot hold.
#include "foundation/socketOps.h"

#include "support/loopbackSockets.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace socketOps;

// Waits (in poll, not in a sleep) for a non-blocking connect to leave the pending state.
int pollConnectUntilSettled(tSOCKET s, std::string& reason) {
    for (int i = 0; i < 200; ++i) {
        int const state = pollConnect(s, reason);
        if (state != 1) {
            return state;
        }
        pollfd p = {s, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return 1;
}

tSOCKET nonBlockingConnect(int port) {
    tSOCKET s = createTCPSocketTHROW();
    setNonblockTHROW(s, true);
    connectSocket(s, "127.0.0.1", static_cast<unsigned short>(port));
    return s;
}

// Moves a descriptor to the lowest free number at or above minimum, closing the old one.
int moveAbove(int fd, int minimum) {
    int const moved = fcntl(fd, F_DUPFD, minimum);
    close(fd);
    return moved;
}

// Makes room for descriptors above 1100; false when the limit cannot be raised that far.
bool allowHighDescriptors() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= 1200) {
        return true;
    }
    if (limit.rlim_max < 1200) {
        return false;
    }
    limit.rlim_cur = 1200;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(pollConnect, connectToAListenerCompletes) {
    kxtest::loopbackListener listener;
    tSOCKET s = nonBlockingConnect(listener.port);
    std::string reason = "untouched";
    EXPECT_EQ(2, pollConnectUntilSettled(s, reason));
    EXPECT_EQ("untouched", reason);
    closeTCPSocket(s);
}

TEST(pollConnect, connectStaysPendingWhileTheListenerCannotTakeIt) {
    // A listener with a backlog of 0 holds one connection; the next SYN is dropped, so that
    // connect stays in progress until the listener makes room.
    tSOCKET listener = createTCPSocketTHROW();
    bindSocketTHROW(listener, 0, "127.0.0.1");
    listenTHROW(listener, 0);
    endpoint local;
    getSockNameTHROW(listener, local);
    int filler = kxtest::connectToLoopback(local.port);
    ASSERT_GE(filler, 0);

    tSOCKET s = nonBlockingConnect(local.port);
    std::string reason = "untouched";
    EXPECT_EQ(1, pollConnect(s, reason));
    EXPECT_EQ("untouched", reason);
    closeTCPSocket(s);
    kxtest::closeIfOpen(filler);
    closeTCPSocket(listener);
}

TEST(pollConnect, connectToAClosedPortFails) {
    kxtest::loopbackListener closedPort(false); // bound, not listening: refuses
    tSOCKET s = nonBlockingConnect(closedPort.port);
    std::string reason;
    EXPECT_EQ(0, pollConnectUntilSettled(s, reason));
    EXPECT_EQ("Connect failure", reason);
    closeTCPSocket(s);
}

TEST(pollConnect, closedDescriptorGivesTheSystemText) {
    tSOCKET s = createTCPSocket();
    int const stale = s;
    closeTCPSocket(s);
    std::string reason;
    EXPECT_EQ(0, pollConnect(stale, reason));
    EXPECT_EQ(errMsg(EBADF), reason);
}

TEST(socketSelect, emptySetsWaitOutTheTimeOut) {
    std::set<int> none;
    timeval timeout = {0, 20000};
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, socketSelect(none, none, &timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

TEST(socketSelect, reportsReadableAndWritableSockets) {
    kxtest::connectedPair pair;
    std::set<int> const readSet = {pair.server};
    std::set<int> const none;
    timeval zero = {0, 0};
    EXPECT_EQ(0, socketSelect(readSet, none, &zero)); // nothing to read yet
    EXPECT_EQ(1, socketSelect(none, std::set<int>{pair.client}, &zero));
    ASSERT_EQ(1, ::send(pair.client, "x", 1, MSG_NOSIGNAL));
    timeval wait = {5, 0};
    EXPECT_EQ(1, socketSelect(readSet, none, &wait));
}

TEST(socketSelect, descriptorsAbove1023Work) {
    if (!allowHighDescriptors()) {
        GTEST_SKIP() << "the descriptor limit cannot reach 1100";
    }
    // Listener, client and accepted socket all numbered above 1023.
    int listener = moveAbove(::socket(AF_INET, SOCK_STREAM, 0), 1100);
    ASSERT_GT(listener, 1023);
    ASSERT_EQ(0, bindSocket(listener, 0, "127.0.0.1"));
    listenTHROW(listener, 4);
    std::string address;
    int port = 0;
    getSockNameTHROW(listener, address, port);

    tSOCKET client = moveAbove(createTCPSocket(), 1100);
    ASSERT_GT(client, 1023);
    setNonblockTHROW(client, true);
    connectSocket(client, "127.0.0.1", static_cast<unsigned short>(port));
    std::string reason;
    EXPECT_EQ(2, pollConnectUntilSettled(client, reason)) << reason;

    timeval wait = {5, 0};
    EXPECT_EQ(1, socketSelect(std::set<int>{listener}, std::set<int>(), &wait));
    tSOCKET server = moveAbove(acceptSocketTHROW(listener, address, port, false), 1100);
    ASSERT_GT(server, 1023);

    EXPECT_EQ(1, socketSelect(std::set<int>(), std::set<int>{client}, &wait));
    ASSERT_EQ(1, ::send(client, "x", 1, MSG_NOSIGNAL));
    EXPECT_EQ(1, socketSelect(std::set<int>{server}, std::set<int>(), &wait));

    closeTCPSocket(server);
    closeTCPSocket(client);
    closeTCPSocket(listener);
}

} // namespace
