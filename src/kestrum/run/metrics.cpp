/*
 * Keeps run-wide and per-table counters for downloads and database writes behind one mutex, and
 * turns them into rate texts. Workers report instants through the start and finish methods, which
 * keep the earliest start and the latest finish. They add each task's numbers through the add
 * methods, which update the run totals and the table's entry in one locked step. report() copies
 * everything into a PerformanceReport, whose rate methods divide a count by a wall or worker
 * duration through perSecond.
 */
#include "kestrum/run/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text.h"
#include "strtext/strtext.h"

namespace kestrum {

namespace {

// The whole units per second, or nullopt when nothing is to be divided.
std::optional<int64_t> perSecond(int64_t count, metricsDuration d) {
    // A zero or negative count or duration gives nullopt, which callers print as a zero rate. A
    // negative wall duration, from a finish earlier than a start, ends up here too.
    if (count <= 0 || d.count() <= 0) return std::nullopt;
    const int64_t ns = d.count();
    // Whole seconds and leftover nanoseconds are converted apart so the fraction keeps its
    // precision: 1500ms gives 1 + 0.5 = 1.5 seconds.
    const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    // Cut toward zero: 1000 bytes over 1.5 seconds is 666.67, giving 666. A count below one per
    // second gives 0, not nullopt.
    const double q = std::trunc(static_cast<double>(count) / seconds);
    // Quotients at or above 9.2e18 are clamped to the largest int64_t instead of being cast out of
    // range.
    if (q >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(q);
}

// Zero unless both instants were recorded, so a start without a finish reports no wall time.
metricsDuration wall(const std::optional<metricsInstant>& start, const std::optional<metricsInstant>& finish) {
    if (!start || !finish) return metricsDuration{0};
    return std::chrono::duration_cast<metricsDuration>(*finish - *start);
}

}  // namespace

std::string pluralize(int64_t count, std::string_view singular, std::string_view plural) {
    return platform::Sprintf("%d %s", count, strtext::Pluralize(count, singular, plural));
}

std::string bytesPerSecond(int64_t bytes, metricsDuration d) {
    auto q = perSecond(bytes, d);
    if (!q) return "0 B/sec";
    return strtext::Bytes(*q) + "/sec";
}

std::string recordsPerSecond(int64_t records, metricsDuration d) {
    auto q = perSecond(records, d);
    if (!q) return "0 records/sec";
    // A whole rate of exactly 1 prints as "1 record/sec"; a rate below one per second truncates to
    // 0 and prints as "0 records/sec".
    return pluralize(*q, "record/sec", "records/sec");
}

std::string ResourcePerformanceReport::DownloadRate() const {
    return bytesPerSecond(DownloadBytes, DownloadWorkerDuration);
}
std::string ResourcePerformanceReport::DatabaseRecordRate() const {
    return recordsPerSecond(DBRecords, DBWorkerDuration);
}
std::string ResourcePerformanceReport::DatabasePayloadRate() const { return bytesPerSecond(DBBytes, DBWorkerDuration); }

std::string PerformanceReport::DownloadRate() const { return bytesPerSecond(DownloadBytes, DownloadWallDuration); }
std::string PerformanceReport::DownloadWorkerRate() const {
    return bytesPerSecond(DownloadBytes, DownloadWorkerDuration);
}
std::string PerformanceReport::DatabaseRecordRate() const { return recordsPerSecond(DBRecords, DBWallDuration); }
std::string PerformanceReport::DatabasePayloadRate() const { return bytesPerSecond(DBBytes, DBWallDuration); }
std::string PerformanceReport::DatabaseWorkerRecordRate() const {
    return recordsPerSecond(DBRecords, DBWorkerDuration);
}
std::string PerformanceReport::DatabaseWorkerPayloadRate() const { return bytesPerSecond(DBBytes, DBWorkerDuration); }

// Callers hold mu. The first use of a table creates a zeroed entry carrying its name, and
// std::less<> lets the string_view be looked up without building a string. The returned reference
// stays valid across later inserts into the std::map.
resourcePerformanceMetrics& performanceMetrics::resource(std::string_view table) {
    auto it = resources.find(table);
    if (it == resources.end()) {
        it = resources.emplace(std::string(table), resourcePerformanceMetrics{}).first;
        it->second.Resource = std::string(table);
    }
    return it->second;
}

// Asking for an unseen table adds it at zero, so it then also appears in report().
resourcePerformanceMetrics performanceMetrics::resourceSnapshot(std::string_view table) {
    platform::MutexLock lock(&mu);
    return resource(table);
}

void performanceMetrics::startDownload(metricsInstant at) {
    platform::MutexLock lock(&mu);
    // Keeps the earliest instant whatever the call order: starts at 5s, 1s and 3s leave 1s.
    if (!downloadStartedAt || at < *downloadStartedAt) downloadStartedAt = at;
}

void performanceMetrics::finishDownload(metricsInstant at) {
    platform::MutexLock lock(&mu);
    if (!downloadFinishedAt || at > *downloadFinishedAt) downloadFinishedAt = at;
}

void performanceMetrics::addDownload(std::string_view table, int segments, int64_t bytes, metricsDuration worker,
                                     metricsDuration spoolWait) {
    platform::MutexLock lock(&mu);
    downloadTasks++;
    downloadSegments += segments;
    downloadBytes += bytes;
    downloadWorkerDuration += worker;
    spoolWaitDuration += spoolWait;
    // The run totals and the table's totals change under the same lock, so a report never sees one
    // without the other.
    auto& r = resource(table);
    r.DownloadTasks++;
    r.DownloadSegments += segments;
    r.DownloadBytes += bytes;
    r.DownloadWorkerDuration += worker;
    r.SpoolWaitDuration += spoolWait;
}

void performanceMetrics::setSpoolPeakBytes(int64_t bytes) {
    platform::MutexLock lock(&mu);
    spoolPeakBytes = std::max(spoolPeakBytes, bytes);
}

void performanceMetrics::startDatabaseWrite(metricsInstant at) {
    platform::MutexLock lock(&mu);
    if (!dbStartedAt || at < *dbStartedAt) dbStartedAt = at;
}

void performanceMetrics::finishDatabaseWrite(metricsInstant at) {
    platform::MutexLock lock(&mu);
    if (!dbFinishedAt || at > *dbFinishedAt) dbFinishedAt = at;
}

void performanceMetrics::addDatabase(std::string_view table, int64_t records, int64_t bytes, metricsDuration worker,
                                     metricsDuration sql, int statements) {
    platform::MutexLock lock(&mu);
    dbTasks++;
    dbRecords += records;
    dbBytes += bytes;
    dbWorkerDuration += worker;
    dbSQLDuration += sql;
    dbStatements += statements;
    auto& r = resource(table);
    r.DBTasks++;
    r.DBRecords += records;
    r.DBBytes += bytes;
    r.DBWorkerDuration += worker;
    r.DBSQLDuration += sql;
    r.DBStatements += statements;
}

PerformanceReport performanceMetrics::report() const {
    platform::MutexLock lock(&mu);
    PerformanceReport r;
    r.DownloadTasks = downloadTasks;
    r.DownloadSegments = downloadSegments;
    r.DownloadBytes = downloadBytes;
    r.DownloadWorkerDuration = downloadWorkerDuration;
    // Wall time is computed at snapshot time from the stored earliest start and latest finish.
    r.DownloadWallDuration = wall(downloadStartedAt, downloadFinishedAt);
    r.SpoolWaitDuration = spoolWaitDuration;
    r.SpoolPeakBytes = spoolPeakBytes;
    r.DBTasks = dbTasks;
    r.DBRecords = dbRecords;
    r.DBBytes = dbBytes;
    r.DBWorkerDuration = dbWorkerDuration;
    r.DBWallDuration = wall(dbStartedAt, dbFinishedAt);
    r.DBSQLDuration = dbSQLDuration;
    r.DBStatements = dbStatements;
    // The map is ordered by name in byte order already.
    for (const auto& [name, res] : resources) r.Resources.push_back(res);
    return r;
}

}  // namespace kestrum
