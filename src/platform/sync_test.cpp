#include "platform/sync.h"

#include <atomic>
#include <cstring>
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

