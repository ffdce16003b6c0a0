/*
 * Checks a fixed-capacity queue in two ways. On one thread it must refuse pushes when full and
 * return items in push order as its cells wrap around. With four producer threads pushing 20000
 * items each through 64 cells while the main thread pops, every item must arrive exactly once and
 * in its producer's order.
 */
#include "platform/rnbo/BoundedQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

using RNBO::BoundedQueue;

TEST(BoundedQueue, RefusesWhenFullAndGivesItemsBackInOrder)
{
    BoundedQueue<int, 4> queue;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(queue.tryPush(i));
    // Capacity is the template argument 4, so the fifth push is refused.
    EXPECT_FALSE(queue.tryPush(4));
    int item = -1;
    for (int round = 0; round < 3; ++round) {  // wraps around the cells
        ASSERT_TRUE(queue.tryPop(item));
        EXPECT_EQ(item, round);
        EXPECT_TRUE(queue.tryPush(4 + round));
    }
    // After three pop/push rounds, 3 is the oldest item left, followed by the three pushed inside
    // the loop.
    for (int expected : {3, 4, 5, 6}) {
        ASSERT_TRUE(queue.tryPop(item));
        EXPECT_EQ(item, expected);
    }
    EXPECT_FALSE(queue.tryPop(item));
}

TEST(BoundedQueue, ManyProducersLoseNothingAndKeepEachOnesOrder)
{
    struct Item {
        int producer = 0;
        int count = 0;
    };
    constexpr int producers = 4, perProducer = 20000;
    BoundedQueue<Item, 64> queue;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&queue, p] {
            // The index advances only when a push is accepted, so a full queue makes the producer
            // retry the same item rather than skip it.
            for (int i = 0; i < perProducer;)
                if (queue.tryPush({p, i}))
                    ++i;
        });

    std::array<int, producers> next{};
    int received = 0;
    Item item;
    while (received < producers * perProducer) {
        if (!queue.tryPop(item))
            continue;
        // Each producer's counts must arrive as 0, 1, 2, and so on, so a lost, duplicated or
        // reordered item fails here.
        ASSERT_EQ(item.count, next[static_cast<std::size_t>(item.producer)]) << "producer " << item.producer;
        ++next[static_cast<std::size_t>(item.producer)];
        ++received;
    }
    for (auto& thread : threads)
        thread.join();
    // Once all 80000 items have been taken and the producers joined, nothing may remain.
    EXPECT_FALSE(queue.tryPop(item));
}
