// The log flood limiter: how lines are grouped into kinds, how many of a kind pass in a second,
// and the line that says how many were left out. Time is given to it explicitly.
#include "foundation/logFloodLimiter.h"

#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZELT_logger::message;

TEST(logFloodLimiter, kindIsTheFixedTextWithoutThePeer) {
    const struct {
        const char* text;
        const char* kind;
    } rows[] = {
        {"[SRC 10.0.0.1:4000] Socket error while waiting for data. err=Connection reset by "
         "peer(104)",
         "Socket error while waiting for data. err=Connection reset by peer"},
        {"[DST 10.0.0.2:81 sid=3] Timeout waiting for data", "Timeout waiting for data"},
        {"[10.0.0.9] IP in ban list. Disconnecting", "IP in ban list. Disconnecting"},
        {"[SRC 1.2.3.4:5] connection rejected. Bad HTTP header string [x\x01y]",
         "connection rejected. Bad HTTP header string"},
        {"[MAIN] Exiting loop", "[MAIN] Exiting loop"}, // a component tag stays
        {"tab\there", "tab?here"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(logFloodLimiter::kindOf(row.text).hideAsString(), row.kind) << row.text;
    }
    EXPECT_EQ(logFloodLimiter::kindOf(std::string(200, 'k')).size(), logFloodLimiter::maxKindBytes);
}

class limiterTest : public ::testing::Test {
protected:
    std::vector<std::string> written() {
        log.stop();
        return log.typedTexts();
    }
    void post(const std::string& text, time_t now, message::message_t type = message::typeError) {
        limiter.post(type, text, now);
    }

    kxtest::logCapture log;
    logFloodLimiter limiter;
};

TEST_F(limiterTest, aFloodOfOneKindWritesAFewLinesASecondAndTheCountOfTheRest) {
    for (int i = 0; i < 1000; ++i) {
        post("[SRC 10.0.0.1:" + std::to_string(i) + "] Remote socket closed while waiting for data",
             100);
    }
    post("[SRC 10.0.0.1:1] Remote socket closed while waiting for data", 101);
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), logFloodLimiter::linesPerSecond + 2);
    EXPECT_EQ(lines[0], "E [SRC 10.0.0.1:0] Remote socket closed while waiting for data");
    EXPECT_EQ(lines[logFloodLimiter::linesPerSecond],
              "E [LOG] Left out 995 more lines like `Remote socket closed while waiting for "
              "data' in 1 second");
    EXPECT_EQ(lines.back(), "E [SRC 10.0.0.1:1] Remote socket closed while waiting for data");
}

TEST_F(limiterTest, kindsAreCountedApart) {
    for (int i = 0; i < 5; ++i) {
        post("[SRC 10.0.0.1:1] Timeout waiting for data", 100);
        post("[10.0.0.1] IP in ban list. Disconnecting", 100, message::typeInfo);
    }
    EXPECT_EQ(written().size(), 10u);
}

TEST_F(limiterTest, flushWritesTheCountOnceTheSecondIsOver) {
    for (int i = 0; i < 8; ++i) {
        post("[SRC 10.0.0.1:1] Timeout waiting for data", 100, message::typeWarning);
    }
    limiter.flush(100); // the second is not over yet
    limiter.flush(104);
    limiter.flush(105); // nothing more to say
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(),
              "W [LOG] Left out 3 more lines like `Timeout waiting for data' in 1 second");
}

TEST_F(limiterTest, lineKindsBeyondTheTableShareOneLimit) {
    for (size_t k = 0; k < logFloodLimiter::maxKinds + 50; ++k) {
        post("kind " + std::to_string(k) + " happened", 100);
    }
    limiter.flush(101);
    const std::vector<std::string> lines = written();
    EXPECT_EQ(lines.size(), logFloodLimiter::maxKinds + logFloodLimiter::linesPerSecond + 1);
    EXPECT_EQ(lines.back(), "E [LOG] Left out 45 lines of further kinds in 1 second");
}

TEST_F(limiterTest, aQuietKindGivesItsPlaceUp) {
    for (size_t k = 0; k < logFloodLimiter::maxKinds; ++k) {
        post("kind " + std::to_string(k), 100);
    }
    limiter.flush(200);
    for (int i = 0; i < 10; ++i) {
        post("a new kind", 200);
    }
    limiter.flush(201);
    EXPECT_EQ(written().back(), "E [LOG] Left out 5 more lines like `a new kind' in 1 second");
}

} // namespace
