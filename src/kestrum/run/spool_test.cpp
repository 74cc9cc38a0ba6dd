#include "kestrum/run/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/wait.h"

using namespace std::chrono_literals;

namespace kestrum {
namespace {

TEST(MemorySpool, RejectsSettingsThatAreNotPositive) {
    struct testCase {
        int64_t threshold, segment;
        const char* err;
    };
    for (auto tc : {testCase{0, 1, "spool download threshold bytes must be greater than zero"},
                    testCase{-1, -1, "spool download threshold bytes must be greater than zero"},
                    testCase{1, 0, "spool segment max bytes must be greater than zero"},
                    testCase{1, -5, "spool segment max bytes must be greater than zero"}}) {
        auto s = newMemorySpool(tc.threshold, tc.segment);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().Message(), tc.err);
    }
    auto s = newMemorySpool(100, 10);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->downloadThresholdBytes, 100);
    EXPECT_EQ((*s)->segmentMaxBytes, 10);
    EXPECT_EQ((*s)->usage(), (std::pair<int64_t, int64_t>(0, 100)));
}

TEST(MemorySpool, AccountingKeepsPeakAndNeverGoesNegative) {
    auto spool = std::move(newMemorySpool(100, 10).value());
    spool->bytes->Add(30);
    spool->bytes->Add(0);
    spool->bytes->Add(-5);
    spool->bytes->Add(50);
    EXPECT_EQ(spool->usage().first, 80);
    spool->release(spoolSegment(20));
    EXPECT_EQ(spool->usage().first, 60);
    spool->bytes->Release(1000);
    EXPECT_EQ(spool->usage().first, 0);
    spool->bytes->Add(5);
    EXPECT_EQ(spool->peakUsage(), 80);
}

TEST(MemorySpool, AdmitsAtOnceBelowTheThreshold) {
    queueUsage u(10);
    u.Add(9);
    platform::Signal cancel;
    int calls = 0;
    auto waited = u.waitForDownload(cancel, [&] { ++calls; });
    EXPECT_EQ(waited.count(), 0);
    EXPECT_EQ(calls, 0);
}

TEST(MemorySpool, WaitEndsOnCancel) {
    queueUsage u(10);
    u.Add(10);
    platform::Signal cancel;
    std::atomic<int> calls{0};
    // The cancel comes once the worker waits: its callback runs just before.
    std::thread t([&] {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return calls.load() == 1; }, testsupport::Scaled(10s)));
        cancel.Close();
    });
    auto waited = u.waitForDownload(cancel, [&] { ++calls; });
    t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_GT(waited.count(), 0);
    EXPECT_EQ(u.usage().first, 10);
}

// Every waiting worker wakes at each release and checks again; one release
// that brings the bytes below the threshold admits them all, while a release
// that does not leaves them waiting, with the callback run only once each.
TEST(MemorySpool, ReleasesWakeEveryWaiter) {
    queueUsage u(100);
    u.Add(150);
    platform::Signal cancel;
    std::atomic<int> callbacks{0}, admitted{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            auto waited = u.waitForDownload(cancel, [&] { callbacks++; });
            EXPECT_GT(waited.count(), 0);
            admitted++;
        });
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return callbacks.load() == 4; }, testsupport::Scaled(10s)));
    u.Release(10);  // 140: still full
    // No worker may be admitted now: that something does NOT happen shows
    // only over a while.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(admitted.load(), 0);
    u.Release(41);  // 99
    for (auto& t : workers) t.join();
    EXPECT_EQ(admitted.load(), 4);
    EXPECT_EQ(callbacks.load(), 4);
}

// Concurrent adds and releases in balance end at zero, with every waiter
// admitted in the end.
TEST(MemorySpool, ConcurrentAccountingBalances) {
    queueUsage u(1);
    platform::Signal never;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 500; ++j) {
                u.waitForDownload(never, nullptr);
                u.Add(7);
                u.Release(7);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(u.usage().first, 0);
    EXPECT_GE(u.peakUsage(), 7);
    EXPECT_LE(u.peakUsage(), 56);
}

}  // namespace
}  // namespace kestrum
