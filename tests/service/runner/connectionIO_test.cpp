// Log prefixes and the shared non-blocking read and send steps over loopback sockets.
#include "service/runner/connectionIO.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "support/fakeClock.h"
#include "support/loopbackSockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <string>
#include <vector>

namespace {

// Handed to the calls as plain text, so it need not match the real port of a pair. Expected
// failure messages are built as this prefix plus the reason.
const uniString::utf8 prefix("[DST 127.0.0.1:1]");

// A connected pair whose server side is non-blocking, as the protocol objects use it.
struct ioPair {
    // With a blocking socket, a read that finds too few bytes would hang the test instead of
    // returning the seconds left to wait.
    ioPair() { socketOps::setNonblock(pair.server, true); }
    // Returns once the server side is readable, so the non-blocking read that follows does not
    // race the loopback delivery. A failed ASSERT leaves this helper only; the calling test
    // carries on.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        pollfd p{pair.server, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
    }
    kxtest::connectedPair pair;
};

// Gives the text of the runtime_error the step throws, or an empty string when it throws nothing.
// Exceptions not derived from runtime_error pass through and fail the test.
template <typename F> std::string failureOf(F step) {
    try {
        step();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The stream number is optional: without it the prefix has no sid part at all, rather than a
// default number.
TEST(connectionIO, prefixesNameThePeerAndStream) {
    const struct {
        uniString::utf8 text;
        const char* expected;
    } cases[] = {
        {addrPortString("10.0.0.1", 4000), "10.0.0.1:4000"},
        {srcLogString("10.0.0.1", 4000), "[SRC 10.0.0.1:4000]"},
        {srcLogString("10.0.0.1", 4000, 3), "[SRC 10.0.0.1:4000 sid=3]"},
        {dstLogString("10.0.0.1", 4000), "[DST 10.0.0.1:4000]"},
        {dstLogString("10.0.0.1", 4000, 2), "[DST 10.0.0.1:4000 sid=2]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.hideAsString(), c.expected);
    }
}

TEST(connectionIO, receiveResultsAreJudgedAndFailuresNameWhatWasAwaited) {
    struct row_t {
        const char* name;
        ssize_t r;
        int error;
        afterReceive outcome; // when nothing is thrown
        std::string failure;  // what is thrown, after the prefix
    };
    // Built by the same function for whatever text the platform has for this error, so the table
    // holds no system wording of its own.
    const std::string reset = socketErrorString(ECONNRESET);
    // The first row pairs 5 received bytes with a stale ECONNRESET: errno must count only when the
    // result is negative. A result of 0 is the peer's orderly close and throws, as does an error
    // other than EINTR or EAGAIN here.
    const row_t rows[] = {
        {"bytes", 5, ECONNRESET, afterReceive::use, ""},
        {"interrupted", -1, EINTR, afterReceive::retry, ""},
        {"would block", -1, EAGAIN, afterReceive::wait, ""},
        {"closed", 0, 0, afterReceive::use, " Remote socket closed while waiting for stream data"},
        {"error", -1, ECONNRESET, afterReceive::use,
         " Socket error while waiting for stream data. " + reset},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // When judgeReceive throws, the assignment in the lambda does not happen and this initial
        // value stays. That is why the two throwing rows also list use as their outcome.
        afterReceive outcome = afterReceive::use;
        // Set right before the call, since a library call in between could overwrite errno.
        errno = row.error;
        const std::string failure =
            failureOf([&] { outcome = judgeReceive(row.r, prefix, "stream data"); });
        // A row with no failure text expects a fully empty string, without the prefix.
        EXPECT_EQ(failure, row.failure.empty() ? "" : prefix.hideAsString() + row.failure);
        EXPECT_EQ(outcome, row.outcome);
    }
    // Without a text of its own a loop waits for "data"; the caller picks the exception type.
    struct retryLater : std::runtime_error {
        explicit retryLater(const std::string& text) : std::runtime_error(text) {}
    };
    errno = 0;
    // The template argument names the type to throw; the call without one below throws something
    // failureOf catches as a runtime_error.
    EXPECT_THROW(judgeReceive<retryLater>(0, prefix), retryLater);
    errno = 0;
    EXPECT_EQ(failureOf([] { judgeReceive(0, prefix); }),
              prefix.hideAsString() + " Remote socket closed while waiting for data");
}

TEST(connectionIO, headerLineArrivingInTwoPiecesCompletesOnTheSecondCall) {
    kxtest::fakeClock clock;
    ioPair io;
    uniString::utf8 line;
    // Five seconds already used up. The first call still returns 30, not 25, because received
    // bytes set lastTime to the current time and so renew the whole limit.
    long lastTime = clock.time() - 5;
    io.send("Host: exa");
    EXPECT_EQ(getHTTPStyleHeaderLine(io.pair.server, line, lastTime, prefix), 30);
    EXPECT_EQ(line.hideAsString(), "Host: exa");
    EXPECT_EQ(lastTime, clock.time());
    // Both the end of the first line and a complete second line are now in the socket. The reader
    // has to stop at the newline, or the second line would be lost to the next call.
    io.send("mple\r\nNext: 1\r\n");
    // The same line object must be passed again: it carries the piece already read, and the new
    // bytes are appended to it. A result of 0 means the line is complete.
    EXPECT_EQ(getHTTPStyleHeaderLine(io.pair.server, line, lastTime, prefix), 0);
    EXPECT_EQ(line.hideAsString(), "Host: example\r\n");
    // The next line stays in the socket for the next call.
    uniString::utf8 next;
    EXPECT_EQ(getHTTPStyleHeaderLine(io.pair.server, next, lastTime, prefix), 0);
    EXPECT_EQ(next.hideAsString(), "Next: 1\r\n");
}

TEST(connectionIO, headerLineOfExactlyTheLimitCompletesAndOneMoreByteFails) {
    kxtest::fakeClock clock;
    {
        ioPair io;
        uniString::utf8 line;
        long lastTime = clock.time();
        // The newline counts towards the limit: 2047 + 1 = 2048 bytes still pass, while 2048 + 1 =
        // 2049 below are refused.
        io.send(std::string(2047, 'x') + "\n");
        EXPECT_EQ(getHTTPStyleHeaderLine(io.pair.server, line, lastTime, prefix), 0);
        EXPECT_EQ(line.size(), 2048u);
    }
    ioPair io;
    // A byte vector this time; the function takes it as well as the string type used above.
    std::vector<unsigned char> line;
    long lastTime = clock.time();
    io.send(std::string(2048, 'x') + "\n");
    EXPECT_EQ(failureOf([&] { getHTTPStyleHeaderLine(io.pair.server, line, lastTime, prefix); }),
              prefix.hideAsString() + " protocol header line is too large");
}

TEST(connectionIO, silentPeerFailsBeforeAnythingIsRead) {
    kxtest::fakeClock clock;
    ioPair io;
    io.send("data\n");
    uniString::utf8 line;
    // Exactly 30 seconds of silence is already a time-out. Data is waiting in the socket, yet the
    // time is checked first, so the line stays empty and the remaining count below stays at 4.
    long lastTime = clock.time() - 30;
    EXPECT_EQ(failureOf([&] { getHTTPStyleHeaderLine(io.pair.server, line, lastTime, prefix); }),
              prefix.hideAsString() + " Timeout waiting for data");
    EXPECT_TRUE(line.empty());
    unsigned char buffer[8];
    unsigned long remaining = 4;
    EXPECT_EQ(
        failureOf([&] { getSocketData(io.pair.server, buffer, 0, remaining, lastTime, prefix); }),
        prefix.hideAsString() + " Timeout waiting for data");
    EXPECT_EQ(remaining, 4u);
}

TEST(connectionIO, closedPeerFailsEveryRead) {
    kxtest::fakeClock clock;
    ioPair io;
    // After the close the server's recv gives 0, which the readers must report as an error and not
    // as "nothing yet".
    kxtest::closeIfOpen(io.pair.client);
    long lastTime = clock.time();
    uniString::utf8 line;
    const std::string closed =
        prefix.hideAsString() + " Remote socket closed while waiting for data";
    EXPECT_EQ(failureOf([&] { getHTTPStyleHeaderLine(io.pair.server, line, lastTime, prefix); }),
              closed);
    std::vector<unsigned char> data;
    const unsigned long wanted = 10;
    EXPECT_EQ(
        failureOf([&] { getProtocolDataPacket(io.pair.server, data, wanted, lastTime, prefix); }),
        closed);
}

TEST(connectionIO, socketDataAppendsEachPieceAfterTheLast) {
    kxtest::fakeClock clock;
    ioPair io;
    std::vector<unsigned char> buffer(1536, 0);
    unsigned long offset = 0;
    unsigned long remaining = 1536;
    long lastTime = clock.time();
    io.send(std::string(1000, 'a'));
    // The call lowers remaining by what it read, here from 1536 to 536, but leaves offset to the
    // caller. The result is the seconds left to wait, since the buffer is not yet full.
    EXPECT_EQ(getSocketData(io.pair.server, buffer.data(), offset, remaining, lastTime, prefix),
              30);
    // Total minus old offset minus remaining is the size of the last piece: 1536 - 0 - 536 = 1000.
    // Without this step the second piece would overwrite the first.
    offset += 1536 - offset - remaining;
    EXPECT_EQ(offset, 1000u);
    io.send(std::string(536, 'b'));
    EXPECT_EQ(getSocketData(io.pair.server, buffer.data(), offset, remaining, lastTime, prefix), 0);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
              std::string(1000, 'a') + std::string(536, 'b'));
}

TEST(connectionIO, protocolDataPacketReadsExactlyTheWantedSize) {
    kxtest::fakeClock clock;
    ioPair io;
    std::vector<unsigned char> data;
    const unsigned long wanted = 2500;
    long lastTime = clock.time();
    // 100 bytes more than wanted. They must stay in the socket, where the plain recv below finds
    // them, because they belong to whatever follows the packet.
    io.send(std::string(2600, 'p'));
    EXPECT_EQ(getProtocolDataPacket(io.pair.server, data, wanted, lastTime, prefix), 0);
    EXPECT_EQ(data.size(), 2500u);
    char rest[200];
    EXPECT_EQ(recv(io.pair.server, rest, sizeof(rest), 0), 100);

    // The vector already holds 11 bytes when 10 are wanted, so the packet is refused for its size.
    // The socket was emptied above and plays no part.
    std::vector<unsigned char> tooMuch(11, 'x');
    const unsigned long ten = 10;
    EXPECT_EQ(
        failureOf([&] { getProtocolDataPacket(io.pair.server, tooMuch, ten, lastTime, prefix); }),
        prefix.hideAsString() + " protocol data packet is too large");
}

TEST(connectionIO, sendDataBufferSendsEverythingAndAdvances) {
    ioPair io;
    const std::string text = "ICY 200 OK\r\n";
    const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
    // Pointer and length are both changed by the call, so an unfinished send could be resumed with
    // the same variables. After 12 bytes sent, length is 0 and data points just past the text.
    unsigned long length = text.size();
    // No fake clock is installed in this test, so the real time is the matching start.
    long lastTime = time(nullptr);
    EXPECT_EQ(sendDataBuffer(io.pair.server, data, length, lastTime, prefix), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    // Zeroed and larger than the text, so the received bytes end in a null and can be read as a C
    // string.
    char got[64] = {};
    EXPECT_EQ(recv(io.pair.client, got, sizeof(got), 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(std::string(got), text);
}

} // namespace
