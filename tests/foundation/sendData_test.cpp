// Timed and buffered sends on loopback sockets: full send buffers, stale progress times,
// closed connections, descriptors above 1023, and the socket error text.
#include "foundation/socketOps.h"

#include "support/loopbackSockets.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace socketOps;
using uniString::utf8;

// Far more than a loopback connection holds in flight (the default send and receive buffers
// together take some megabytes).
constexpr size_t bigSend = 32 * 1024 * 1024;

// The send time-out the tests give, in seconds.
constexpr long sendLimit = 30;

// A connected pair whose client side is non-blocking, so that a large send fills the
// connection while nobody reads. The buffers keep their default sizes: small ones make every
// drained window wait for a delayed acknowledgement, which slows the refill to seconds.
struct sendFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(0, setNonblock(pair.client, true)); }

    // Reads what has arrived, without waiting; returns the count.
    size_t drainAvailable() {
        std::vector<char> buffer(1 << 16);
        size_t total = 0;
        for (;;) {
            ssize_t const n = ::recv(pair.server, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                return total;
            }
            total += static_cast<size_t>(n);
        }
    }

    // Waits up to five seconds until the client may write or the server may read.
    bool waitForProgress() {
        pollfd fds[2] = {{pair.client, POLLOUT, 0}, {pair.server, POLLIN, 0}};
        return ::poll(fds, 2, 5000) > 0;
    }

    kxtest::connectedPair pair;
};

long now() {
    return static_cast<long>(time(nullptr));
}

std::string sendError(int e) {
    return " Socket error while waiting to send data. err=" + std::string(strerror(e)) + "(" +
           std::to_string(e) + ")";
}

TEST(socketErrorString, givesTextThenNumberInParentheses) {
    EXPECT_EQ("err=" + std::string(strerror(ECONNRESET)) + "(" + std::to_string(ECONNRESET) + ")",
              socketErrorString(ECONNRESET));
}

TEST_F(sendFixture, sendDataBufferSendsEverythingAndRefreshesProgress) {
    std::string const text = "hello";
    unsigned char const* data = reinterpret_cast<unsigned char const*>(text.data());
    unsigned char const* const end = data + text.size();
    unsigned long length = text.size();
    long lastProgress = now() - 5;
    EXPECT_EQ(0,
              sendDataBuffer(pair.client, data, length, lastProgress, sendLimit, utf8("[DST x]")));
    EXPECT_EQ(end, data);
    EXPECT_EQ(0u, length);
    EXPECT_GE(lastProgress, now() - 1);
    char got[8] = {0};
    EXPECT_EQ(5, ::recv(pair.server, got, sizeof(got), 0));
    EXPECT_EQ("hello", std::string(got));
}

TEST_F(sendFixture, sendDataBufferOnAFullBufferGivesThePositiveTimeLeft) {
    std::vector<unsigned char> payload(bigSend, 'a');
    unsigned char const* data = payload.data();
    unsigned long length = payload.size();
    long lastProgress = now() - 5; // five of the default 30 seconds are gone
    long const stamp = lastProgress;
    long const left =
        sendDataBuffer(pair.client, data, length, lastProgress, sendLimit, utf8("[DST x]"));
    long const limit = sendLimit;
    EXPECT_GT(left, 0);
    EXPECT_LE(left, limit);
    // Part went out: data and length moved together and the progress time was renewed.
    EXPECT_GT(data, payload.data());
    EXPECT_GT(length, 0u);
    EXPECT_EQ(payload.size(), static_cast<size_t>(data - payload.data()) + length);
    EXPECT_GT(lastProgress, stamp);

    // Nothing more fits: the time left counts from the renewed progress time.
    unsigned char const* const stuck = data;
    long const second =
        sendDataBuffer(pair.client, data, length, lastProgress, sendLimit, utf8("[DST x]"));
    EXPECT_EQ(stuck, data);
    EXPECT_GT(second, 0);
    EXPECT_LE(second, limit);
    EXPECT_GE(second, limit - (now() - lastProgress));
}

TEST_F(sendFixture, sendDataBufferWithAStaleProgressTimeTimesOutBeforeSending) {
    std::string const text = "never sent";
    unsigned char const* data = reinterpret_cast<unsigned char const*>(text.data());
    unsigned char const* const start = data;
    unsigned long length = text.size();
    long lastProgress = now() - sendLimit;
    try {
        sendDataBuffer(pair.client, data, length, lastProgress, sendLimit, utf8("[SRC 1.2.3.4:5]"));
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string("[SRC 1.2.3.4:5] Timeout waiting to send data"), e.what());
    }
    EXPECT_EQ(start, data);
    EXPECT_EQ(text.size(), length);
    pollfd p = {pair.server, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)); // nothing reached the peer
}

TEST_F(sendFixture, sendDataBufferWithNothingToSendIsComplete) {
    unsigned char const* data = nullptr;
    unsigned long length = 0;
    long lastProgress = now();
    EXPECT_EQ(0,
              sendDataBuffer(pair.client, data, length, lastProgress, sendLimit, utf8("[DST x]")));
}

TEST_F(sendFixture, sendDataBufferOnAClosedConnectionThrowsTheSocketError) {
    // Writing after our own shutdown fails with EPIPE; without MSG_NOSIGNAL the process would
    // die of SIGPIPE here.
    ASSERT_EQ(0, ::shutdown(pair.client, SHUT_WR));
    std::string const text = "late";
    unsigned char const* data = reinterpret_cast<unsigned char const*>(text.data());
    unsigned long length = text.size();
    long lastProgress = now();
    try {
        sendDataBuffer(pair.client, data, length, lastProgress, sendLimit, utf8("[DST x]"));
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ("[DST x]" + sendError(EPIPE), e.what());
    }
}

TEST_F(sendFixture, sendBufferedDataResumesWhereTheFullBufferStopped) {
    sendBuffer_t buffer;
    buffer.data.assign(bigSend, 'b');
    EXPECT_FALSE(sendBufferedData(pair.client, buffer));
    EXPECT_GT(buffer.sent, 0u);
    EXPECT_LT(buffer.sent, buffer.data.size());

    size_t received = 0;
    while (!sendBufferedData(pair.client, buffer)) {
        received += drainAvailable();
        ASSERT_TRUE(waitForProgress()) << "stuck after " << buffer.sent << " bytes";
    }
    EXPECT_EQ(buffer.data.size(), buffer.sent);
    while (received < bigSend) {
        received += drainAvailable();
        ASSERT_TRUE(received == bigSend || waitForProgress()) << "lost after " << received;
    }
    EXPECT_EQ(bigSend, received);
}

TEST_F(sendFixture, sendBufferedDataWithEverythingSentSendsNothing) {
    sendBuffer_t buffer;
    buffer.data.assign(3, 'c');
    buffer.sent = 3;
    // A descriptor that is not open proves that no send is tried.
    EXPECT_TRUE(sendBufferedData(-1, buffer));
    sendBuffer_t empty;
    EXPECT_TRUE(sendBufferedData(-1, empty));
}

TEST_F(sendFixture, sendBufferedDataOnAClosedConnectionThrows) {
    ASSERT_EQ(0, ::shutdown(pair.client, SHUT_WR));
    sendBuffer_t buffer;
    buffer.data.assign(3, 'd');
    try {
        sendBufferedData(pair.client, buffer);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ("Socket error " + std::to_string(EPIPE), e.what());
    }
    EXPECT_EQ(0u, buffer.sent);
}

TEST_F(sendFixture, sendsWorkOnDescriptorsAbove1023) {
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(1200, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    int const high = fcntl(pair.client, F_DUPFD, 1100);
    if (high < 0) {
        GTEST_SKIP() << "the descriptor limit cannot reach 1100";
    }
    ASSERT_GT(high, 1023);
    std::string const text = "high";
    unsigned char const* data = reinterpret_cast<unsigned char const*>(text.data());
    unsigned long length = text.size();
    long lastProgress = now();
    EXPECT_EQ(0, sendDataBuffer(high, data, length, lastProgress, sendLimit, utf8("[DST x]")));
    sendBuffer_t buffer;
    buffer.data.assign(2, 'h');
    EXPECT_TRUE(sendBufferedData(high, buffer));
    pollfd p = {pair.server, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    EXPECT_EQ(6u, drainAvailable());
    ::close(high);
}

} // namespace
