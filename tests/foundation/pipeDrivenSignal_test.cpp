// Tests of pipeDrivenSignal with both lock types: at most one wake-up pending, readable
// exactly while set, and a select() on another thread woken by set().
#include "foundation/pipeDrivenSignal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Looks at a signal from outside, through the descriptor that test() returns: a poll without
// waiting tells whether it is readable, and a direct read tells how many wake-ups it holds. The
// typed tests run once for each lock type, including one where another thread calls set(). Several
// threads setting at the same time are tried with the real mutex only.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Empty on purpose: it only carries the lock type, which the tests see as TypeParam.
template <typename L> class pipeDrivenSignalTest : public ::testing::Test {};

using lockTypes = ::testing::Types<ZELT_namespace::mutex, nullLock>;
TYPED_TEST_SUITE(pipeDrivenSignalTest, lockTypes);

} // namespace

TYPED_TEST(pipeDrivenSignalTest, clearOnAFreshSignalReturnsAtOnce) {
    pipeDrivenSignal<TypeParam> signal;
    EXPECT_GE(signal.test(), 0);
    EXPECT_FALSE(readable(signal.test()));
    // Nothing was set, so clear() must not wait for a wake-up; if it did, the test would hang
    // here.
    signal.clear();
    EXPECT_FALSE(readable(signal.test()));
}

TYPED_TEST(pipeDrivenSignalTest, readableExactlyWhileSet) {
    pipeDrivenSignal<TypeParam> signal;
    signal.set();
    EXPECT_TRUE(readable(signal.test()));
    signal.clear();
    EXPECT_FALSE(readable(signal.test()));
    signal.set();
    EXPECT_TRUE(readable(signal.test()));
}

TYPED_TEST(pipeDrivenSignalTest, setSetClearLeavesNothingPending) {
    pipeDrivenSignal<TypeParam> signal;
    signal.set();
    signal.set();
    // One clear() is enough for both sets, because the second set() found the signal already set.
    signal.clear();
    EXPECT_FALSE(readable(signal.test()));
    signal.clear(); // clear again must not block on the empty descriptor
    EXPECT_FALSE(readable(signal.test()));
}

TYPED_TEST(pipeDrivenSignalTest, repeatedSetsLeaveOneWakeUpInTheDescriptor) {
    pipeDrivenSignal<TypeParam> signal;
    for (int i = 0; i < 5; ++i)
        signal.set();
    // The read takes eight bytes with the number of wake-ups; five sets must give 1 and not 5.
    uint64_t pending = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof pending), read(signal.test(), &pending, sizeof pending));
    EXPECT_EQ(1u, pending);
}

TYPED_TEST(pipeDrivenSignalTest, setFromAnotherThreadEndsASelect) {
    pipeDrivenSignal<TypeParam> signal;
    std::thread setter([&] {
        // Gives the main thread time to enter select(). If set() came first, the test would still
        // hold, as the descriptor stays readable until it is cleared.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        signal.set();
    });
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(signal.test(), &readSet);
    timeval limit{5, 0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, select(signal.test() + 1, &readSet, nullptr, nullptr, &limit));
    // Clearly below the limit of five seconds, so it was set() that ended the wait and not the
    // time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    setter.join();
    signal.clear();
    EXPECT_FALSE(readable(signal.test()));
}

TEST(pipeDrivenSignal, manyThreadsSettingLeaveOneWakeUp) {
    pipeDrivenSignal<ZELT_namespace::mutex> signal;
    // Repeating the round gives the threads more chances to collide; each round makes 4 * 50 = 200
    // calls.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> setters;
        for (int t = 0; t < 4; ++t)
            setters.emplace_back([&] {
                for (int i = 0; i < 50; ++i)
                    signal.set();
            });
        // All setters must have ended before the read, or a late set() could change what is
        // pending.
        for (auto& t : setters)
            t.join();
        uint64_t pending = 0;
        ASSERT_EQ(static_cast<ssize_t>(sizeof pending),
                  read(signal.test(), &pending, sizeof pending));
        EXPECT_EQ(1u, pending);
        // The flag is still set; restore the descriptor to match it so clear() won't block.
        const uint64_t one = 1;
        ASSERT_EQ(static_cast<ssize_t>(sizeof one), write(signal.test(), &one, sizeof one));
        // Takes the restored wake-up and resets the flag, so the next round starts with a fresh
        // signal.
        signal.clear();
        EXPECT_FALSE(readable(signal.test()));
    }
}
