// The listening server on loopback: opening errors, accepted connections handed to the sniffer
// on a network thread with the exact log lines, bursts of connections, and the back-off when
// descriptors run out.
#include "service/microServer.h"
#include "service/protocolMask.h"

#include "config/config.h"
#include "service/protocolFactory.h"
#include "service/runner/threadedRunner.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/serverProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Stands in for the HTTP front door: owns the socket until its runner ends.
class socketHolder : public runnable {
public:
    explicit socketHolder(int s) : socket(s) {}
    ~socketHolder() override { close(socket); }
    timeSliceResult timeSlice() override { return timeSliceResult(); }
    uniString::utf8 name() const override { return "socketHolder"; }

private:
    int socket;
};

TEST(microServer, portInUseFailsWithTheOpeningText) {
    kxtest::logCapture log;
    kxtest::loopbackListener taken;
    const std::string port = std::to_string(taken.port);
    try {
        microServer server("127.0.0.1", taken.port, 0x3F);
        FAIL() << "opened a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error opening port " + port +
                                             " because Could not bind to 127.0.0.1:" + port +
                                             " because Address already in use");
    }
    try {
        microServer server("127.0.0.1", taken.port, PROTO_LARKSPAN_SOURCE);
        FAIL() << "opened a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error opening port " + port +
                                             ", the source port (portbase + 1), because Could "
                                             "not bind to 127.0.0.1:" +
                                             port + " because Address already in use");
    }
    log.stop();
    EXPECT_EQ(log.count('I', "[MICROSERVER] Listening for connection on port " + port), 0u)
        << "the line says that the port listens";
}

TEST(microServer, waitsForReadinessOfItsListeningSocket) {
    kxtest::loopbackListener probe(false);
    const int port = probe.port;
    kxtest::closeIfOpen(probe.fd);
    microServer server("127.0.0.1", port, 0x3F);
    const runnable::timeSliceResult r = server.timeSlice();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.readSet.size(), 1u);
    EXPECT_EQ(r.timeout.tv_sec, 0);
    const int client = kxtest::connectToLoopback(port);
    EXPECT_GE(client, 0);
    close(client);
}

// The whole road on network threads: accept, sniff, fail, one error line.
TEST(microServer, acceptedConnectionIsSniffedOnANetworkThread) {
    kxtest::logCapture log;
    std::atomic<int> handedOver{0};
    std::atomic<int> maskSeen{0};
    protocolFactory::setHTTPStyleMaker(
        [&](const protocolFactory::peer_t& peer, const std::string&, int mask) -> runnable* {
            maskSeen = mask;
            ++handedOver;
            return new socketHolder(peer.socket);
        });
    kxtest::loopbackListener probe(false);
    const int port = probe.port;
    kxtest::closeIfOpen(probe.fd);
    {
        threadedRunner a;
        threadedRunner b;
        a.start();
        b.start();
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new microServer("127.0.0.1", port, 0x27)));

        const int silent = kxtest::connectToLoopback(port);
        const int peerPort = kxtest::boundPortOf(silent);
        close(silent);
        // A connect that sends nothing is no error (health checks make them).
        EXPECT_TRUE(log.waitForLine('I', "[SRC 127.0.0.1:" + std::to_string(peerPort) +
                                             "] Connection closed before it sent anything"));

        const int http = kxtest::connectToLoopback(port);
        const std::string request = "GET / HTTP/1.0\r\n";
        send(http, request.data(), request.size(), MSG_NOSIGNAL);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (handedOver == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        close(http);
        a.stop(true);
        b.stop(true);
        a.join();
        b.join();
    }
    protocolFactory::setHTTPStyleMaker({});
    EXPECT_EQ(handedOver, 1);
    EXPECT_EQ(maskSeen, 0x27);
    log.stop();
    size_t errors = 0;
    for (const auto& line : log.lines()) {
        errors += line.type == 'E' ? 1 : 0;
    }
    EXPECT_EQ(errors, 0u);
}

// Non-blocking connects opened all at once, as a crowd of players arriving together.
class connectionBurst {
public:
    connectionBurst(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const sockaddr_in sa = kxtest::loopbackAddress(port);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 &&
                errno != EINPROGRESS) {
                ADD_FAILURE() << "connect: " << strerror(errno);
            }
            fds.push_back(fd);
        }
    }
    ~connectionBurst() {
        for (int fd : fds) {
            close(fd);
        }
    }

    // Connections whose handshake completed, waiting up to two seconds for the rest (a dropped
    // attempt is only retried a second or more later, and never while nothing accepts).
    size_t connectedWithin2s() const {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        size_t connected = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            connected = 0;
            for (int fd : fds) {
                pollfd p{fd, POLLOUT, 0};
                int error = 0;
                socklen_t len = sizeof(error);
                if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                    ++connected;
                }
            }
            if (connected == fds.size()) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return connected;
    }

    // Connections the server has closed (each accepted one that no network thread took).
    size_t closedByServer() const {
        size_t closed = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_PEEK) == 0) {
                ++closed;
            }
        }
        return closed;
    }

    const std::vector<int>& descriptors() const { return fds; }

private:
    std::vector<int> fds;
};

// A burst larger than one step's share: the kernel holds all of it in the listening queue,
// and the steps accept it in bounded shares (with no network thread running, each accepted
// connection is closed at once, which the peer sees).
TEST(microServer, aBurstOfConnectionsIsQueuedAndAcceptedInBoundedSteps) {
    kxtest::logCapture log;
    kxtest::loopbackListener probe(false);
    const int port = probe.port;
    kxtest::closeIfOpen(probe.fd);
    microServer server("127.0.0.1", port, 0x3F);
    constexpr int burst = microServer::maxAcceptsPerSlice + 36;
    connectionBurst clients(port, burst);
    EXPECT_EQ(clients.connectedWithin2s(), static_cast<size_t>(burst));

    runnable::timeSliceResult r = server.timeSlice();
    EXPECT_EQ(r.readSet.size(), 1u); // more may wait: asks to be stepped again when readable
    EXPECT_EQ(clients.closedByServer(), static_cast<size_t>(microServer::maxAcceptsPerSlice));
    r = server.timeSlice();
    EXPECT_EQ(clients.closedByServer(), static_cast<size_t>(burst));
    EXPECT_EQ(r.readSet.size(), 1u);
    log.stop();
    EXPECT_EQ(log.lines().size(), 1u); // the listening line: accepting logs nothing
}

// The whole road: a crowd arriving together is handed to the sniffers at once, none of it
// waiting for a retried connection attempt.
TEST(microServer, aBurstOfConnectionsIsAllHandedOverPromptly) {
    std::atomic<int> handedOver{0};
    protocolFactory::setHTTPStyleMaker(
        [&](const protocolFactory::peer_t& peer, const std::string&, int) -> runnable* {
            ++handedOver;
            return new socketHolder(peer.socket);
        });
    kxtest::loopbackListener probe(false);
    const int port = probe.port;
    kxtest::closeIfOpen(probe.fd);
    constexpr int burst = 200;
    {
        threadedRunner a;
        threadedRunner b;
        a.start();
        b.start();
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new microServer("127.0.0.1", port, 0x27)));
        const auto start = std::chrono::steady_clock::now();
        connectionBurst clients(port, burst);
        ASSERT_EQ(clients.connectedWithin2s(), static_cast<size_t>(burst));
        const std::string request = "GET / HTTP/1.0\r\n";
        for (int fd : clients.descriptors()) {
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        const auto deadline = start + 5s;
        while (handedOver < burst && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // A dropped attempt would be retried after a second at the earliest.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
        a.stop(true);
        b.stop(true);
        a.join();
        b.join();
    }
    protocolFactory::setHTTPStyleMaker({});
    EXPECT_EQ(handedOver, burst);
}

// Raises the soft descriptor limit back when the test ends.
class descriptorLimit {
public:
    descriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~descriptorLimit() {
        for (int fd : held) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    // Uses up every descriptor below a lowered limit.
    void exhaust() {
        const int probe = dup(0);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(probe + 4);
        close(probe);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = dup(0)) >= 0;) {
            held.push_back(fd);
        }
        ASSERT_EQ(errno, EMFILE);
    }

private:
    rlimit saved{};
    std::vector<int> held;
};

TEST(microServer, runningOutOfDescriptorsIsLoggedOnceAndBacksOff) {
    kxtest::logCapture log;
    kxtest::loopbackListener probe(false);
    const int port = probe.port;
    kxtest::closeIfOpen(probe.fd);
    microServer server("127.0.0.1", port, 0x3F);
    const int client = kxtest::connectToLoopback(port);
    runnable::timeSliceResult r;
    {
        descriptorLimit limit;
        limit.exhaust();
        r = server.timeSlice();
        EXPECT_TRUE(r.readSet.empty()); // not woken by the socket that stays readable
        EXPECT_EQ(r.timeout.tv_sec, 1);
        r = server.timeSlice(); // within the pause: no accept, no second line
        EXPECT_TRUE(r.readSet.empty());
        EXPECT_GE(r.timeout.tv_sec, 1);
    }
    close(client);
    log.stop();
    const std::string text = "[MICROSERVER] Could not accept a connection on port " +
                             std::to_string(port) +
                             " because Too many open files, pausing new connections";
    EXPECT_EQ(log.count('E', text), 1u);
    EXPECT_EQ(log.lines().size(), 2u); // the listening line and this one
}

} // namespace

namespace {

// A blocking connection from the address to the same address at the port; -1 on failure.
int connectOnAddress(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    sockaddr_in from = sa;
    from.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Linux cannot listen on every address and on one of them at one port: one listener on every
// address gives the connections to the named address that address's mask.
TEST(microServer, aListenerOnEveryAddressGivesItsNamedAddressItsOwnMask) {
    std::mutex lock;
    std::map<std::string, int> maskOfPeer;
    protocolFactory::setHTTPStyleMaker(
        [&](const protocolFactory::peer_t& peer, const std::string&, int mask) -> runnable* {
            std::lock_guard<std::mutex> guard(lock);
            maskOfPeer[peer.address.hideAsString()] = mask;
            return new socketHolder(peer.socket);
        });
    // Bound on every address: a port that the kernel handed out for 127.0.0.1 may still be in use
    // on another loopback address, so the port is drawn free on every address (and claimed).
    const int port = kxtest::freePorts(1);
    {
        threadedRunner runner;
        runner.start();
        ASSERT_TRUE(
            threadedRunner::scheduleRunnable(new microServer(port, 0x27, "127.0.0.2", 0x19)));
        const std::string request = "GET / HTTP/1.0\r\n";
        std::vector<int> clients;
        for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            const int fd = connectOnAddress(address, port);
            ASSERT_GE(fd, 0) << address;
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            clients.push_back(fd);
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (maskOfPeer.size() == 3 || std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        for (int fd : clients) {
            close(fd);
        }
        runner.stop(true);
        runner.join();
    }
    protocolFactory::setHTTPStyleMaker({});
    EXPECT_EQ(maskOfPeer, (std::map<std::string, int>{
                              {"127.0.0.1", 0x27}, {"127.0.0.2", 0x19}, {"127.0.0.3", 0x27}}));
}

TEST(microServer, aNamedAddressThatCannotBeBoundFailsTheListener) {
    kxtest::loopbackListener taken;
    const std::string port = std::to_string(taken.port);
    struct row_t {
        const char* address;
        int port;
        std::string error;
    } const rows[] = {
        {"127.0.0.1", taken.port,
         "Error opening port " + port + " because Could not bind to 127.0.0.1:" + port +
             " because Address already in use"},
        {"192.0.2.1", taken.port + 1,
         "Error opening port " + std::to_string(taken.port + 1) +
             " because Could not bind to 192.0.2.1:" + std::to_string(taken.port + 1) +
             " because Cannot assign requested address"},
    };
    for (const row_t& row : rows) {
        try {
            microServer server(row.port, 0x27, row.address, 0x19);
            ADD_FAILURE() << row.address << " was opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
}
