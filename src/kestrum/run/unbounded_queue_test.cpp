/*
 * Tests the unbounded queue. It checks that items come out in order, that close and cancel refuse
 * new items but still deliver the queued ones, that draining works, when the storage is compacted
 * or dropped, and that waiting readers wake.
 */
#include "kestrum/run/unbounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace kestrum {
namespace {

TEST(UnboundedQueue, DeliversInOrderAndEndsAfterClose) {
    unboundedQueue<std::string> q;
    EXPECT_TRUE(q.send("a"));
    EXPECT_TRUE(q.send("b"));
    q.close();
    EXPECT_FALSE(q.send("c"));
    EXPECT_EQ(q.next().value(), "a");
    EXPECT_EQ(q.next().value(), "b");
    EXPECT_FALSE(q.next().has_value());
}

TEST(UnboundedQueue, CancelRefusesButDeliversQueuedItems) {
    unboundedQueue<int> q;
    q.send(1);
    q.send(2);
    q.cancel();
    EXPECT_FALSE(q.send(3));
    EXPECT_EQ(q.next().value(), 1);
    EXPECT_EQ(q.next().value(), 2);
    EXPECT_FALSE(q.next().has_value());
}

TEST(UnboundedQueue, CancelAndDrainTakesWaitingItems) {
    unboundedQueue<int> q;
    for (int i = 0; i < 5; ++i) q.send(i);
    EXPECT_EQ(q.next().value(), 0);
    auto drained = q.cancelAndDrain();
    // Item 0 was delivered before the drain, so only the four waiting items come back, and the
    // storage is released.
    EXPECT_EQ(drained, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(q.storageSlots(), 0u);
    EXPECT_FALSE(q.send(9));
    EXPECT_FALSE(q.next().has_value());
}

TEST(UnboundedQueue, CompactsAtHead1024AndDropsStorageWhenEmpty) {
    struct testCase {
        size_t delivered;
        size_t slotsAfter;
    };
    // 2048 items queued: after 1023 deliveries nothing moves; the 1024th
    // leaves exactly half consumed and compacts to the 1024 waiting ones.
    for (auto tc : {testCase{1023, 2048}, testCase{1024, 1024}}) {
        unboundedQueue<int> q;
        for (int i = 0; i < 2048; ++i) q.send(i);
        for (size_t i = 0; i < tc.delivered; ++i) ASSERT_EQ(q.next().value(), static_cast<int>(i));
        EXPECT_EQ(q.storageSlots(), tc.slotsAfter) << tc.delivered;
        EXPECT_EQ(q.size(), 2048 - tc.delivered);
        EXPECT_EQ(q.next().value(), static_cast<int>(tc.delivered));
    }
    // Not compacted while less than half is consumed.
    unboundedQueue<int> q;
    for (int i = 0; i < 3000; ++i) q.send(i);
    for (int i = 0; i < 1024; ++i) q.next();
    // The head has reached 1024, but 3000 slots are more than twice the head (2048), so nothing is
    // compacted yet. Compaction waits until half the storage is consumed.
    EXPECT_EQ(q.storageSlots(), 3000u);
    for (int i = 1024; i < 3000; ++i) ASSERT_EQ(q.next().value(), i);
    // Delivering the last item drops the storage, whatever compactions happened along the way.
    EXPECT_EQ(q.storageSlots(), 0u);
}

TEST(UnboundedQueue, WaitingReadersWakeOnSendAndOnClose) {
    unboundedQueue<int> q;
    std::atomic<int> got{0}, ended{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (auto v = q.next()) got += *v;
            ended++;
        });
    }
    for (int i = 1; i <= 100; ++i) q.send(i);
    q.close();
    for (auto& t : readers) t.join();
    // 5050 is the sum of 1 to 100, so each item reached exactly one reader and none was lost or
    // delivered twice.
    EXPECT_EQ(got.load(), 5050);
    EXPECT_EQ(ended.load(), 4);

    unboundedQueue<int> c;
    // Whether or not the waiter is already blocked when cancel runs, next finds the queue empty
    // and canceled and returns nothing.
    std::thread waiter([&] { EXPECT_FALSE(c.next().has_value()); });
    c.cancel();
    waiter.join();
}

}  // namespace
}  // namespace kestrum
