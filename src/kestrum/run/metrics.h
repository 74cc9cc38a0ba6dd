// Run-wide performance metrics fed by the pipeline's workers, their snapshot,
// and the rate texts derived from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace kestrum {

using metricsClock = std::chrono::steady_clock;
using metricsInstant = metricsClock::time_point;
using metricsDuration = std::chrono::nanoseconds;

// The count and its noun: "1 <singular>" for exactly 1, else "<count>
// <plural>" (the choice is strtext::Pluralize's).
std::string pluralize(int64_t count, std::string_view singular, std::string_view plural);

// "0 B/sec" when bytes or d is not positive, else the byte-size text of the
// whole bytes per second followed by "/sec".
std::string bytesPerSecond(int64_t bytes, metricsDuration d);
// "0 records/sec" when records or d is not positive, else the whole records
// per second as "1 record/sec" or "<n> records/sec".
std::string recordsPerSecond(int64_t records, metricsDuration d);

// The counters of one resource; the snapshot uses the same fields.
struct ResourcePerformanceReport {
    std::string Resource;
    int DownloadTasks = 0;
    int DownloadSegments = 0;
    int64_t DownloadBytes = 0;
    metricsDuration DownloadWorkerDuration{0};
    metricsDuration SpoolWaitDuration{0};
    int DBTasks = 0;
    int64_t DBRecords = 0;
    int64_t DBBytes = 0;
    metricsDuration DBWorkerDuration{0};
    metricsDuration DBSQLDuration{0};
    int DBStatements = 0;

    std::string DownloadRate() const;         // DownloadBytes over DownloadWorkerDuration
    std::string DatabaseRecordRate() const;   // DBRecords over DBWorkerDuration
    std::string DatabasePayloadRate() const;  // DBBytes over DBWorkerDuration
};
using resourcePerformanceMetrics = ResourcePerformanceReport;

// A snapshot of the run's metrics; a plain value.
struct PerformanceReport {
    int DownloadTasks = 0;
    int DownloadSegments = 0;
    int64_t DownloadBytes = 0;
    metricsDuration DownloadWorkerDuration{0};
    metricsDuration DownloadWallDuration{0};
    metricsDuration SpoolWaitDuration{0};
    int64_t SpoolPeakBytes = 0;
    int DBTasks = 0;
    int64_t DBRecords = 0;
    int64_t DBBytes = 0;
    metricsDuration DBWorkerDuration{0};
    metricsDuration DBWallDuration{0};
    metricsDuration DBSQLDuration{0};
    int DBStatements = 0;
    // Sorted by Resource; the report text does not print them.
    std::vector<ResourcePerformanceReport> Resources;

    bool HasData() const { return DownloadTasks > 0 || DBTasks > 0; }
    std::string DownloadRate() const;               // DownloadBytes over DownloadWallDuration
    std::string DownloadWorkerRate() const;         // DownloadBytes over DownloadWorkerDuration
    std::string DatabaseRecordRate() const;         // DBRecords over DBWallDuration
    std::string DatabasePayloadRate() const;        // DBBytes over DBWallDuration
    std::string DatabaseWorkerRecordRate() const;   // DBRecords over DBWorkerDuration
    std::string DatabaseWorkerPayloadRate() const;  // DBBytes over DBWorkerDuration
};

// The metrics of one pipeline. Every operation holds one lock throughout, so
// a snapshot agrees with every operation completed before it; safe to share
// between all workers. Instants are readings of the steady clock.
class performanceMetrics {
public:
    // Earliest download start.
    void startDownload(metricsInstant at);
    // Latest download finish (any way the attempt ended).
    void finishDownload(metricsInstant at);
    // One completely spooled response of the table.
    void addDownload(std::string_view table, int segments, int64_t bytes, metricsDuration worker,
                     metricsDuration spoolWait);
    // Keeps the higher of the stored and the given value.
    void setSpoolPeakBytes(int64_t bytes);
    void startDatabaseWrite(metricsInstant at);
    void finishDatabaseWrite(metricsInstant at);
    // One processing result of the table that is not retried.
    void addDatabase(std::string_view table, int64_t records, int64_t bytes, metricsDuration worker,
                     metricsDuration sql, int statements);
    PerformanceReport report() const;
    // A copy of one resource's counters; the resource is created at zero
    // when missing.
    resourcePerformanceMetrics resourceSnapshot(std::string_view table);

private:
    resourcePerformanceMetrics& resource(std::string_view table) REQUIRES(mu);

    mutable platform::Mutex mu;
    std::map<std::string, resourcePerformanceMetrics, std::less<>> resources GUARDED_BY(mu);
    int downloadTasks GUARDED_BY(mu) = 0;
    int downloadSegments GUARDED_BY(mu) = 0;
    int64_t downloadBytes GUARDED_BY(mu) = 0;
    metricsDuration downloadWorkerDuration GUARDED_BY(mu){0};
    std::optional<metricsInstant> downloadStartedAt GUARDED_BY(mu);
    std::optional<metricsInstant> downloadFinishedAt GUARDED_BY(mu);
    metricsDuration spoolWaitDuration GUARDED_BY(mu){0};
    int64_t spoolPeakBytes GUARDED_BY(mu) = 0;
    int dbTasks GUARDED_BY(mu) = 0;
    int64_t dbRecords GUARDED_BY(mu) = 0;
    int64_t dbBytes GUARDED_BY(mu) = 0;
    metricsDuration dbWorkerDuration GUARDED_BY(mu){0};
    std::optional<metricsInstant> dbStartedAt GUARDED_BY(mu);
    std::optional<metricsInstant> dbFinishedAt GUARDED_BY(mu);
    metricsDuration dbSQLDuration GUARDED_BY(mu){0};
    int dbStatements GUARDED_BY(mu) = 0;
};

// All counters zero, instants unset, no resources.
inline performanceMetrics newPerformanceMetrics() { return {}; }

}  // namespace kestrum
