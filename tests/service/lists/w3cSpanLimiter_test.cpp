// The W3C span line limiter: how many span lines of a stream a second are written, and the
// remark that counts the others once the second is over.
#include "service/lists/w3cSpanLimiter.h"

#include "service/lists/w3cLog.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Counts span lines per stream and second at times the cases choose, and reads the outcome from
// the W3C file. countSpan says whether a line may be written and itself counts those that may not,
// so no second call is needed; flush writes the remarks for seconds that are over.
class w3cSpanLimiterTest : public ::testing::Test {
protected:
    void SetUp() override { w3cLogOpen(uniString::utf8(folder / "w3c.log")); }
    void TearDown() override { w3cLogClose(); }

    // Closing completes the file for reading; opening again appends, so each call returns the
    // whole text so far. With nothing written the result is empty.
    std::string w3cText() {
        w3cLogClose();
        const std::string text = tempFolder::read(folder / "w3c.log");
        w3cLogOpen(uniString::utf8(folder / "w3c.log"));
        return text;
    }

    // Counts n span lines of the stream at now; how many are written.
    unsigned spans(unsigned long stream, unsigned n, time_t now) {
        unsigned written = 0;
        for (unsigned i = 0; i < n; ++i) {
            written += limiter.countSpan(stream, now) ? 1 : 0;
        }
        return written;
    }

    tempFolder folder;
    w3cSpanLimiter limiter;
};

TEST_F(w3cSpanLimiterTest, aStreamWritesAFewSpanLinesASecondAndCountsTheRest) {
    const unsigned most = w3cSpanLimiter::spanLinesPerSecond;
    const struct {
        const char* name;
        unsigned long stream;
        time_t second;
        unsigned spans;
        unsigned written;
    } rows[] = {
        {"a title change with a few listeners", 1, 100, most, most},
        {"more in that second", 1, 100, 40, 0},
        {"another stream in that second", 2, 100, 3, 3},
        {"the next second", 1, 101, most + 2, most},
        {"much later", 1, 9000, 1, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(spans(row.stream, row.spans, row.second), row.written) << row.name;
    }
    // The spans include the written ones: 5 + 40 = 45 and 5 + 2 = 7. These texts assume five lines
    // a second and change with that constant. Stream 2 and second 9000 left nothing out and get no
    // remark.
    const std::string remarks =
        "#Remark: Left out 40 span lines of listeners of stream 1 in 1 second (45 spans)\n"
        "#Remark: Left out 2 span lines of listeners of stream 1 in 1 second (7 spans)\n";
    limiter.flush(std::numeric_limits<time_t>::max());
    EXPECT_EQ(w3cText(), remarks);
    limiter.flush(std::numeric_limits<time_t>::max());
    EXPECT_EQ(w3cText(), remarks) << "each remark once";
}

TEST_F(w3cSpanLimiterTest, theRemarkWaitsUntilTheSecondIsOver) {
    spans(3, w3cSpanLimiter::spanLinesPerSecond + 1, 200);
    // Second 200 is still running, so the one line over the allowance stays unreported until
    // flush(201).
    limiter.flush(200);
    EXPECT_EQ(w3cText(), "");
    limiter.flush(201);
    EXPECT_EQ(w3cText(),
              "#Remark: Left out 1 span line of listeners of stream 3 in 1 second (6 spans)\n");
}

} // namespace
