#include "platform/sync.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bufio.h"
#include "testing/wait.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(Signal, CloseWakesWaitersAndRunsCallbacksOnce) {
    Signal s;
    std::atomic<int> calls{0};
    s.OnClose([&] { ++calls; });
    uint64_t removed = s.OnClose([&] { calls += 100; });
    s.RemoveOnClose(removed);
    std::thread t([&] { s.Wait(); ++calls; });
    EXPECT_FALSE(s.WaitFor(10ms));
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(s.Close());
    t.join();
    EXPECT_EQ(calls, 2);
    // A callback added after the close runs at once.
    s.OnClose([&] { ++calls; });
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(Signal, WaitAnyGivesTheClosedOneOrTimesOut) {
    Signal a, b;
    EXPECT_EQ(WaitAny({a, b}, Clock::now() + 10ms), -1);
    // Nothing outside WaitAny shows that it has begun to wait; the pause
    // makes the close find it waiting, and a close that comes first gives
    // the same answer.
    std::thread t([&] { std::this_thread::sleep_for(5ms); b.Close(); });
    EXPECT_EQ(WaitAny({a, b}), 1);
    t.join();
}

TEST(Context, CancelReachesChildrenNotParents) {
    Context root = Context::Background().WithCancel();
    Context child = root.WithCancel();
    Context grandchild = child.WithCancel();
    EXPECT_FALSE(root.Err());
    child.Cancel();
    EXPECT_TRUE(grandchild.Done().WaitFor(1s));
    EXPECT_EQ(grandchild.Err(), ErrCanceled);
    EXPECT_FALSE(root.Err());
    Context other = root.WithCancel();
    root.Cancel();
    EXPECT_TRUE(other.Done().WaitFor(1s));
    // Cancelling the background context does nothing.
    Context::Background().Cancel();
    EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
    Context c = Context::Background().WithTimeout(20ms);
    ASSERT_TRUE(c.Deadline().has_value());
    EXPECT_TRUE(c.Done().WaitFor(2s));
    EXPECT_EQ(c.Err(), ErrDeadlineExceeded);
    // A child cannot outlive its parent's deadline.
    Context p = Context::Background().WithTimeout(20ms);
    Context ch = p.WithTimeout(1h);
    EXPECT_EQ(*ch.Deadline(), *p.Deadline());
    EXPECT_TRUE(ch.Done().WaitFor(2s));
    EXPECT_EQ(ch.Err(), ErrDeadlineExceeded);
    // A deadline already past ends the context at once.
    Context past = Context::Background().WithDeadline(Clock::now() - 1s);
    EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
    // A cancel cause is kept.
    Context withCause = Context::Background().WithCancel();
    Error cause = New("stop");
    withCause.Cancel(cause);
    EXPECT_EQ(withCause.Err(), cause);
}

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
    EXPECT_EQ(ch.Recv(), 7);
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
    EXPECT_EQ(ch.Recv(), 1);
    EXPECT_EQ(ch.Recv(), 2);
    EXPECT_EQ(ch.Recv(), std::nullopt);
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
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    Signal cancel2;
    std::thread r([&] { EXPECT_EQ(ch.Recv(cancel2), std::nullopt); });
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
            while (auto v = ch.Recv()) {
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

TEST(Once, RunsOnceAndOthersWait) {
    Once once;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> arrived{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] {
            ++arrived;
            once.Do([&] {
                // The call lasts until every thread has come to Do, so that
                // the others call it while it runs.
                EXPECT_TRUE(testsupport::WaitUntil([&] { return arrived.load() == 8; }, testsupport::Scaled(10s)));
                ++runs;
                finished = true;
            });
            EXPECT_TRUE(finished);  // returns only after the one call ended
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.Done());
}

TEST(BufferedReader, ReadUntilPassesTheSourceErrorOn) {
    struct Failing : io::Reader {
        Error err = New("boom");
        int calls = 0;
        io::IOResult Read(char* buf, size_t) override {
            if (calls++ == 0) {
                std::memcpy(buf, "ab\ncd", 5);
                return {5, Error()};
            }
            return {0, err};
        }
    } src;
    io::BufferedReader br(src, 16);
    std::string line;
    EXPECT_FALSE(br.ReadUntil('\n', line));
    EXPECT_EQ(line, "ab\n");
    line.clear();
    EXPECT_EQ(br.ReadUntil('\n', line), src.err);
    EXPECT_EQ(line, "cd");
}

TEST(Chan, SendOrRecvRunsASchedulerLoop) {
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
                auto v = in.Recv();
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
            switch (SendOrRecv(out, front, in, got)) {
                case Selected::Sent: buffer.pop_front(); break;
                case Selected::Received: buffer.push_back(*got); break;
                case Selected::RecvClosed: inOpen = false; break;
                default: FAIL();
            }
        }
        out.Close();
    });
    std::vector<int> seen;
    while (auto v = out.Recv()) seen.push_back(*v);
    producer.join();
    scheduler.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Chan, SendOrRecvEndsOnCloseOrCancel) {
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
    EXPECT_EQ(SendOrRecv(out, v, in, got, &cancel), Selected::Cancelled);
    t.join();
    in.Close();
    EXPECT_EQ(SendOrRecv(out, v, in, got), Selected::RecvClosed);
    Chan<std::string> open;
    out.Close();
    EXPECT_EQ(SendOrRecv(out, v, open, got), Selected::SendClosed);
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(got.has_value());
}
