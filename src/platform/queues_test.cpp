#include "platform/queues.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(Chan, HandOffWaitsForTheReceiver) {
    Chan<int> ch;
    std::atomic<bool> sent{false};
    std::thread t([&] {
        EXPECT_TRUE(ch.Send(7));
        sent = true;
    });
    // The send must NOT end without a receiver: no condition shows that
    // something does not happen, so the test gives it a while to go wrong.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(ch.Receive(), 7);
    t.join();
    EXPECT_TRUE(sent);
    int v = 1;
    EXPECT_FALSE(ch.TrySend(v));  // no receiver is waiting
}

TEST(Chan, BufferedCloseDrainsThenEnds) {
    Chan<int> ch(2);
    EXPECT_TRUE(ch.Send(1));
    EXPECT_TRUE(ch.Send(2));
    int v = 3;
    EXPECT_FALSE(ch.TrySend(v));
    EXPECT_EQ(ch.Len(), 2u);
    ch.Close();
    EXPECT_FALSE(ch.Send(4));
    EXPECT_EQ(ch.Receive(), 1);
    EXPECT_EQ(ch.Receive(), 2);
    EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Chan, CancelledSendIsWithdrawn) {
    Chan<int> ch;
    Signal cancel;
    std::thread t([&] { EXPECT_FALSE(ch.Send(5, cancel)); });
    // Nothing outside the channel shows that a send or receive has begun to
    // wait; the pauses make the cancel find them waiting, and a cancel that
    // comes first gives the same answers.
    std::this_thread::sleep_for(10ms);
    cancel.Close();
    t.join();
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
    Signal cancel2;
    std::thread r([&] { EXPECT_EQ(ch.Receive(cancel2), std::nullopt); });
    std::this_thread::sleep_for(10ms);
    cancel2.Close();
    r.join();
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
    Chan<int> ch(3);
    constexpr int kPer = 2000, kProducers = 4, kConsumers = 3;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    WaitGroup producers;
    producers.Add(kProducers);
    for (int p = 0; p < kProducers; ++p) {
        ts.emplace_back([&] {
            for (int i = 1; i <= kPer; ++i) ch.Send(i);
            producers.Done();
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        ts.emplace_back([&] {
            while (auto v = ch.Receive()) {
                sum += *v;
                ++count;
            }
        });
    }
    producers.Wait();
    ch.Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(count, kPer * kProducers);
    EXPECT_EQ(sum, static_cast<long>(kProducers) * kPer * (kPer + 1) / 2);
}

TEST(Chan, SendOrReceiveRunsASchedulerLoop) {
    // A hand-off in, an unbounded buffer, a small queue out: the shape of a
    // scheduler. Every value arrives once and in order.
    Chan<int> in;
    Chan<int> out(2);
    constexpr int kCount = 3000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(in.Send(i));
        in.Close();
    });
    std::thread scheduler([&] {
        std::deque<int> buffer;
        bool inOpen = true;
        while (inOpen || !buffer.empty()) {
            if (buffer.empty()) {
                auto v = in.Receive();
                if (!v) break;
                buffer.push_back(*v);
                continue;
            }
            if (!inOpen) {
                out.Send(buffer.front());
                buffer.pop_front();
                continue;
            }
            int front = buffer.front();
            std::optional<int> got;
            switch (SendOrReceive(out, front, in, got)) {
                case Selected::Sent: buffer.pop_front(); break;
                case Selected::Received: buffer.push_back(*got); break;
                case Selected::ReceiveClosed: inOpen = false; break;
                default: FAIL();
            }
        }
        out.Close();
    });
    std::vector<int> seen;
    while (auto v = out.Receive()) seen.push_back(*v);
    producer.join();
    scheduler.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Chan, SendOrReceiveEndsOnCloseOrCancel) {
    Chan<int> out;  // no receiver: the send can never happen
    Chan<std::string> in;
    int v = 1;
    std::optional<std::string> got;
    Signal cancel;
    // As in CancelledSendIsWithdrawn, the pause only makes the cancel find
    // the two-way wait waiting.
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        cancel.Close();
    });
    EXPECT_EQ(SendOrReceive(out, v, in, got, &cancel), Selected::Cancelled);
    t.join();
    in.Close();
    EXPECT_EQ(SendOrReceive(out, v, in, got), Selected::ReceiveClosed);
    Chan<std::string> open;
    out.Close();
    EXPECT_EQ(SendOrReceive(out, v, open, got), Selected::SendClosed);
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(got.has_value());
}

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
    EXPECT_EQ(q.storageSlots(), 3000u);
    for (int i = 1024; i < 3000; ++i) ASSERT_EQ(q.next().value(), i);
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
    EXPECT_EQ(got.load(), 5050);
    EXPECT_EQ(ended.load(), 4);

    unboundedQueue<int> c;
    std::thread waiter([&] { EXPECT_FALSE(c.next().has_value()); });
    c.cancel();
    waiter.join();
}

TEST(BoundedQueue, DeliversInOrderAcrossThreadsAndClose) {
    BoundedQueue<int> q(3);
    std::thread producer([&] {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.Send(i));
        q.Close();
    });
    int want = 0;
    while (auto v = q.Receive()) ASSERT_EQ(*v, want++);
    producer.join();
    EXPECT_EQ(want, 10000);
    EXPECT_FALSE(q.Send(1));
    EXPECT_FALSE(q.Receive().has_value());

    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.Send(1));
    std::thread blocked([&] { EXPECT_FALSE(full.Send(2)); });  // waits for room until Close
    // Nothing outside the queue shows that the send has begun to wait; the
    // pause makes the close find it waiting, and the result is the same
    // if the close comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    full.Close();
    blocked.join();
    EXPECT_EQ(full.Receive().value_or(0), 1);  // sent before the close: still delivered
    EXPECT_FALSE(full.Receive().has_value());
}

TEST(BoundedQueue, RecyclingKeepsOrderWithSleepingSides) {
    // A small queue whose sides stall now and then until the queue is empty
    // (the consumer then sleeps for an item) or full (the producer then
    // sleeps for room), so that both sides reach their sleeping paths.
    BoundedQueue<std::vector<int>> q(4);
    const int total = 3000;
    const auto limit = testsupport::Scaled(std::chrono::seconds(10));
    // A producer that waits for an empty queue releases a consumer that
    // waits for a full one.
    std::atomic<bool> producerStalls{false}, producerDone{false};
    std::thread producer([&] {
        std::vector<int> v;
        for (int i = 0; i < total; ++i) {
            v.assign(3, i);  // reuses whatever storage came back
            ASSERT_TRUE(q.SendRecycling(v));
            if (i % 500 == 0) {
                producerStalls = true;
                EXPECT_TRUE(testsupport::WaitUntil([&] { return q.Len() == 0; }, limit));
                producerStalls = false;
            }
        }
        producerDone = true;
        q.Close();
    });
    std::vector<int> got;
    int want = 0;
    while (q.ReceiveInto(got)) {
        ASSERT_EQ(got, std::vector<int>(3, want));
        ++want;
        if (want % 700 == 0) {
            EXPECT_TRUE(testsupport::WaitUntil(
                [&] { return q.Len() == q.Cap() || producerStalls.load() || producerDone.load(); }, limit));
        }
    }
    producer.join();
    EXPECT_EQ(want, total);
}
