// What the framework's server holds on behalf of its peers, driven by raw sockets on 127.0.0.1:
// the queue of peers not yet accepted, the descriptors per connection, the bytes of a peer that
// pipelines without reading, the byte budget of a runner, a body's whole time, and a file
// answer over 4 GiB.
#include "httpframework/httpServer_Runner.h"

#include "frameworkTestKit.h"
#include "support/tempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using frameworkTest::closedWithin;
using frameworkTest::serverUnderTest;

using frameworkTest::helloAnswer;

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

std::atomic<bool> holdRunner{false};

// Keeps the runner thread busy (a predicate must not, but it shows what the kernel queues
// meanwhile).
bool holdTheRunner(refPtr<httpServer_RequestEntry> entry) {
    while (holdRunner)
        std::this_thread::sleep_for(5ms);
    std::string const text = "held";
    entry->respond(reinterpret_cast<unsigned char const*>(text.data()), text.size(), "text/plain");
    return true;
}

TEST(httpServerBounds, peersConnectingWhileTheRunnerIsBusyAreQueuedNotDropped) {
    serverUnderTest s;
    s.listener->actions.addTextAction("/t", "text/plain", "hello");
    s.listener->actions.addPredicateAction("/hold", &holdTheRunner, nullptr);
    holdRunner = true;
    int busy = kxtest::connectFrom("127.0.0.1", s.port);
    kxtest::sendAll(busy, "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(200ms);

    // With a queue of 10 the kernel would leave most of these connects unanswered.
    std::vector<int> peers;
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = kxtest::loopbackAddress(s.port);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        peers.push_back(fd);
    }
    int connected = 0;
    auto const deadline = std::chrono::steady_clock::now() + 2s;
    for (int fd : peers) {
        pollfd p{fd, POLLOUT, 0};
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int error = 0;
        socklen_t length = sizeof(error);
        if (poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            ++connected;
    }
    EXPECT_EQ(connected, 200);
    holdRunner = false;
    EXPECT_EQ(kxtest::readUntilClosed(busy, 5000ms).substr(0, 15), "HTTP/1.1 200 OK");
    close(busy);
    for (int fd : peers) {
        int const flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        kxtest::sendAll(fd, "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    for (int fd : peers) {
        EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 10000ms), helloAnswer);
        close(fd);
    }
}

TEST(httpServerBounds, aConnectionHoldsOneDescriptorBesidesItsSocketAtMost) {
    serverUnderTest s;
    s.listener->actions.addTextAction("/t", "text/plain", "hello");
    s.listener->actions.addQueueAction("/q", nullptr);
    int const before = openDescriptors();
    constexpr int peers = 20;
    std::vector<int> fds;
    for (int i = 0; i < peers; ++i) {
        int fd = kxtest::connectFrom("127.0.0.1", s.port);
        // Half wait idle after an answer, half wait for an application that has not answered.
        kxtest::sendAll(fd, i % 2 ? "GET /q HTTP/1.1\r\nHost: a\r\n\r\n"
                                  : "GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
        if (i % 2 == 0) {
            EXPECT_EQ(kxtest::readBytes(fd, helloAnswer.size(), 5000ms), helloAnswer);
        }
        fds.push_back(fd);
    }
    // Every waiting request is queued (and so holds its wake-up) before the count is taken.
    std::vector<refPtr<httpServer_RequestEntry>> queued;
    for (int i = 0; i < 500 && queued.size() < peers / 2; ++i) {
        for (auto e = s.listener->takeRequest(); e; e = s.listener->takeRequest())
            queued.push_back(e);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(queued.size(), std::size_t(peers / 2));
    // Each peer: its own socket here and the server's; each waiting request: one more.
    EXPECT_LE(openDescriptors() - before, peers * 2 + peers / 2);
    for (int fd : fds)
        close(fd);
}

TEST(httpServerBounds, aPeerThatPipelinesWithoutReadingMakesTheServerHoldLittle) {
    serverUnderTest s;
    s.listener->actions.addTextAction("/t", "text/plain", "hello");
    int fd = kxtest::connectFrom("127.0.0.1", s.port);
    std::string const request = "GET /t HTTP/1.1\r\nHost: a\r\n\r\n";
    constexpr std::size_t requests = 20000;
    std::string burst;
    for (std::size_t i = 0; i < requests; ++i)
        burst += request;
    std::atomic<bool> sampling{true};
    std::atomic<std::uint64_t> mostHeld{0};
    std::thread sampler([&] {
        while (sampling) {
            mostHeld = std::max<std::uint64_t>(mostHeld, s.listener->getByteBudget()->inUse());
            std::this_thread::sleep_for(1ms);
        }
    });
    // All requests go out before a single answer is read; then the answers are read.
    std::thread sender([&] { kxtest::sendAll(fd, burst); });
    std::this_thread::sleep_for(500ms);
    std::string const answers = kxtest::readBytes(fd, requests * helloAnswer.size(), 30000ms);
    sender.join();
    sampling = false;
    sampler.join();
    EXPECT_EQ(answers.size(), requests * helloAnswer.size());
    EXPECT_EQ(answers.substr(answers.size() - helloAnswer.size()), helloAnswer);
    // One request's head and one receive beyond it, in a buffer of about their size; a
    // receive per answer would have held the whole burst.
    EXPECT_LT(mostHeld.load(), 128u * 1024u);
    close(fd);
}

TEST(httpServerBounds, anUploadPastTheRunnersBudgetIsRefusedWith503) {
    httpServer_Runner::threadConfig config;
    config.maxHeldBytes = 1024 * 1024;
    serverUnderTest s({}, {}, config);
    s.listener->actions.addTextAction("/t", "text/plain", "hello");
    constexpr std::size_t bodyBytes = 200 * 1024;
    std::string const head =
        "POST /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
        std::to_string(bodyBytes) + "\r\n\r\n";
    std::string const body(bodyBytes, 'b');
    std::string const most = head + body.substr(0, bodyBytes - 1024);
    // Three uploads wait for their last KiB, each in a server buffer of 256 KiB; a fourth
    // would take the runner past its MiB.
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(kxtest::connectFrom("127.0.0.1", s.port));
        kxtest::sendAll(waiting.back(), most);
    }
    std::this_thread::sleep_for(200ms);
    int fourth = kxtest::connectFrom("127.0.0.1", s.port);
    kxtest::sendAll(fourth, most);
    std::string answer;
    EXPECT_TRUE(closedWithin(fourth, 5000ms, &answer));
    EXPECT_EQ(answer, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n");
    close(fourth);
    std::string closingHello = helloAnswer;
    closingHello.insert(closingHello.find("\r\n") + 2, "Connection: close\r\n");
    for (int fd : waiting) {
        kxtest::sendAll(fd, body.substr(bodyBytes - 1024));
        EXPECT_EQ(kxtest::readUntilClosed(fd, 5000ms), closingHello);
        close(fd);
    }
    for (int i = 0; i < 200 && s.listener->getByteBudget()->inUse() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.listener->getByteBudget()->inUse(), 0u);
}

TEST(httpServerBounds, aBodyDrippedSlowerThanItsWholeTimeIsDropped) {
    serverUnderTest s;
    s.listener->actions.addTextAction("/t", "text/plain", "hello");
    httpServer_Limits limits;
    limits.idleTimeoutMs = 2000; // each byte comes well within the silence allowed
    limits.bodyTimeoutMs = 400;
    s.listener->setLimits(limits);
    for (char const* request : {"POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n",
                                "POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "64\r\n"}) {
        int fd = kxtest::connectFrom("127.0.0.1", s.port);
        kxtest::sendAll(fd, request);
        auto const started = std::chrono::steady_clock::now();
        bool dropped = false;
        for (int i = 0; i < 100 && !dropped; ++i) {
            std::this_thread::sleep_for(100ms);
            dropped = !kxtest::sendAll(fd, "x") || closedWithin(fd, 1ms);
        }
        EXPECT_TRUE(dropped || closedWithin(fd, 2000ms)) << request;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << request;
        close(fd);
    }
}

TEST(httpServerBounds, aFileOver4GiBIsAnsweredWithItsWholeLength) {
    tempFolder folder;
    std::string const path = folder / "big";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    off_t const size = (static_cast<off_t>(4) << 30) + 10;
    int const grown = ftruncate(fd, size);
    pwrite(fd, "start", 5, 0);
    close(fd);
    if (grown != 0)
        GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB";
    serverUnderTest s;
    s.listener->actions.addFileAction("/big", "application/octet-stream", uniString::utf8(path));
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: 4294967306\r\n\r\n";
    EXPECT_EQ(s.exchange("HEAD /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\n" + head.substr(17));
    int peer = kxtest::connectFrom("127.0.0.1", s.port);
    kxtest::sendAll(peer, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string const start = kxtest::readBytes(peer, head.size() + 5, 5000ms);
    EXPECT_EQ(start.substr(0, head.size() + 5), head + "start");
    close(peer);
}

} // namespace
