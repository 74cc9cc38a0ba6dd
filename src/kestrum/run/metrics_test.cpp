/*
 * Checks the rate texts against hand-computed quotients, and the performanceMetrics counters
 * through report(). It covers an empty run and a single-threaded run whose sums, earliest starts,
 * latest finishes, spool peak and resource order are worked out in advance. It also runs eight
 * threads adding concurrently, where a lost update would show in the totals.
 */
#include "kestrum/run/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

TEST(RateTexts, BytesRecordsAndCounts) {
    struct ByteCase {
        int64_t bytes;
        metricsDuration d;
        const char* want;
    };
    // Every non-positive count or duration yields the zero text; 1000 bytes over 1500ms is 666.67
    // per second, truncated to 666.
    ByteCase bytes[] = {
        {0, 1s, "0 B/sec"},
        {1500, 0s, "0 B/sec"},
        {-5, 1s, "0 B/sec"},
        {1500, -1s, "0 B/sec"},
        {1500, 2s, "750 B/sec"},
        {1000, 1500ms, "666 B/sec"},
        {3 * 1048576, 1s, "3.00 MB/sec"},
        {1, 1ns, "953.67 MB/sec"},  // 10^9 B/sec
    };
    for (const auto& c : bytes) EXPECT_EQ(bytesPerSecond(c.bytes, c.d), c.want) << c.bytes;

    struct RecordCase {
        int64_t records;
        metricsDuration d;
        const char* want;
    };
    // 1 over 2s is 0.5, truncated to 0, so this zero text comes from the count, not the guard; 10
    // over 4s is 2.5, giving 2.
    RecordCase records[] = {
        {1, 2s, "0 records/sec"}, {3, 3s, "1 record/sec"},  {10, 4s, "2 records/sec"},
        {0, 1s, "0 records/sec"}, {5, 0s, "0 records/sec"}, {120000, 80s, "1500 records/sec"},
    };
    for (const auto& c : records) EXPECT_EQ(recordsPerSecond(c.records, c.d), c.want) << c.records;

    EXPECT_EQ(pluralize(1, "fout", "fouten"), "1 fout");
    EXPECT_EQ(pluralize(0, "fout", "fouten"), "0 fouten");
    // Only exactly 1 takes the singular; negative counts take the plural.
    EXPECT_EQ(pluralize(-1, "fout", "fouten"), "-1 fouten");
    EXPECT_EQ(pluralize(5, "record", "records"), "5 records");
}

TEST(PerformanceMetrics, EmptySnapshotHasNoData) {
    performanceMetrics m;
    PerformanceReport r = m.report();
    EXPECT_FALSE(r.HasData());
    EXPECT_EQ(r.DownloadWallDuration, 0ns);
    EXPECT_EQ(r.DBWallDuration, 0ns);
    EXPECT_TRUE(r.Resources.empty());
    EXPECT_EQ(r.DownloadRate(), "0 B/sec");
    EXPECT_EQ(r.DatabaseRecordRate(), "0 records/sec");

    // A start alone gives no wall time.
    m.startDownload(metricsClock::now());
    // With no finish recorded, the wall time stays zero even though a start is set.
    EXPECT_EQ(m.report().DownloadWallDuration, 0ns);
}

TEST(PerformanceMetrics, SumsEarliestLatestPeakAndSortedResources) {
    performanceMetrics m;
    const metricsInstant t0 = metricsClock::now();
    // Starts at 5s, 1s and 3s leave 1s and finishes at 4s, 9s and 2s leave 9s, so the download
    // wall time is 8s; the database one is 12.5s minus 2s.
    m.startDownload(t0 + 5s);
    m.startDownload(t0 + 1s);
    m.startDownload(t0 + 3s);
    m.finishDownload(t0 + 4s);
    m.finishDownload(t0 + 9s);
    m.finishDownload(t0 + 2s);
    m.startDatabaseWrite(t0 + 2s);
    m.finishDatabaseWrite(t0 + 12500ms);
    m.finishDatabaseWrite(t0 + 7s);

    m.addDownload("beta", 2, 1000, 3s, 1s);
    m.addDownload("Zeta", 1, 500, 1s, 0s);
    m.addDownload("beta", 3, 2000, 2s, 500ms);
    m.addDatabase("alpha", 10, 100, 1s, 200ms, 2);
    m.addDatabase("beta", 30, 300, 2s, 300ms, 3);
    m.setSpoolPeakBytes(4096);
    m.setSpoolPeakBytes(1024);

    PerformanceReport r = m.report();
    EXPECT_TRUE(r.HasData());
    EXPECT_EQ(r.DownloadTasks, 3);
    EXPECT_EQ(r.DownloadSegments, 6);
    EXPECT_EQ(r.DownloadBytes, 3500);
    EXPECT_EQ(r.DownloadWorkerDuration, 6s);
    EXPECT_EQ(r.SpoolWaitDuration, 1500ms);
    EXPECT_EQ(r.DownloadWallDuration, 8s);
    EXPECT_EQ(r.SpoolPeakBytes, 4096);
    EXPECT_EQ(r.DBTasks, 2);
    EXPECT_EQ(r.DBRecords, 40);
    EXPECT_EQ(r.DBBytes, 400);
    EXPECT_EQ(r.DBWorkerDuration, 3s);
    EXPECT_EQ(r.DBSQLDuration, 500ms);
    EXPECT_EQ(r.DBStatements, 5);
    EXPECT_EQ(r.DBWallDuration, 10500ms);  // exact, not rounded

    ASSERT_EQ(r.Resources.size(), 3u);
    EXPECT_EQ(r.Resources[0].Resource, "Zeta");  // byte order: upper case first
    EXPECT_EQ(r.Resources[1].Resource, "alpha");
    EXPECT_EQ(r.Resources[2].Resource, "beta");
    const auto& beta = r.Resources[2];
    EXPECT_EQ(beta.DownloadTasks, 2);
    EXPECT_EQ(beta.DownloadSegments, 5);
    EXPECT_EQ(beta.DownloadBytes, 3000);
    EXPECT_EQ(beta.DownloadWorkerDuration, 5s);
    EXPECT_EQ(beta.SpoolWaitDuration, 1500ms);
    EXPECT_EQ(beta.DBTasks, 1);
    EXPECT_EQ(beta.DBRecords, 30);
    EXPECT_EQ(beta.DBStatements, 3);
    // beta's rates use its worker times: 3000 bytes over 5s is 600, and 30 records and 300 bytes
    // over 2s are 15 and 150.
    EXPECT_EQ(beta.DownloadRate(), "600 B/sec");
    EXPECT_EQ(beta.DatabaseRecordRate(), "15 records/sec");
    EXPECT_EQ(beta.DatabasePayloadRate(), "150 B/sec");
    // alpha only wrote to the database, so its download counters stay zero.
    EXPECT_EQ(r.Resources[1].DownloadTasks, 0);

    EXPECT_EQ(r.DownloadRate(), "437 B/sec");        // 3500 / 8 s
    EXPECT_EQ(r.DownloadWorkerRate(), "583 B/sec");  // 3500 / 6 s
    // Wall-based database rates divide by 10.5s, so 40 records give 3.8 and 400 bytes give 38.1,
    // truncated to 3 and 38. Worker-based ones divide by 3s, giving 13 and 133.
    EXPECT_EQ(r.DatabaseRecordRate(), "3 records/sec");
    EXPECT_EQ(r.DatabasePayloadRate(), "38 B/sec");
    EXPECT_EQ(r.DatabaseWorkerRecordRate(), "13 records/sec");
    EXPECT_EQ(r.DatabaseWorkerPayloadRate(), "133 B/sec");
}

TEST(PerformanceMetrics, ConcurrentWorkersLoseNothing) {
    performanceMetrics m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m, t] {
            for (int i = 0; i < 1000; ++i) {
                m.addDownload(t % 2 ? "a" : "b", 1, 10, 1ms, 0s);
                m.addDatabase("a", 2, 20, 1ms, 1ms, 1);
                // The peak is a maximum, so thread 7's last call, 7*1000 + 999, sets it to 7999
                // whatever the interleaving.
                m.setSpoolPeakBytes(t * 1000 + i);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto r = m.report();
    EXPECT_EQ(r.DownloadTasks, 8000);
    EXPECT_EQ(r.DownloadBytes, 80000);
    EXPECT_EQ(r.DBRecords, 16000);
    EXPECT_EQ(r.SpoolPeakBytes, 7999);
    // Odd threads write to "a" and even ones to "b", four threads each; every database result goes
    // to "a", which sorts first.
    ASSERT_EQ(r.Resources.size(), 2u);
    EXPECT_EQ(r.Resources[0].DownloadTasks + r.Resources[1].DownloadTasks, 8000);
    EXPECT_EQ(r.Resources[0].DBTasks, 8000);
}

}  // namespace
}  // namespace kestrum
