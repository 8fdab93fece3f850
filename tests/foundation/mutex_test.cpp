// Tests of ZELT_namespace::mutex, its timed lock in 100 ms steps and the scoped lock.
#include "foundation/threading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Checks the mutex while it is free, held, released during a wait and left through an exception.
// To see a wait, somebody else must own the mutex, so holder locks it on a thread of its own and
// uses two events to keep both threads in step. Times from the steady clock then tell whether a
// call returned at once, ran through its steps or waited for the release.
long msSince(clock_type::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Holds a mutex on another thread until release() is called.
class holder {
public:
    // Returns only after the thread has reported the lock, so the mutex is surely held when the
    // test goes on. The thread keeps a reference, so the mutex must outlive the holder; the tests
    // declare it first.
    explicit holder(ZELT_namespace::mutex& m) : m_held(true), m_release(true) {
        m_thread = std::thread([this, &m] {
            m.lock();
            m_held.set();
            m_release.wait();
            m.unlock();
        });
        m_held.wait();
    }
    void release() { m_release.set(); }
    // The release must come before the join, or the thread would wait forever. A second release
    // after an earlier one does no harm, since the thread waits only once.
    ~holder() {
        release();
        m_thread.join();
    }

private:
    ZELT_namespace::event m_held;
    ZELT_namespace::event m_release;
    std::thread m_thread;
};

} // namespace

TEST(mutex, timedLockOnAFreeMutex) {
    // Zero asks for a single attempt and -1 for an endless wait; other negative values fail. 100
    // gives one whole step, 50 and 99 give none.
    struct row {
        int timeoutMs;
        bool acquired;
    };
    // Below one 100 ms step no attempt is made, even on a free mutex.
    for (row r : {row{0, true}, row{-1, true}, row{100, true}, row{50, false}, row{99, false},
                  row{-5, false}}) {
        ZELT_namespace::mutex m;
        const auto start = clock_type::now();
        EXPECT_EQ(r.acquired, m.timedLock(r.timeoutMs)) << r.timeoutMs;
        // A refusal must also come at once, without a pause.
        EXPECT_LT(msSince(start), 50) << r.timeoutMs;
        if (r.acquired)
            m.unlock();
    }
}

TEST(mutex, timedLockOnAHeldMutexGivesUpAfterWholeSteps) {
    ZELT_namespace::mutex m;
    holder h(m);
    EXPECT_FALSE(m.timedLock(0));
    const auto start = clock_type::now();
    EXPECT_FALSE(m.timedLock(250)); // two attempts, each followed by a 100 ms pause
    const long elapsed = msSince(start);
    // 250 / 100 gives two whole steps, so at least 200 ms pass and the remaining 50 are not waited
    // for. The upper bound is wide to allow for a busy machine.
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 1000);
}

TEST(mutex, timedLockSucceedsWhenReleasedDuringTheWait) {
    ZELT_namespace::mutex m;
    holder h(m);
    // The release at about 50 ms falls into the pause after the first attempt, so a later attempt
    // succeeds long before the 2000 ms are over.
    std::thread releaser([&h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        h.release();
    });
    EXPECT_TRUE(m.timedLock(2000));
    m.unlock();
    releaser.join();
}

TEST(mutex, lockForeverWaitsForTheHolder) {
    ZELT_namespace::mutex m;
    holder h(m);
    std::thread releaser([&h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        h.release();
    });
    const auto start = clock_type::now();
    EXPECT_TRUE(m.timedLock(-1));
    // Less than the 30 ms of the sleep, because the releasing thread may have begun to sleep
    // before the clock was read.
    EXPECT_GE(msSince(start), 25);
    m.unlock();
    releaser.join();
}

TEST(mutex, stackLockReleasesWhenAnExceptionLeavesTheScope) {
    ZELT_namespace::mutex m;
    try {
        stackLock guard(m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    // The guard's destructor ran before the handler was entered, so the mutex is free again.
    EXPECT_TRUE(m.timedLock(0));
    m.unlock();
}

TEST(mutex, stackLockExcludesOtherThreads) {
    ZELT_namespace::mutex m;
    long counter = 0; // deliberately not atomic: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                stackLock guard(m);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 * 20000 = 80000; a lost increment would make it smaller.
    EXPECT_EQ(80000, counter);
}

TEST(mutex, waitForSingleObjectAcquiresAFreeMutex) {
    ZELT_namespace::mutex m;
    EXPECT_EQ(1, WaitForSingleObject(&m, 0));
    // The attempt comes from another thread, because only that shows that others are kept out.
    std::thread other([&m] { EXPECT_FALSE(m.timedLock(0)); }); // this thread holds it now
    other.join();
    m.unlock();
}
