/*
 * Tests the worker status slots through their labels, and also the run totals line, the spool
 * usage bar and the spool usage label. The time-based checks run against a fake clock that the
 * tests can set. Each workerStatus test points the status at FakeClock, moves fakeNow forward and
 * compares the exact label text. That checks the state, description, elapsed time and counters
 * together.
 */
#include "kestrum/run/worker_status.h"

#include <gtest/gtest.h>

#include "kestrum/run/live_run_progress.h"
#include "kestrum/run/live_worker_status.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Starts 1000 hours after the clock's epoch, and tests move it forward by adding to it.
statusClock::time_point fakeNow = statusClock::time_point{} + 1000h;
statusClock::time_point FakeClock() { return fakeNow; }

class WorkerStatusTest : public ::testing::Test {
protected:
    // Reset before each fixture test, because the tests move the shared fake time forward.
    void SetUp() override { fakeNow = statusClock::time_point{} + 1000h; }
};

TEST_F(WorkerStatusTest, DownloadSlotCycle) {
    workerStatus ws(2, 1);
    ws.now = &FakeClock;
    EXPECT_EQ(ws.downloadLabel(1), "download worker 1: waiting for a task");
    EXPECT_EQ(ws.downloadLabel(2), "download worker 2: waiting for a task");

    ws.downloading(1, "orders", "stream?limit=100 (page 1)");
    EXPECT_EQ(ws.downloadLabel(1), "download worker 1: downloading orders/stream?limit=100 (page 1) (0s)");

    // 65.7 s floors to 65 s, which shows as 1m5s, and 2048 bytes show as 2.00 KB.
    fakeNow += 65700ms;
    ws.downloadProgress(1, 2048, 1, 1);
    EXPECT_EQ(ws.downloadLabel(1),
              "download worker 1: downloading orders/stream?limit=100 (page 1) (1m5s, 2.00 KB, 1 record, 1 chunk)");
    ws.downloadProgress(1, 1024, 1, 1);
    EXPECT_EQ(ws.downloadLabel(1),
              "download worker 1: downloading orders/stream?limit=100 (page 1) (1m5s, 3.00 KB, 2 records, 2 chunks)");

    // Waiting for the spool keeps the task and its progress, restarts the time.
    ws.waitingForQueueThreshold(1);
    // The start time is reset to now, so the elapsed time reads 0s although the progress is kept.
    EXPECT_EQ(ws.downloadLabel(1),
              "download worker 1: waiting for queue threshold orders/stream?limit=100 (page 1) (0s, 3.00 KB, 2 "
              "records, 2 chunks)");
    fakeNow += 3s;
    ws.resumingDownload(1);
    EXPECT_EQ(ws.downloadLabel(1),
              "download worker 1: downloading orders/stream?limit=100 (page 1) (0s, 3.00 KB, 2 records, 2 chunks)");
    // Resuming in any other state changes nothing.
    fakeNow += 2s;
    // Slot 1 is already downloading and slot 2 is waiting for a task, so neither resume resets
    // anything. Slot 1 keeps the 2 s counted since its last real resume.
    ws.resumingDownload(1);
    ws.resumingDownload(2);
    EXPECT_EQ(ws.downloadLabel(1),
              "download worker 1: downloading orders/stream?limit=100 (page 1) (2s, 3.00 KB, 2 records, 2 chunks)");
    EXPECT_EQ(ws.downloadLabel(2), "download worker 2: waiting for a task");

    ws.downloadWaiting(1);
    EXPECT_EQ(ws.downloadLabel(1), "download worker 1: waiting for a task");
    // A new task starts from zero.
    ws.downloading(1, "orders", "stream");
    EXPECT_EQ(ws.downloadLabel(1), "download worker 1: downloading orders/stream (0s)");
}

TEST_F(WorkerStatusTest, DatabaseSlotCycleAndCounts) {
    workerStatus ws(1, 2);
    ws.now = &FakeClock;
    EXPECT_EQ(ws.databaseLabel(1), "database worker 1: waiting for database setup");
    ws.databaseWaiting(1);
    EXPECT_EQ(ws.databaseLabel(1), "database worker 1: waiting for downloaded data");
    ws.databaseSettingUp(1, "customers", "stream");
    EXPECT_EQ(ws.databaseLabel(1), "database worker 1: waiting for database setup customers/stream (0s)");
    ws.inserting(1, "customers", "stream");
    // A chunk alone is enough to show the progress part, with zero bytes and zero records.
    ws.databaseProgress(1, 0, 0, 1);
    EXPECT_EQ(ws.databaseLabel(1), "database worker 1: inserting customers/stream (0s, 0 B, 0 records, 1 chunk)");
    ws.databaseProgress(1, 1536, 1, 0);
    EXPECT_EQ(ws.databaseLabel(1), "database worker 1: inserting customers/stream (0s, 1.50 KB, 1 record, 1 chunk)");
    EXPECT_EQ(ws.databaseLabel(2), "database worker 2: waiting for database setup");
}

TEST_F(WorkerStatusTest, WorkerNumbersOutsideTheSlotsAreIgnored) {
    workerStatus ws(1, 1);
    ws.now = &FakeClock;
    ws.downloading(1, "t", "p");
    // 0 and -1 are below the first slot, and 2 is past the single slot of each kind. None of these
    // may change slot 1.
    for (int n : {0, -1, 2}) {
        ws.downloadProgress(n, 100, 1, 1);
        ws.databaseProgress(n, 100, 1, 1);
        ws.resumingDownload(n);
        ws.downloading(n, "x", "y");
        ws.inserting(n, "x", "y");
        EXPECT_EQ(ws.downloadLabel(n), "");
    }
    EXPECT_EQ(ws.downloadLabel(1), "download worker 1: downloading t/p (0s)");
    EXPECT_EQ(ws.databaseLabel(1), "database worker 1: waiting for database setup");
}

TEST_F(WorkerStatusTest, RunTotals) {
    liveRunProgress p;
    p.now = &FakeClock;
    p.reset();
    // reset takes its start time from the fake clock, so the runtime starts at 0s.
    EXPECT_EQ(p.label(), "total runtime: 0s; downloaded: 0 B, 0 records; inserted: 0 B, 0 records");
    p.addDownloaded(1048576, 1);
    p.addInserted(512, 1);
    // 3999 ms floors to 3 s.
    fakeNow += 3999ms;
    EXPECT_EQ(p.label(), "total runtime: 3s; downloaded: 1.00 MB, 1 record; inserted: 512 B, 1 record");
    p.addDownloaded(1048576, 2);
    p.addInserted(512, 4);
    // The totals add up across calls: 512 plus 512 bytes give 1.00 KB, and 1 plus 4 records give
    // 5.
    EXPECT_EQ(p.label(), "total runtime: 3s; downloaded: 2.00 MB, 3 records; inserted: 1.00 KB, 5 records");
    p.reset();
    EXPECT_EQ(p.label(), "total runtime: 0s; downloaded: 0 B, 0 records; inserted: 0 B, 0 records");
}

TEST(UsageBar, FillAtThresholdHalfAndNarrow) {
    const int64_t gib = int64_t{1} << 30;
    struct Case {
        int64_t used, threshold;
        int available;
        std::string want;
    };
    // At 100 columns the expected bar has 18 fill cells between its brackets, and fewer columns
    // shrink it. At 2 columns or fewer only dashes remain. Used bytes above the threshold fill the
    // bar, negative used bytes leave it empty, and a threshold of zero or less gives no output.
    Case cases[] = {
        {gib, gib, 100, "[" + std::string(18, '=') + "]"},
        {gib / 2, gib, 100, "[" + std::string(9, '=') + std::string(9, '-') + "]"},
        {0, gib, 100, "[" + std::string(18, '-') + "]"},
        {3 * gib, gib, 100, "[" + std::string(18, '=') + "]"},
        {-5, gib, 100, "[" + std::string(18, '-') + "]"},
        {gib / 2, gib, 10, "[====----]"},
        {gib, gib, 3, "[=]"},
        {gib, gib, 2, "--"},
        {gib, gib, 1, "-"},
        {gib, gib, 0, ""},
        {gib, gib, -7, ""},
        {gib, 0, 100, ""},
        {gib, -1, 100, ""},
    };
    for (const auto& c : cases) {
        // The bar reads its (used, threshold) pair from a callback, which here returns the values
        // fixed for each case.
        usageBar bar{[&c] { return std::pair<int64_t, int64_t>{c.used, c.threshold}; }};
        platform::io::StringWriter w;
        EXPECT_FALSE(bar.Fill(w, {c.available, 20}));
        EXPECT_EQ(w.Text(), c.want) << c.used << "/" << c.threshold << " in " << c.available;
    }
}

// Reports a fixed usage so the label can be checked without a real spool.
class FixedSpool : public spoolUsage {
public:
    FixedSpool(int64_t used, int64_t threshold) : used_(used), threshold_(threshold) {}
    std::pair<int64_t, int64_t> usage() const override { return {used_, threshold_}; }

private:
    int64_t used_, threshold_;
};

TEST(SpoolUsageLabel, PercentIsNotCapped) {
    const int64_t gib = int64_t{1} << 30;
    EXPECT_EQ(spoolUsageLabel(FixedSpool(gib, gib)), "1.00 GB / 1.00 GB threshold (100%)");
    EXPECT_EQ(spoolUsageLabel(FixedSpool(gib / 2, gib)), "512.00 MB / 1.00 GB threshold (50%)");
    EXPECT_EQ(spoolUsageLabel(FixedSpool(gib + gib / 2, gib)), "1.50 GB / 1.00 GB threshold (150%)");
    // 999 of 1000 shows as 99%, so the percentage is truncated rather than rounded.
    EXPECT_EQ(spoolUsageLabel(FixedSpool(999, 1000)), "999 B / 1000 B threshold (99%)");
    // A zero threshold is expected to read 0%.
    EXPECT_EQ(spoolUsageLabel(FixedSpool(5, 0)), "5 B / 0 B threshold (0%)");
}

}  // namespace
}  // namespace kestrum
