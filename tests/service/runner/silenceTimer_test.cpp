// The silence limit at sub-second precision: when a limit in seconds is reached and what is
// left of it, on the settable clock.
#include "service/runner/silenceTimer.h"

#include "service/runner/runnable.h"
#include "support/fakeClock.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;

TEST(silenceTimer, aLimitIsReachedAfterExactlyThatMuchSilence) {
    // What is left is the limit minus the silence, never below zero: 1 s less 256 ms leaves 744000
    // us, and 5000 ms of silence still leaves 0. Reaching the limit exactly counts as reached, so
    // a limit of 0 is reached at once.
    const struct {
        long limit;
        long long silentMs;
        bool reached;
        long long leftUs;
    } rows[] = {
        {1, 0, false, 1000000}, {1, 256, false, 744000},  {1, 999, false, 1000}, {1, 1000, true, 0},
        {1, 5000, true, 0},     {30, 29999, false, 1000}, {30, 30000, true, 0},  {0, 0, true, 0},
    };
    for (const auto& row : rows) {
        kxtest::fakeClock clock;
        clock.advanceMilliseconds(900); // a second boundary lies within the silence
        // The silence counts from construction, so the timer must be made after the clock's first
        // advance and before the second.
        const silenceTimer silence;
        clock.advanceMilliseconds(row.silentMs);
        const serviceSteadyTime now = serviceSteadyNow();
        EXPECT_EQ(silence.reached(row.limit, now), row.reached) << row.limit << " " << row.silentMs;
        EXPECT_EQ(silence.left(row.limit, now), microseconds(row.leftUs))
            << row.limit << " " << row.silentMs;
    }
}

TEST(silenceTimer, progressStartsTheSilenceAgain) {
    kxtest::fakeClock clock;
    silenceTimer silence;
    // Ten gaps of 900 ms add up to 9 s, but each stays below the 1 s limit. Without renew() the
    // second round would already see 1800 ms.
    for (int write = 0; write < 10; ++write) {
        clock.advanceMilliseconds(900);
        EXPECT_FALSE(silence.reached(1, serviceSteadyNow()));
        silence.renew();
    }
    clock.advanceMilliseconds(1000);
    EXPECT_TRUE(silence.reached(1, serviceSteadyNow()));
}

// Unlike the wait given in whole seconds, this one keeps the fraction: 2500000 us splits into 2 s
// and 500000 us. A wait of zero is raised to 1000 us.
TEST(silenceTimer, aWaitOfLessThanASecondIsGivenToTheNetworkThread) {
    const runnable::timeSliceResult r = waitUntilReadable(3, microseconds(744000));
    EXPECT_EQ(r.timeout.tv_sec, 0);
    EXPECT_EQ(r.timeout.tv_usec, 744000);
    EXPECT_EQ(waitUntilReadable(3, microseconds(2500000)).timeout.tv_sec, 2);
    EXPECT_EQ(waitUntilReadable(3, microseconds(2500000)).timeout.tv_usec, 500000);
    EXPECT_EQ(waitUntilReadable(3, microseconds(0)).timeout.tv_usec, 1000) << "never no wait";
}

} // namespace
