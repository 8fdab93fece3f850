// The log flood limiter: how lines are grouped into kinds, how many of a kind pass in a second,
// and the line that says how many were left out. Time is given to it explicitly.
#include "foundation/logFloodLimiter.h"

#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZELT_logger::message;

// Feeds made-up lines with invented clock seconds to the limiter and compares the result with what
// the log capture holds. Grouping is checked on its own through kindOf(); the fixture's tests go
// through post(), which lets a line pass or counts it. Such a count is written later, when a line
// of a newer second arrives or when flush() is given a newer second. Reading the captured text
// stops the capture, so a test calls written() once, after its last post or flush.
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
    // The text has no tag or bracket to drop, so only the length limit can shorten it, and a long
    // line cannot make a kind of its full size.
    EXPECT_EQ(logFloodLimiter::kindOf(std::string(200, 'k')).size(), logFloodLimiter::maxKindBytes);
}

class limiterTest : public ::testing::Test {
protected:
    // The capture ends before its texts are read, so lines posted after this call are not part of
    // the list.
    std::vector<std::string> written() {
        log.stop();
        return log.typedTexts();
    }
    // Passes no kind, so the limiter derives it from the text. The default type is what gives the
    // expected lines their leading "E".
    void post(const std::string& text, time_t now, message::message_t type = message::typeError) {
        limiter.post(type, text, now);
    }

    // Declared before the limiter, so it is built first and destroyed last and exists as long as
    // the limiter does.
    kxtest::logCapture log;
    logFloodLimiter limiter;
};

TEST_F(limiterTest, aFloodOfOneKindWritesAFewLinesASecondAndTheCountOfTheRest) {
    // Only the port inside the tag differs, and the tag is not part of the kind, so all 1000 lines
    // count as one kind.
    for (int i = 0; i < 1000; ++i) {
        post("[SRC 10.0.0.1:" + std::to_string(i) + "] Remote socket closed while waiting for data",
             100);
    }
    // No flush is needed here: the first line of second 101 ends second 100, and the count is
    // written ahead of that line.
    post("[SRC 10.0.0.1:1] Remote socket closed while waiting for data", 101);
    const std::vector<std::string> lines = written();
    // The lines that passed, the count and the line of second 101. With five passing, 1000 - 5
    // gives the 995 in the text.
    ASSERT_EQ(lines.size(), logFloodLimiter::linesPerSecond + 2);
    EXPECT_EQ(lines[0], "E [SRC 10.0.0.1:0] Remote socket closed while waiting for data");
    EXPECT_EQ(lines[logFloodLimiter::linesPerSecond],
              "E [LOG] Left out 995 more lines like `Remote socket closed while waiting for "
              "data' in 1 second");
    EXPECT_EQ(lines.back(), "E [SRC 10.0.0.1:1] Remote socket closed while waiting for data");
}

TEST_F(limiterTest, kindsAreCountedApart) {
    // Five of each kind just reach the limit of a second. Counted together, the ten lines would
    // exceed it and some would be missing.
    for (int i = 0; i < 5; ++i) {
        post("[SRC 10.0.0.1:1] Timeout waiting for data", 100);
        post("[10.0.0.1] IP in ban list. Disconnecting", 100, message::typeInfo);
    }
    EXPECT_EQ(written().size(), 10u);
}

TEST_F(limiterTest, flushWritesTheCountOnceTheSecondIsOver) {
    // Eight lines against a limit of five leave three out. The count takes the type of the lines
    // it stands for, hence the "W" below.
    for (int i = 0; i < 8; ++i) {
        post("[SRC 10.0.0.1:1] Timeout waiting for data", 100, message::typeWarning);
    }
    limiter.flush(100); // the second is not over yet
    // Four seconds have gone by, but the lines all fell into second 100, so the text still says
    // "in 1 second".
    limiter.flush(104);
    limiter.flush(105); // nothing more to say
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(),
              "W [LOG] Left out 3 more lines like `Timeout waiting for data' in 1 second");
}

TEST_F(limiterTest, lineKindsBeyondTheTableShareOneLimit) {
    // The number stands in the text and not in a tag, so each line is a kind of its own. The first
    // maxKinds lines fill the table and pass; the other 50 share one limit, of which five pass and
    // 45 are left out.
    for (size_t k = 0; k < logFloodLimiter::maxKinds + 50; ++k) {
        post("kind " + std::to_string(k) + " happened", 100);
    }
    limiter.flush(101);
    const std::vector<std::string> lines = written();
    EXPECT_EQ(lines.size(), logFloodLimiter::maxKinds + logFloodLimiter::linesPerSecond + 1);
    EXPECT_EQ(lines.back(), "E [LOG] Left out 45 lines of further kinds in 1 second");
}

// Lines that quote long peer texts: the first long line of a second always goes out, then only
// as many as fit the allowance, whatever their kinds; a kind the caller names groups lines whose
// numbers differ, and short lines keep their own limits.
TEST_F(limiterTest, longLinesOfEveryKindShareOneAllowanceASecond) {
    const std::string document(4000, 'x');
    // All 60 lines fall into second 100: 20 of each long kind and 20 short ones.
    for (int id = 0; id < 20; ++id) {
        for (const char* kind : {"Got complete metadata message", "conversion error"}) {
            // Naming the kind keeps the lines together although their ids differ; derived from the
            // text, a number outside the tag would split them, as in the test above.
            limiter.post(message::typeInfo, kind,
                         "[SRC 10.0.0.1:1 sid=2] " + std::string(kind) +
                             " id=" + std::to_string(id) + " content=" + document,
                         100);
        }
        limiter.post(message::typeInfo, "[SRC 10.0.0.1:1] short line", 100);
    }
    limiter.flush(101);
    const std::vector<std::string> lines = written();
    // Two long lines, the short lines up to their own limit, and one count for each of the three
    // kinds.
    ASSERT_EQ(lines.size(), 2u + logFloodLimiter::linesPerSecond + 3);
    EXPECT_EQ(lines[0].rfind("I [SRC 10.0.0.1:1 sid=2] Got complete metadata message id=0 ", 0),
              0u);
    EXPECT_EQ(lines[1].rfind("I [SRC 10.0.0.1:1 sid=2] conversion error id=0 ", 0), 0u);
    EXPECT_EQ(lines[2], "I [SRC 10.0.0.1:1] short line");
    // The counts are expected in the order in which the kinds first came. Each long kind lost 20 -
    // 1 = 19 lines, the short one 20 - 5 = 15.
    const std::vector<std::string> leftOut(lines.end() - 3, lines.end());
    EXPECT_EQ(leftOut[0], "I [LOG] Left out 19 more lines like `Got complete metadata message' "
                          "in 1 second");
    EXPECT_EQ(leftOut[1], "I [LOG] Left out 19 more lines like `conversion error' in 1 second");
    EXPECT_EQ(leftOut[2], "I [LOG] Left out 15 more lines like `short line' in 1 second");
}

TEST_F(limiterTest, oneLineLongerThanTheAllowanceStillGoesOutOnceASecond) {
    // Three times the allowance can never fit into it, so the line gets out only because the first
    // long line of a second always passes.
    const std::string huge(3 * logFloodLimiter::longBytesPerSecond, 'h');
    // The second post of each second is left out. Its count appears when the next second begins,
    // and for second 102 through the flush below.
    for (time_t second = 100; second < 103; ++second) {
        limiter.post(message::typeError, "huge", huge, second);
        limiter.post(message::typeError, "huge", huge, second);
    }
    limiter.flush(104);
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 6u); // per second: the line, then the count of the one left out
    EXPECT_EQ(lines[1], "E [LOG] Left out 1 more lines like `huge' in 1 second");
}

TEST_F(limiterTest, aQuietKindGivesItsPlaceUp) {
    // Fills the table to its last place with kinds that have one line each.
    for (size_t k = 0; k < logFloodLimiter::maxKinds; ++k) {
        post("kind " + std::to_string(k), 100);
    }
    // After 100 quiet seconds the old kinds must have left the table. Otherwise the new kind would
    // fall under the shared limit and its count would speak of further kinds instead of naming it.
    limiter.flush(200);
    for (int i = 0; i < 10; ++i) {
        post("a new kind", 200);
    }
    limiter.flush(201);
    EXPECT_EQ(written().back(), "E [LOG] Left out 5 more lines like `a new kind' in 1 second");
}

} // namespace
