// A listener's limits as its network thread reads them: what the listeners of a stream read in
// one pass they share, and a change of the configuration reaches every listener once the second
// has turned, on a network thread as on any other.
#include "protocols/listenerLimits.h"

#include "config/config.h"
#include "service/runner/threadedRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each step refreshes its limits at the second the test gives and records the send limit.
class limitsReader : public runnable {
public:
    // Holds references only, so the caller's atomics must outlive the runner's use of this object.
    limitsReader(std::atomic<time_t>& now_, std::atomic<long>& seen_, std::atomic<int>& steps_)
        : now(now_), seen(seen_), steps(steps_), limits(0) {}
    timeSliceResult timeSlice() override {
        limits.refresh(1, now.load());
        seen = limits.sendLimit();
        // Counted after the limit is stored, so a test that sees the count rise also finds the
        // value that step recorded.
        ++steps;
        timeSliceResult r;
        // No socket is named, so this 10 ms timeout is what brings the next step and lets a
        // changed second be noticed.
        r.timeout = {0, 10000};
        return r;
    }
    uniString::utf8 name() const override { return "limitsReader"; }

private:
    std::atomic<time_t>& now;
    std::atomic<long>& seen;
    std::atomic<int>& steps;
    listenerLimits limits;
};

// Polls every millisecond for up to 5 seconds and returns false on timeout instead of failing, so
// the caller has to assert the result.
template <typename P> bool eventually(P predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class listenerLimitsTest : public ::testing::Test {
protected:
    // The configuration is global to the process; clearing it on both sides keeps one test's
    // options out of the next.
    void SetUp() override { globalConfig.clearAll(); }
    void TearDown() override { globalConfig.clearAll(); }
};

TEST_F(listenerLimitsTest, aChangeReachesEveryListenerOfANetworkThreadOnceTheSecondTurns) {
    globalConfig.setOption(uniString::utf8("autodumpsourcetime"), "30");
    // The test thread sets this clock while the runner's thread reads it, hence the atomic. It
    // stands at 1000 until the test moves it.
    std::atomic<time_t> now{1000};
    std::atomic<long> first{0}, second{0};
    std::atomic<int> firstSteps{0}, secondSteps{0};
    threadedRunner runner;
    runner.start();
    ASSERT_TRUE(runner.addRunnable(new limitsReader(now, first, firstSteps)));
    ASSERT_TRUE(eventually([&] { return firstSteps > 2; }));
    EXPECT_EQ(first.load(), 30);

    globalConfig.setOption(uniString::utf8("autodumpsourcetime"), "12");
    ASSERT_TRUE(runner.addRunnable(new limitsReader(now, second, secondSteps)));
    ASSERT_TRUE(eventually([&] { return secondSteps > 2; }));
    EXPECT_EQ(second.load(), 12) << "a listener that came later in the second reads afresh";
    EXPECT_EQ(first.load(), 30) << "read at most once a second";

    now = 1001;
    EXPECT_TRUE(eventually([&] { return first.load() == 12; })) << "the second turned";
    EXPECT_EQ(second.load(), 12);
    // Stopped and joined before the atomics that the readers refer to go out of scope.
    runner.stop(true);
    runner.join();
}

TEST_F(listenerLimitsTest, offANetworkThreadEachListenerReadsForItself) {
    globalConfig.setOption(uniString::utf8("autodumpsourcetime"), "7");
    globalConfig.setOption(uniString::utf8("listenertime"), "2");
    listenerLimits a(100);
    a.refresh(1, 100);
    EXPECT_EQ(a.sendLimit(), 7);
    // A listenertime of 2 is two minutes, 120 seconds counted from 100: at 220 exactly 120 have
    // passed, which is not yet over, and 221 is the first second beyond.
    EXPECT_FALSE(a.listeningTimeOver(220));
    EXPECT_TRUE(a.listeningTimeOver(221));
    globalConfig.setOption(uniString::utf8("autodumpsourcetime"), "9");
    listenerLimits b(100);
    b.refresh(1, 100);
    EXPECT_EQ(b.sendLimit(), 9);
    // The second is still 100, the one a last refreshed at, so the new value shows that reread
    // does not wait for the second to turn.
    a.reread(1, 100);
    EXPECT_EQ(a.sendLimit(), 9) << "read again at once";
}

} // namespace
