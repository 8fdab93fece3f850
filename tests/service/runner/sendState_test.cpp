// The shared send state over loopback sockets: the bytes a peer receives, the hand-over to the
// queued follow-up, the wait on a full socket and the failures that pass through.
#include "service/runner/sendState.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "support/fakeClock.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

const uniString::utf8 prefix("[DST 127.0.0.1:1]");

// A protocol class in miniature: two states and the send state between them.
struct owner_t {
    typedef runnable::timeSliceResult (owner_t::*state_t)();
    runnable::timeSliceResult state_Send() { return out.send(socket, lastTime, prefix, state); }
    runnable::timeSliceResult state_Done() { return runnable::timeSliceResult(); }

    int socket = -1;
    long lastTime = static_cast<long>(::time(nullptr));
    state_t state = &owner_t::state_Send;
    sendState<state_t> out;
};

// Far more than a loopback connection holds in flight, so that the socket fills.
constexpr size_t bigSend = 32 * 1024 * 1024;

// The server side of a pair, non-blocking as the protocol objects use it. The buffers keep
// their default sizes: small ones make every drained window wait for a delayed
// acknowledgement.
struct sendPair {
    sendPair() {
        socketOps::setNonblock(pair.server, true);
        owner.socket = pair.server;
    }
    std::string received(int waitMs = 100) { return kxtest::readAvailable(pair.client, waitMs); }
    kxtest::connectedPair pair;
    owner_t owner;
};

std::string failureOf(owner_t& owner) {
    try {
        owner.state_Send();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(sendState, sendsACopyOfTheTextThenHandsOverToTheFollowUp) {
    sendPair io;
    io.owner.out.queue(uniString::utf8("ICY 200 OK\r\n\r\n"), &owner_t::state_Done);
    const runnable::timeSliceResult r = io.owner.state_Send();
    EXPECT_TRUE(r.runAgain);
    EXPECT_TRUE(r.writeSet.empty());
    EXPECT_TRUE(io.owner.state == &owner_t::state_Done);
    EXPECT_EQ(io.received(), "ICY 200 OK\r\n\r\n");
}

// Progress is read and recorded with the service clock that the owners judge their time-outs
// by; a send timed by another clock would time out at once here, or record a time the owner's
// own checks cannot compare with.
TEST(sendState, progressIsTimedWithTheServiceClock) {
    kxtest::fakeClock clock; // far from the system clock
    sendPair io;
    io.owner.lastTime = static_cast<long>(clock.time()) - 5;
    io.owner.out.queue(uniString::utf8("ICY 200 OK\r\n\r\n"), &owner_t::state_Done);
    const runnable::timeSliceResult r = io.owner.state_Send();
    EXPECT_TRUE(r.runAgain);
    EXPECT_EQ(io.owner.lastTime, static_cast<long>(clock.time()));
    EXPECT_EQ(io.received(), "ICY 200 OK\r\n\r\n");
}

// With the owner's own send step: the step is called until everything went or it took none;
// then the owner's wait, and the next call goes on where the last one stopped.
TEST(sendState, theOwnersStepSendsWhatItTakesAndItsWaitFollowsAFullSocket) {
    owner_t owner;
    owner.out.queue(uniString::utf8("abcdefgh"), &owner_t::state_Done);
    std::string sent;
    size_t room = 5;
    const auto step = [&](const unsigned char* data, unsigned long n) -> unsigned long {
        const unsigned long took = std::min<unsigned long>(n, std::min<size_t>(room, 2));
        sent.append(reinterpret_cast<const char*>(data), took);
        room -= took;
        return took;
    };
    const auto wait = [] {
        runnable::timeSliceResult r;
        r.timeout = {7, 0};
        return r;
    };
    runnable::timeSliceResult r = owner.out.sendWith(step, wait, owner.state);
    EXPECT_EQ(sent, "abcde");
    EXPECT_EQ(r.timeout.tv_sec, 7) << "the owner's wait";
    EXPECT_TRUE(owner.state == &owner_t::state_Send);
    room = 100;
    r = owner.out.sendWith(step, wait, owner.state);
    EXPECT_EQ(sent, "abcdefgh");
    EXPECT_TRUE(r.runAgain);
    EXPECT_TRUE(owner.state == &owner_t::state_Done);
}

TEST(sendState, sendsBorrowedBytesAsTheyAre) {
    sendPair io;
    const unsigned char bytes[] = {'O', 'K', '2', 0, '\r', '\n'};
    io.owner.out.queue(bytes, sizeof(bytes), &owner_t::state_Done);
    EXPECT_TRUE(io.owner.state_Send().runAgain);
    EXPECT_EQ(io.received(), std::string("OK2\0\r\n", 6));
}

TEST(sendState, aFullSocketWaitsForWritabilityAndResumesWhereItStopped) {
    sendPair io;
    std::string text(bigSend, 'a');
    for (size_t i = 0; i < text.size(); i += 4096) {
        text[i] = static_cast<char>('b' + (i / 4096) % 20);
    }
    io.owner.lastTime = static_cast<long>(::time(nullptr));
    io.owner.out.queue(uniString::utf8(text), &owner_t::state_Done);

    runnable::timeSliceResult r = io.owner.state_Send();
    ASSERT_FALSE(r.runAgain) << "the queue should not fit the socket at once";
    EXPECT_EQ(r.writeSet, std::set<int>{io.pair.server});
    EXPECT_TRUE(r.readSet.empty());
    // The send limit counted from the last progress (a second may turn meanwhile).
    EXPECT_LE(r.timeout.tv_sec, globalConfig.autoDumpSourceTime() + 1);
    EXPECT_GE(r.timeout.tv_sec, globalConfig.autoDumpSourceTime() - 1);
    EXPECT_TRUE(io.owner.state == &owner_t::state_Send);

    std::string got;
    while (!r.runAgain && got.size() < text.size()) {
        got += io.received(0);
        r = io.owner.state_Send();
        if (!r.runAgain) {
            pollfd p{io.pair.client, POLLIN, 0};
            poll(&p, 1, 1000);
        }
    }
    got += io.received();
    EXPECT_TRUE(r.runAgain);
    EXPECT_TRUE(io.owner.state == &owner_t::state_Done);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

TEST(sendState, failuresCarryThePrefixAndKeepTheSendState) {
    {
        sendPair io;
        io.owner.lastTime -= globalConfig.autoDumpSourceTime();
        io.owner.out.queue(uniString::utf8("late"), &owner_t::state_Done);
        EXPECT_EQ(failureOf(io.owner), prefix.hideAsString() + " Timeout waiting to send data");
        EXPECT_TRUE(io.owner.state == &owner_t::state_Send);
        EXPECT_EQ(io.received(), "");
    }
    {
        // Sending after our own shutdown fails with EPIPE.
        sendPair io;
        ASSERT_EQ(0, ::shutdown(io.pair.server, SHUT_WR));
        io.owner.out.queue(uniString::utf8("late"), &owner_t::state_Done);
        EXPECT_EQ(failureOf(io.owner), prefix.hideAsString() +
                                           " Socket error while waiting to send data. " +
                                           socketErrorString(EPIPE));
        EXPECT_TRUE(io.owner.state == &owner_t::state_Send);
    }
}

} // namespace
