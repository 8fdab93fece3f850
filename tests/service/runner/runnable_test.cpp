// The time-slice result record, the one-socket waits and the owner thread of a runnable.
#include "service/runner/runnable.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// timeval is a plain C struct with no operator==, so both of its fields are compared by hand.
bool sameTime(const timeval& a, const timeval& b) {
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

TEST(timeSliceResult, freshAndResetResultsAreEmpty) {
    runnable::timeSliceResult fresh;
    EXPECT_TRUE(fresh.readSet.empty());
    EXPECT_TRUE(fresh.writeSet.empty());
    EXPECT_FALSE(fresh.done);
    EXPECT_FALSE(fresh.runAgain);
    EXPECT_TRUE(sameTime(fresh.timeout, {0, 0}));

    // Each field is first given a value that differs from a fresh one, so a field that reset()
    // left alone would fail its check below.
    runnable::timeSliceResult used;
    used.readSet = {3, 4};
    used.writeSet = {5};
    used.done = true;
    used.runAgain = true;
    used.timeout = {7, 8};
    used.reset();
    EXPECT_TRUE(used.readSet.empty());
    EXPECT_TRUE(used.writeSet.empty());
    EXPECT_FALSE(used.done);
    EXPECT_FALSE(used.runAgain);
    EXPECT_TRUE(sameTime(used.timeout, {0, 0}));
}

TEST(timeSliceResult, copyTakesEveryField) {
    runnable::timeSliceResult a;
    a.readSet = {3};
    a.writeSet = {9, 10};
    a.done = true;
    a.timeout = {2, 5};
    // b goes through the copy constructor and c through assignment to an existing record; the loop
    // holds both to the same values.
    runnable::timeSliceResult b(a);
    runnable::timeSliceResult c;
    c = a;
    for (const auto* r : {&b, &c}) {
        EXPECT_EQ(r->readSet, a.readSet);
        EXPECT_EQ(r->writeSet, a.writeSet);
        EXPECT_TRUE(r->done);
        EXPECT_FALSE(r->runAgain);
        EXPECT_TRUE(sameTime(r->timeout, {2, 5}));
    }
}

// A wait names its socket in one set only, and a limit already used up still waits a second.
TEST(socketWait, waitsOnTheSocketAtLeastOneSecond) {
    // Limits of one second or more pass through unchanged, while 0 and -5 are both raised to 1.
    const struct {
        long seconds;
        time_t expected;
    } cases[] = {{30, 30}, {1, 1}, {0, 1}, {-5, 1}};
    for (const auto& c : cases) {
        // The test never opens a descriptor 7; only the returned record is examined, so the number
        // just has to turn up in the right set.
        const runnable::timeSliceResult reading = waitUntilReadable(7, c.seconds);
        EXPECT_EQ(reading.readSet, std::set<int>{7}) << c.seconds;
        EXPECT_TRUE(reading.writeSet.empty()) << c.seconds;
        EXPECT_TRUE(sameTime(reading.timeout, {c.expected, 0})) << c.seconds;
        const runnable::timeSliceResult writing = waitUntilWritable(7, c.seconds);
        EXPECT_EQ(writing.writeSet, std::set<int>{7}) << c.seconds;
        EXPECT_TRUE(writing.readSet.empty()) << c.seconds;
        EXPECT_TRUE(sameTime(writing.timeout, {c.expected, 0})) << c.seconds;
        EXPECT_FALSE(reading.done || reading.runAgain || writing.done || writing.runAgain);
    }
}

// A sleep waits on no socket, for the time split into seconds and microseconds; one that is due
// already still asks for a time-out, since {0, 0} would ask for none.
TEST(socketWait, aSleepWaitsOnlyForItsTimeAndAtLeastAMicrosecond) {
    // The split carries whole seconds over: 2500000 us becomes {2, 500000} and exactly 1000000 us
    // becomes {1, 0}. Zero and -40 are both raised to {0, 1}.
    const struct {
        long long us;
        timeval expected;
    } cases[] = {{190000, {0, 190000}}, {2500000, {2, 500000}}, {1000000, {1, 0}}, {1, {0, 1}},
                 {0, {0, 1}},           {-40, {0, 1}}};
    for (const auto& c : cases) {
        const runnable::timeSliceResult sleeping = sleepFor(std::chrono::microseconds(c.us));
        EXPECT_TRUE(sleeping.readSet.empty() && sleeping.writeSet.empty()) << c.us;
        EXPECT_FALSE(sleeping.done || sleeping.runAgain) << c.us;
        EXPECT_TRUE(sameTime(sleeping.timeout, c.expected)) << c.us;
    }
}

// A runnable that counts its steps.
class countingRunnable : public runnable {
public:
    timeSliceResult timeSlice() override {
        ++steps;
        return timeSliceResult();
    }
    uniString::utf8 name() const override { return "countingRunnable"; }
    int steps = 0;
};

// Ownership starts with the constructing thread and moves when another thread calls
// adoptOnThisThread(). The former owner loses it at that moment and has to adopt the runnable
// again before it may step it.
TEST(runnableOwner, theCreatingThreadOwnsARunnableUntilAnotherThreadAdoptsIt) {
    countingRunnable r;
    EXPECT_TRUE(r.onOwnerThread());
    r.timeSliceOnOwnerThread();
    EXPECT_EQ(r.steps, 1);

    // A plain bool is enough here, because join() orders the other thread's write before the read
    // below.
    bool ownedThere = false;
    std::thread([&] {
        r.adoptOnThisThread();
        ownedThere = r.onOwnerThread();
    }).join();
    EXPECT_TRUE(ownedThere);
    EXPECT_FALSE(r.onOwnerThread());

    r.adoptOnThisThread();
    EXPECT_TRUE(r.onOwnerThread());
    r.timeSliceOnOwnerThread();
    EXPECT_EQ(r.steps, 2);
}

#ifndef NDEBUG
// The ownership check is expected only where NDEBUG is not defined, so this test is compiled under
// the same condition.
TEST(runnableOwnerDeathTest, steppingOnAThreadThatDoesNotOwnItFailsInDebugBuilds) {
    // The threadsafe style runs the test again in a fresh process instead of continuing from a
    // bare fork, which suits a test that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    countingRunnable r;
    // The adopting thread has already ended, yet the runnable still belongs to it and not to the
    // main thread.
    std::thread([&] { r.adoptOnThisThread(); }).join();
    EXPECT_DEATH(r.timeSliceOnOwnerThread(), "stepped on a thread that does not own it");
    // EXPECT_DEATH runs its statement in a child process, so the count in this process stays at 0.
    EXPECT_EQ(r.steps, 0);
}
#endif

} // namespace
