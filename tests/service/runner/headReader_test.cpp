// The head reader over loopback sockets: lines split from a buffer, the bytes after the head kept
// for the next state, and the three bounds (line size, head size, head time from its start).
#include "service/runner/headReader.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "support/fakeClock.h"
#include "support/loopbackSockets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

const uniString::utf8 prefix("[DST 127.0.0.1:1]");

class headReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        socketOps::setNonblock(pair.server, true);
        // The time limit counts from this moment, so a head has to be started before the first
        // getLine.
        reader.startHead(clock.time());
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        pollfd p{pair.server, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
    }
    // Reads lines until one is not complete; returns them.
    std::vector<std::string> lines() {
        // Stops at the first non-zero result, which is the seconds left for an unfinished line.
        // The local line is then dropped, but the partial bytes stay in the reader for a later
        // call.
        std::vector<std::string> out;
        uniString::utf8 line;
        while (reader.getLine(pair.server, line, prefix) == 0) {
            out.push_back(line.hideAsString());
        }
        return out;
    }
    // Takes complete lines until getLine throws and returns that text. An empty result means the
    // reader merely ran out of complete lines, with the bytes so far accepted.
    std::string failure() {
        try {
            uniString::utf8 line;
            while (reader.getLine(pair.server, line, prefix) == 0) {
            }
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
    // Empties the reader's own buffer through take, in pieces of at most 7 bytes, until it gives
    // 0. The socket is not read here.
    std::string rest() {
        std::string out;
        unsigned char buffer[7];
        size_t n = 0;
        while ((n = reader.take(buffer, sizeof(buffer))) != 0) {
            out.append(reinterpret_cast<char*>(buffer), n);
        }
        return out;
    }

    kxtest::fakeClock clock;
    kxtest::connectedPair pair;
    headReader reader;
};

TEST_F(headReaderTest, splitsLinesAndKeepsWhatFollowsTheHead) {
    send("GET-ish\r\nA: 1\nB: 2\r\n\r\nAUDIO");
    uniString::utf8 line;
    std::vector<std::string> got;
    // Exactly four lines, up to and including the blank one that ends the head. One more getLine
    // would treat the audio bytes as the start of a header line.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(reader.getLine(pair.server, line, prefix), 0);
        got.push_back(line.hideAsString());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"GET-ish\r\n", "A: 1\n", "B: 2\r\n", "\r\n"}));
    EXPECT_EQ(reader.buffered(), 5u);
    EXPECT_EQ(rest(), "AUDIO");
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST_F(headReaderTest, aLineInTwoPiecesCompletesOnceItsEndArrives) {
    send("icy-na");
    uniString::utf8 line;
    // The clock has not moved since startHead, so the full 30 seconds are left.
    EXPECT_EQ(reader.getLine(pair.server, line, prefix), 30);
    send("me: x\r\n");
    EXPECT_EQ(reader.getLine(pair.server, line, prefix), 0);
    EXPECT_EQ(line.hideAsString(), "icy-name: x\r\n");
}

TEST_F(headReaderTest, aLineOfTheLimitPassesAndOneByteMoreIsRefused) {
    const size_t limit = globalConfig.maxHeaderLineSize();
    // The newline is part of the size: limit - 1 letters plus one make a line of exactly the
    // limit. The second line is one byte longer.
    send(std::string(limit - 1, 'a') + "\n");
    EXPECT_EQ(lines().size(), 1u);
    send(std::string(limit, 'b') + "\n");
    EXPECT_EQ(failure(), prefix.hideAsString() + " protocol header line is too large");
}

TEST_F(headReaderTest, aLineWithoutEndPastTheLimitIsRefusedBeforeItEnds) {
    // There is no newline to wait for; the refusal must come from the buffered size alone, or such
    // a line could grow without end.
    send(std::string(globalConfig.maxHeaderLineSize() + 1, 'a'));
    EXPECT_EQ(failure(), prefix.hideAsString() + " protocol header line is too large");
}

// Short lines, each within its own limit, still cannot make the head endless.
TEST_F(headReaderTest, aHeadBeyondItsByteLimitIsRefused) {
    const std::string line = std::string(998, 'x') + "\r\n"; // 1000 bytes
    size_t sent = 0;
    std::string result;
    // Stops at the first refusal. Should none come, the byte count ends the loop and the empty
    // result fails the check below.
    while (sent <= headReader::maxHeadBytes && result.empty()) {
        send(line);
        sent += line.size();
        result = failure();
    }
    EXPECT_EQ(result, prefix.hideAsString() + " protocol header line is too large");
    // The refusal must not come early: without the last line sent, the head was still within its
    // limit.
    EXPECT_GT(sent, headReader::maxHeadBytes - line.size());
    EXPECT_LE(sent, headReader::maxHeadBytes + line.size());
}

// Trickled bytes do not renew the limit: the head's time counts from its start.
TEST_F(headReaderTest, theHeadMustArriveWithinTheLimitFromItsStart) {
    uniString::utf8 line;
    // 10 seconds used leave 20, then 29 leave 1. At 30 the time is up, although a byte has just
    // arrived.
    clock.advance(10);
    send("G");
    EXPECT_EQ(reader.getLine(pair.server, line, prefix), 20);
    clock.advance(19);
    send("E");
    EXPECT_EQ(reader.getLine(pair.server, line, prefix), 1);
    clock.advance(1);
    send("T");
    EXPECT_EQ(failure(), prefix.hideAsString() + " Timeout waiting for data");
}

// Started at a moment of the steady clock, the limit is measured below the second: a head
// begun just before a second boundary has the whole limit after it.
TEST_F(headReaderTest, aSteadyStartIsMeasuredBelowTheSecond) {
    // A limit of one second makes the fractions below matter.
    globalConfig.setOption("autodumpsourcetime", "1");
    clock.advanceMilliseconds(900);
    reader.startHead(serviceSteadyNow());
    uniString::utf8 line;
    // 400 of 1000 ms are used and 600 remain, returned as 1. Counting whole seconds would see the
    // boundary crossed and time out here.
    clock.advanceMilliseconds(400);
    send("G");
    EXPECT_EQ(reader.getLine(pair.server, line, prefix), 1) << "the rest, rounded up";
    // At 999 ms the line still completes; one millisecond later the limit is reached.
    clock.advanceMilliseconds(599);
    send("ET / HTTP/1.0\r\n");
    EXPECT_EQ(reader.getLine(pair.server, line, prefix), 0);
    clock.advanceMilliseconds(1);
    send("Host");
    EXPECT_EQ(failure(), prefix.hideAsString() + " Timeout waiting for data");
    // The configuration is global, so the 30 seconds the other tests count on are put back.
    globalConfig.setOption("autodumpsourcetime", "30");
}

TEST_F(headReaderTest, aNewHeadStartsItsOwnTimeAndKeepsBufferedBytes) {
    send("one\r\ntwo");
    EXPECT_EQ(lines(), std::vector<std::string>{"one\r\n"});
    // Past the 30 seconds of the first head. The new start renews the time but keeps "two"
    // buffered, so the line end sent next completes it.
    clock.advance(40);
    reader.startHead(clock.time());
    send("\r\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"two\r\n"});
}

TEST_F(headReaderTest, thePeersCloseAndSocketErrorsHaveTheLineReadersTexts) {
    send("half");
    ::shutdown(pair.client, SHUT_WR);
    // The unfinished "half" is not handed out as a line; the close is reported instead.
    EXPECT_EQ(failure(), prefix.hideAsString() + " Remote socket closed while waiting for data");
}

} // namespace
