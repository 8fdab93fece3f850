// The source-login guard over the two local source kinds (the v1 source and the Quillon 2
// source), each attempt over a loopback socket pair stepped on the test thread under the
// settable clock: an address that failed ten times waits before its next password is judged,
// holding no socket event; other addresses are not slowed; a success forgets the failures; too
// many waiting attempts of one address are refused unjudged with the kind's usual refusal; the
// failures are summarised per address and second.
#include "protocols/quillon/protocol_quil2Source.h"
#include "protocols/v1/protocol_larkspanSource.h"

#include "service/lists/loginGuard.h"
#include "service/stream/streamData.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/loopbackSockets.h"
#include "support/protocolDriver.h"
#include "support/quil2Encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string guesser = "192.0.2.7";
const std::string bystander = "192.0.2.8";

// One login attempt: its connection and its feeder, after the feeder's first step.
struct attempt_t {
    kxtest::connectedPair pair;
    std::unique_ptr<runnable> feeder;
    runnable::timeSliceResult first;
};

// One row a kind: how an attempt with a password from an address begins, how its reply reads
// from the bytes the encoder received (empty: none yet), and the kind's replies.
struct sourceKindRow {
    const char* name;
    std::unique_ptr<runnable> (*make)(int socket, const std::string& address, int port,
                                      const std::string& password);
    std::string (*reply)(std::string& received);
    const char* accepted;
    const char* refused;
};

std::unique_ptr<runnable> v1Source(int socket, const std::string& address, int port,
                                   const std::string& password) {
    return std::make_unique<protocol_larkspanSource>(socket, "encoder.example", address, port,
                                                     password);
}

std::string v1Reply(std::string& received) {
    return received;
}

std::unique_ptr<runnable> quil2Source(int socket, const std::string& address, int port,
                                      const std::string& password) {
    const std::string login = kxtest::quilTextFrame(0x1001, "2:1:dj:" + password);
    return std::make_unique<protocol_quil2Source>(
        socket, "encoder.example", address, port,
        reinterpret_cast<const unsigned char*>(login.data()), login.size(), true);
}

std::string quil2Reply(std::string& received) {
    const std::vector<kxtest::quilMessage_t> frames = kxtest::takeQuilFrames(received);
    return frames.empty() ? std::string() : frames.front().text();
}

const sourceKindRow kinds[] = {
    {"v1 source", v1Source, v1Reply, "OK2\r\nicy-caps:11\r\n\r\n", "invalid password\r\n"},
    {"Quillon 2 source", quil2Source, quil2Reply, "ACK:2:Allow", "NAK:2:Deny"},
};

class sourceLoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        streamData::killAllStreams();
        processSourceLoginGuard().clearForTesting();
        kxtest::loadConfigLines({"password=sourcepass", "adminpassword=adminpass", "yp2=0"});
    }
    void TearDown() override {
        processSourceLoginGuard().clearForTesting();
        streamData::killAllStreams();
        globalConfig.clearAll();
    }

    static std::unique_ptr<attempt_t> start(const sourceKindRow& kind, const std::string& password,
                                            const std::string& address) {
        auto attempt = std::make_unique<attempt_t>();
        kxtest::makeNonBlocking(attempt->pair.server);
        attempt->feeder = kind.make(attempt->pair.server, address,
                                    kxtest::boundPortOf(attempt->pair.client), password);
        attempt->pair.server = -1;
        attempt->first = kxtest::stepOnce(*attempt->feeder).last;
        return attempt;
    }
    // Steps the attempt until its reply came.
    static std::string answerOf(const sourceKindRow& kind, attempt_t& attempt) {
        std::string received;
        std::string reply;
        for (int i = 0; i < 40 && reply.empty(); ++i) {
            received += kxtest::readAvailable(attempt.pair.client, 5);
            reply = kind.reply(received);
            if (reply.empty()) {
                kxtest::stepOnce(*attempt.feeder);
            }
        }
        return reply;
    }
    // The attempt waits on its time-out alone: no socket event, and nothing sent yet.
    static void expectWaiting(attempt_t& attempt, long seconds, const char* what) {
        EXPECT_FALSE(attempt.first.done) << what;
        EXPECT_EQ(attempt.first.timeout.tv_sec, seconds) << what;
        EXPECT_TRUE(attempt.first.readSet.empty() && attempt.first.writeSet.empty()) << what;
        const runnable::timeSliceResult again = kxtest::stepOnce(*attempt.feeder).last;
        EXPECT_EQ(again.timeout.tv_sec, seconds) << what << ": stepped again, still waiting";
        EXPECT_EQ(kxtest::readAvailable(attempt.pair.client, 5), "") << what;
    }
    static void fail(const sourceKindRow& kind, unsigned times) {
        for (unsigned i = 0; i < times; ++i) {
            auto attempt = start(kind, "guess" + std::to_string(i), guesser);
            EXPECT_EQ(answerOf(kind, *attempt), kind.refused) << kind.name << ", failure " << i;
        }
    }
};

TEST_F(sourceLoginGuardTest, aGuessingAddressWaitsBeforeItsPasswordIsJudged) {
    for (const sourceKindRow& kind : kinds) {
        SCOPED_TRACE(kind.name);
        processSourceLoginGuard().clearForTesting();
        kxtest::fakeClock clock;
        kxtest::logCapture log;
        fail(kind, loginGuard::failuresBeforeDelay);

        auto other = start(kind, "sourcepass", bystander);
        EXPECT_EQ(answerOf(kind, *other), kind.accepted) << "another address is not slowed";

        auto right = start(kind, "sourcepass", guesser);
        expectWaiting(*right, 1, "the right password from the guessing address");
        clock.advance(1);
        EXPECT_EQ(answerOf(kind, *right), kind.accepted);

        auto afterSuccess = start(kind, "wrong", guesser);
        EXPECT_FALSE(afterSuccess->first.timeout.tv_sec > 0 &&
                     afterSuccess->first.readSet.empty() && afterSuccess->first.writeSet.empty())
            << "the success forgot the failures";
        EXPECT_EQ(answerOf(kind, *afterSuccess), kind.refused);

        processSourceLoginGuard().flush(clock.time() + 1);
        log.stop();
        EXPECT_EQ(log.count('W', "[SRC] 10 failed source logins from " + guesser), 1u);
        EXPECT_EQ(log.count('W', "[SRC] 1 failed source login from " + guesser), 1u);
        EXPECT_EQ(log.count('W', "[SRC] 1 failed source login from " + bystander), 0u);
    }
}

// Parallel connections guess no faster: beyond the waiting ones, an attempt of the address is
// refused at once, its password unjudged (the right one too), with the kind's usual refusal. An
// attempt that goes while it waits no longer counts among them.
TEST_F(sourceLoginGuardTest, tooManyWaitingAttemptsAreRefusedUnjudged) {
    for (const sourceKindRow& kind : kinds) {
        SCOPED_TRACE(kind.name);
        processSourceLoginGuard().clearForTesting();
        kxtest::fakeClock clock;
        fail(kind, loginGuard::failuresBeforeDelay);
        std::vector<std::unique_ptr<attempt_t>> waiting;
        for (unsigned i = 0; i < loginGuard::maxWaitingAttempts; ++i) {
            waiting.push_back(start(kind, "sourcepass", guesser));
            expectWaiting(*waiting.back(), 1, "a waiting attempt");
        }
        auto refused = start(kind, "sourcepass", guesser);
        EXPECT_EQ(answerOf(kind, *refused), kind.refused);

        waiting.pop_back();
        auto next = start(kind, "sourcepass", guesser);
        expectWaiting(*next, 1, "in the place of the attempt that went");
    }
}

} // namespace
