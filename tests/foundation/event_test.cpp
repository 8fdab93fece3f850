// Tests of events (manual and automatic reset), SetEvent / ResetEvent and the wait functions,
// across real threads.
#include "foundation/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Checks events and the two wait functions by return value, by elapsed time on a steady clock and
// by counters that waiting threads raise. The wait functions are expected to give 0 for a time
// out, -1 when an object throws, and otherwise the one-based position of an object, so a single
// object gives 1. Thread bodies capture events and counters by reference, so a test has to join
// its threads before those locals are destroyed.
long msSince(clock_type::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Waits (polling) up to two seconds for a condition another thread brings about.
template <typename P> bool eventually(P predicate) {
    const auto start = clock_type::now();
    // The condition is tested before the clock, so one that already holds returns true without a
    // sleep.
    while (!predicate()) {
        if (msSince(start) > 2000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Throws from both the endless and the timed wait, so that tests can see the wait functions turn
// an exception into -1.
class failingObject : public Win32SyncObject {
public:
    void syncObjectWait() override { throw std::runtime_error("Could not lock mutex"); }
    bool syncObjectTimedWait(int) override { throw std::runtime_error("Could not lock mutex"); }
};

} // namespace

TEST(event, zeroTimeWaitConsumesOnlyAnAutomaticResetEvent) {
    ZELT_namespace::event automatic(false);
    ZELT_namespace::event manual(true);
    EXPECT_FALSE(automatic.timedWait(0));
    // One call passes the event and the next its address, so both forms of argument have to keep
    // working.
    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_TRUE(SetEvent(&manual));
    // The first wait takes the signal of the automatic event and the second finds none.
    EXPECT_TRUE(automatic.timedWait(0));
    EXPECT_FALSE(automatic.timedWait(0));
    // Waiting leaves a manual event set, so both polls succeed until ResetEvent clears it.
    EXPECT_TRUE(manual.timedWait(0));
    EXPECT_TRUE(manual.timedWait(0));
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_FALSE(manual.timedWait(0));
}

TEST(event, oneSetOfAnAutomaticResetEventReleasesExactlyOneWaiter) {
    ZELT_namespace::event e(false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            e.wait();
            ++released;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let them block
    e.set();
    ASSERT_TRUE(eventually([&] { return released == 1; }));
    // Gives a wrongly released second waiter time to count itself; checked at once, the count
    // could still read 1 by luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, released.load());
    EXPECT_FALSE(e.timedWait(0)); // the waiter consumed the signal
    e.set();
    // The last set has to wait until the second waiter is through. Two sets in quick succession
    // could merge into one signal, and a thread would stay blocked in the join below.
    ASSERT_TRUE(eventually([&] { return released == 2; }));
    e.set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(3, released.load());
}

TEST(event, manualResetEventReleasesEveryWaiterAndStaysSet) {
    ZELT_namespace::event e(true);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            e.wait();
            ++released;
        });
    // No pause is needed before this: a thread that reaches its wait late still finds the event
    // set.
    e.set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(3, released.load());
    EXPECT_EQ(1, WaitForSingleObject(e, 0));
}

TEST(event, timedWaitRunsItsFullTimeOut) {
    ZELT_namespace::event e(false);
    for (int timeoutMs : {30, 300}) {
        const auto start = clock_type::now();
        EXPECT_FALSE(e.timedWait(timeoutMs));
        const long elapsed = msSince(start);
        // The lower bound catches a wait that ends early; the extra second above it allows for a
        // busy machine. For 30 ms, results from 30 to 1029 pass.
        EXPECT_GE(elapsed, timeoutMs);
        EXPECT_LT(elapsed, timeoutMs + 1000);
    }
    EXPECT_EQ(0, WaitForSingleObject(e, 20));
}

TEST(event, timedWaitReturnsWhenAnotherThreadSets) {
    ZELT_namespace::event e(false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SetEvent(e);
    });
    const auto start = clock_type::now();
    EXPECT_EQ(1, WaitForSingleObject(e, 5000));
    // The bound lies below the 5000 ms time out, so passing it shows that the set ended the wait.
    EXPECT_LT(msSince(start), 4000);
    // The successful wait has already consumed the signal.
    EXPECT_FALSE(e.timedWait(0));
    setter.join();
}

TEST(event, waitForeverReturnsWhenSet) {
    ZELT_namespace::event e(true);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
    });
    // A time out of -1 waits without limit; the manual event also makes it harmless if the setter
    // runs first.
    EXPECT_EQ(1, WaitForSingleObject(e, -1));
    setter.join();
}

TEST(WaitForSingleObject, failingObjectGivesMinusOne) {
    failingObject broken;
    EXPECT_EQ(-1, WaitForSingleObject(&broken, 0));
    EXPECT_EQ(-1, WaitForSingleObject(&broken, 100));
}

TEST(WaitForMultipleObjects, zeroOrNegativeTimeOutLooksAtNothing) {
    ZELT_namespace::event e(false);
    e.set();
    // The event converts to a base pointer here, so the array refers to it without owning it.
    Win32SyncObject* objects[] = {e};
    EXPECT_EQ(0, WaitForMultipleObjects(1, objects, false, 0));
    EXPECT_EQ(0, WaitForMultipleObjects(1, objects, false, -7));
    EXPECT_TRUE(e.timedWait(0)); // still signalled: nobody polled it
}

TEST(WaitForMultipleObjects, waitAnyGivesTheLowestSignalledIndex) {
    ZELT_namespace::event first(false), middle(false), last(false);
    first.set();
    last.set();
    Win32SyncObject* objects[] = {first, middle, last};
    // Objects are looked at in array order and the scan stops at the first signalled one. Both
    // first and last are set, so the answer is 1 and last is left alone.
    EXPECT_EQ(1, WaitForMultipleObjects(3, objects, false, 100));
    EXPECT_FALSE(first.timedWait(0)); // consumed by the poll
    EXPECT_TRUE(last.timedWait(0));   // never polled: keeps its signal
}

TEST(WaitForMultipleObjects, waitAnyReturnsTheIndexSetByAnotherThread) {
    ZELT_namespace::event a(false), b(false), c(false);
    Win32SyncObject* objects[] = {a, b, c};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(c);
    });
    // The third entry is the one set, so its one-based position is 3.
    EXPECT_EQ(3, WaitForMultipleObjects(3, objects, false, -1));
    setter.join();
}

TEST(WaitForMultipleObjects, waitAllWaitsForEveryObjectAndKeepsTheFirstConsumed) {
    ZELT_namespace::event automatic(false), manual(true);
    automatic.set();
    Win32SyncObject* objects[] = {automatic, manual};
    // Starts at a value that differs from a time out, a failure and a position, so -2 means the
    // wait has not returned.
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, objects, true, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(-2, result.load()); // still waiting for the manual event
    manual.set();
    waiter.join();
    // Success of a wait for all objects is reported as 1, whichever object came last.
    EXPECT_EQ(1, result.load());
    // The automatic event lost its signal to the wait although the manual one was set later; the
    // manual one stays set.
    EXPECT_FALSE(automatic.timedWait(0));
    EXPECT_TRUE(manual.timedWait(0));
}

TEST(WaitForMultipleObjects, timeOutRunsItsFullTime) {
    ZELT_namespace::event a(false), b(true);
    Win32SyncObject* objects[] = {a, b};
    auto start = clock_type::now();
    EXPECT_EQ(0, WaitForMultipleObjects(2, objects, false, 40));
    EXPECT_GE(msSince(start), 40);
    start = clock_type::now();
    // With no objects a wait for any still lasts its 5 ms, and a wait for all gives 0 too, so an
    // empty set does not count as satisfied.
    EXPECT_EQ(0, WaitForMultipleObjects(0, objects, false, 5));
    EXPECT_GE(msSince(start), 5);
    EXPECT_EQ(0, WaitForMultipleObjects(0, objects, true, 5));
}

TEST(WaitForMultipleObjects, pollAcquiresAFreeMutex) {
    ZELT_namespace::event quiet(false);
    ZELT_namespace::mutex m;
    Win32SyncObject* objects[] = {quiet, &m};
    EXPECT_EQ(2, WaitForMultipleObjects(2, objects, false, 100));
    // Another thread has to try, because an attempt by the holder would not show for every kind of
    // mutex that it is taken.
    std::thread other([&m] { EXPECT_FALSE(m.timedLock(0)); });
    other.join();
    // The successful wait left this thread holding the mutex, so it has to be released before it
    // is destroyed.
    m.unlock();
}

namespace {

// The calling thread's count of the times it gave up the processor of its own accord (a sleep,
// a wait), from /proc.
long voluntarySwitchesOfThisThread() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The match is tied to the start of the line because the nonvoluntary_ctxt_switches line
        // contains the same text. stol skips the white space after the colon.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

} // namespace

// A wait over events sleeps until one is set: the waiting thread gives up the processor a few
// times, not once a millisecond.
TEST(WaitForMultipleObjects, sleepsUntilAnEventIsSetInsteadOfPolling) {
    ZELT_namespace::event a(false), b(true);
    Win32SyncObject* objects[] = {a, b};
    std::atomic<long> switches{-1};
    std::atomic<int> result{-2};
    std::thread waiter([&] {
        // The count belongs to the calling thread, so both readings are taken inside the waiter,
        // right around the wait.
        const long before = voluntarySwitchesOfThisThread();
        result = WaitForMultipleObjects(2, objects, false, 5000);
        switches = voluntarySwitchesOfThisThread() - before;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetEvent(b);
    waiter.join();
    EXPECT_EQ(2, result.load());
    ASSERT_GE(switches.load(), 0) << "no count in /proc";
    // Waking every millisecond would give about 200 switches here, ten times the limit.
    EXPECT_LT(switches.load(), 20) << "woke about once a millisecond for 200 ms";
}

// A mutex cannot tell the wait when it is free: it is looked at again until it can be taken.
TEST(WaitForMultipleObjects, aMutexReleasedDuringTheWaitIsAcquired) {
    ZELT_namespace::event quiet(false);
    ZELT_namespace::mutex m;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        m.lock();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m.unlock();
    });
    // The wait must not start before the holder has the mutex, or it would find it free and test
    // nothing.
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    Win32SyncObject* objects[] = {quiet, &m};
    EXPECT_EQ(2, WaitForMultipleObjects(2, objects, false, 5000));
    holder.join();
    m.unlock();
}

TEST(WaitForMultipleObjects, failingObjectGivesMinusOne) {
    ZELT_namespace::event quiet(false);
    failingObject broken;
    Win32SyncObject* objects[] = {quiet, &broken};
    EXPECT_EQ(-1, WaitForMultipleObjects(2, objects, false, 100));
    // Without a time out, this call can return only because the failure ends it.
    EXPECT_EQ(-1, WaitForMultipleObjects(2, objects, true, -1));
}
