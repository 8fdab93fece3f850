// Tests of readWriteLock: shared readers, exclusive writers, waiting writers first.
#include "foundation/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
// Sets readers and writers on other threads against a lock that the test's thread holds, and sees
// from flags or a noted order who got in. The pauses give those threads time to reach the lock
// before the test looks or goes on.
void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

TEST(readWriteLock, readersShareTheLock) {
    readWriteLock rw;
    rw.readLock();
    // Atomic because one thread writes it while another may read it.
    std::atomic<bool> secondIn{false};
    std::thread reader([&] {
        stackReadLock guard(rw);
        secondIn = true;
    });
    reader.join(); // would hang if readers excluded each other
    EXPECT_TRUE(secondIn.load());
    rw.readUnlock();
}

TEST(readWriteLock, writerExcludesReadersUntilItUnlocks) {
    readWriteLock rw;
    rw.writeLock();
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        stackReadLock guard(rw);
        readerIn = true;
    });
    pause(30);
    EXPECT_FALSE(readerIn.load());
    // Must come before the join, since the reader cannot end while the write lock is held.
    rw.writeUnlock();
    reader.join();
    EXPECT_TRUE(readerIn.load());
}

TEST(readWriteLock, writeUnlockLetsAWaitingWriterIn) {
    readWriteLock rw;
    rw.writeLock();
    std::atomic<bool> secondWriterIn{false};
    std::thread writer([&] {
        stackWriteLock guard(rw);
        secondWriterIn = true;
    });
    pause(30);
    EXPECT_FALSE(secondWriterIn.load());
    rw.writeUnlock();
    writer.join();
    EXPECT_TRUE(secondWriterIn.load());
}

TEST(readWriteLock, waitingWriterGoesBeforeNewReaders) {
    readWriteLock rw;
    rw.readLock();
    std::vector<char> order;
    ZELT_namespace::mutex orderLock;
    // Called while the caller holds the read-write lock, so the writer's entry is made before its
    // unlock can let the reader in.
    auto note = [&](char who) {
        stackLock guard(orderLock);
        order.push_back(who);
    };
    std::thread writer([&] {
        stackWriteLock guard(rw);
        note('W');
    });
    pause(30); // the writer now waits for the first reader
    std::thread lateReader([&] {
        stackReadLock guard(rw);
        note('R');
    });
    // Time for the late reader to slip past the waiting writer, if the lock allowed that.
    pause(30);
    {
        stackLock guard(orderLock);
        EXPECT_TRUE(order.empty()); // neither got in past the held read lock
    }
    // The last reader leaves, so the waiting writer gets in, and its unlock then admits the late
    // reader.
    rw.readUnlock();
    writer.join();
    lateReader.join();
    // Asserted first, because the lines below index both entries.
    ASSERT_EQ(2u, order.size());
    EXPECT_EQ('W', order[0]);
    EXPECT_EQ('R', order[1]);
}
