// The pacing arithmetic: what a sender may send at each moment, when a run is due and how long
// it waits for one.
#include "protocols/sendPacer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// All times are handed to the pacer as arguments, so no test sleeps or depends on the real clock.
const sendPacer::clock::time_point t0{std::chrono::seconds(1000)};

// The wait is 1000us in the rows that are already due, not zero; otherwise it is the time the
// missing bytes take at the rate.
struct paceRow_t {
    const char* name;
    uint32_t rate;
    std::chrono::microseconds after;
    uint64_t alreadySent;
    uint64_t wanted;
    uint64_t allowance;
    bool due;
    std::chrono::microseconds untilDue;
};

TEST(sendPacer, allowsTheRateSinceItStartedPlusAHeadStart) {
    // The allowance is rate times elapsed time plus a quarter second's bytes, less what was sent:
    // 16000 * 0.05 + 4000 - 4000 = 800. With 400 of those 800 there, the wait is 400 / 16000 s =
    // 25000us. The month row's rate times microseconds, about 3.24e19, would exceed 64 bits.
    const paceRow_t rows[] = {
        {"the head start at once", 16000, 0us, 0, 32768, 4000, true, 1000us},
        {"head start spent", 16000, 0us, 4000, 32768, 0, false, 50000us},
        {"a smallest run later", 16000, 50000us, 4000, 32768, 800, true, 1000us},
        {"part of a smallest run", 16000, 25000us, 4000, 32768, 400, false, 25000us},
        {"a short file end is due at once", 16000, 10000us, 4000, 100, 160, true, 1000us},
        {"ten seconds", 16000, 10s, 0, 32768, 164000, true, 1000us},
        {"rate 0 counts as 1", 0, 4s, 0, 32768, 4, true, 1000us},
        {"a month at a high rate does not overflow", 12500000, std::chrono::hours(24 * 30), 0,
         32768, 32400003125000ull, true, 1000us},
    };
    for (const paceRow_t& row : rows) {
        SCOPED_TRACE(row.name);
        sendPacer pacer;
        pacer.start(row.rate, t0);
        pacer.sent(row.alreadySent);
        const auto now = t0 + row.after;
        // Asking spends nothing; only sent() lowers the allowance, so the three queries see the
        // same state.
        EXPECT_EQ(pacer.allowance(now), row.allowance);
        EXPECT_EQ(pacer.due(row.wanted, now), row.due);
        EXPECT_EQ(pacer.untilDue(row.wanted, now), row.untilDue);
    }
}

TEST(sendPacer, neverAllowsMoreThanTheRateOverALongRun) {
    sendPacer pacer;
    pacer.start(16000, t0);
    uint64_t total = 0;
    // Step 0 grants the 4000 head start and each of the 1000 later steps 160 bytes.
    for (int step = 0; step <= 1000; ++step) {
        const auto now = t0 + std::chrono::milliseconds(10 * step);
        const uint64_t run = pacer.allowance(now);
        pacer.sent(run);
        total += run;
    }
    EXPECT_EQ(total, 16000u * 10 + 4000u);
}

} // namespace
