// Tests of MT_queue across real threads: blocking get, order, the non-blocking members.
#include "foundation/MT_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Covers three situations, each on its own queue: a consumer already waiting when the element
// arrives, single-threaded calls, and seven threads at once. A consumer blocked in get() can only
// be released by an element. So the last test ends its consumers with negative values, pushed once
// the producers are joined.
TEST(MT_queue, getBlocksUntilAnotherThreadPushes) {
    MT_queue<std::string> queue;
    std::string got;
    std::thread consumer([&] { got = queue.get(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(got.empty());
    queue.push("first");
    consumer.join();
    EXPECT_EQ("first", got);
    EXPECT_TRUE(queue.empty());
}

TEST(MT_queue, elementsComeOutInTheOrderPushed) {
    MT_queue<int> queue;
    queue.push(1);
    queue.push(2);
    queue.push(3);
    EXPECT_EQ(1, queue.front());
    EXPECT_EQ(1, queue.get());
    // Discards the 2 without returning it, so the next get() yields 3.
    queue.pop();
    EXPECT_EQ(3, queue.get());
    EXPECT_TRUE(queue.empty());
}

TEST(MT_queue, popAndHasFrontOnAnEmptyQueueChangeNothing) {
    MT_queue<int> queue;
    queue.pop();
    int value = 42;
    // Starts as true so that the false expected below proves has_front wrote it.
    bool present = true;
    queue.has_front(value, present);
    EXPECT_FALSE(present);
    EXPECT_EQ(42, value);
    queue.push(5);
    queue.has_front(value, present);
    EXPECT_TRUE(present);
    EXPECT_EQ(5, value);
    EXPECT_FALSE(queue.empty()); // has_front copies, it does not remove
}

TEST(MT_queue, manyProducersAndConsumersLoseNothing) {
    constexpr int producers = 4;
    constexpr int consumers = 3;
    constexpr int perProducer = 2000;
    MT_queue<int> queue;
    std::vector<std::vector<int>> received(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            for (;;) {
                const int v = queue.get();
                if (v < 0)
                    return;
                // Needs no lock: each consumer appends only to its own vector, and the outer
                // vector is never resized.
                received[c].push_back(v);
            }
        });
    std::vector<std::thread> producing;
    for (int p = 0; p < producers; ++p)
        producing.emplace_back([&, p] {
            // Values are unique across producers and name their source: producer 2 with i = 5
            // pushes 4005, and 4005 / 2000 gives 2 again.
            for (int i = 0; i < perProducer; ++i)
                queue.push(p * perProducer + i);
        });
    for (auto& t : producing)
        t.join();
    // One mark per consumer, since each takes a single mark and returns. Pushed earlier, a mark
    // could overtake data and leave elements unread.
    for (int c = 0; c < consumers; ++c)
        queue.push(-1);
    for (auto& t : threads)
        t.join();

    std::set<int> all;
    size_t count = 0;
    for (const auto& got : received) {
        count += got.size();
        all.insert(got.begin(), got.end());
        // Each producer's elements reach any one consumer in the order they were pushed.
        std::vector<int> lastOf(producers, -1);
        for (int v : got) {
            EXPECT_GT(v, lastOf[v / perProducer]);
            lastOf[v / perProducer] = v;
        }
    }
    EXPECT_EQ(static_cast<size_t>(producers * perProducer), count);
    // Catches a loss hidden by a duplicate, where the count would still be 8000 but the set
    // smaller.
    EXPECT_EQ(static_cast<size_t>(producers * perProducer), all.size());
}
