// Tests of conditionVariable with its mutex across real threads.
#include "foundation/threading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {
using clock_type = std::chrono::steady_clock;
}

TEST(conditionVariable, signalWakesAWaiterThatSeesTheChange) {
    ZELT_namespace::mutex m;
    conditionVariable cond;
    bool ready = false;
    bool seen = false;
    std::thread waiter([&] {
        // The wait has to give up m while it blocks, or the main thread could never lock it to set
        // the flag.
        stackLock guard(m);
        while (!ready)
            cond.wait(m);
        seen = true;
    });
    // Makes it likely that the waiter is already blocked. The result doesn't depend on it: a late
    // waiter finds ready set and skips the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        stackLock guard(m);
        ready = true;
        cond.signal();
    }
    waiter.join();
    EXPECT_TRUE(seen);
}

TEST(conditionVariable, broadcastWakesEveryWaiter) {
    ZELT_namespace::mutex m;
    conditionVariable cond;
    bool go = false;
    // Changed only under m, and read without it only after the joins.
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            stackLock guard(m);
            while (!go)
                cond.wait(m);
            ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        stackLock guard(m);
        go = true;
        cond.broadcast();
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(4, woken);
}

TEST(conditionVariable, timedWaitTimesOutNoEarlierThanAsked) {
    ZELT_namespace::mutex m;
    conditionVariable cond;
    // One timeout is well below the other, and each round locks m afresh.
    for (int timeoutMs : {20, 400}) {
        stackLock guard(m);
        const auto start = clock_type::now();
        bool woken = true;
        // A spurious wake-up may end a wait early; only a time-out counts here.
        while (woken)
            woken = cond.timedWait(m, timeoutMs);
        // The cast drops fractions, so 19.9 ms counts as 19 and fails against 20. Repeated waits
        // each use the full timeout, which can only lengthen the total.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
        EXPECT_GE(elapsed.count(), timeoutMs);
    }
}

TEST(conditionVariable, timedWaitReturnsTrueWhenSignalled) {
    ZELT_namespace::mutex m;
    conditionVariable cond;
    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stackLock guard(m);
        ready = true;
        cond.signal();
    });
    stackLock guard(m);
    bool woken = true;
    // If the signal came before this thread got m, ready is already true, the loop is skipped and
    // woken keeps its initial true.
    while (!ready && woken)
        woken = cond.timedWait(m, 5000);
    EXPECT_TRUE(ready);
    EXPECT_TRUE(woken);
    signaller.join();
}
