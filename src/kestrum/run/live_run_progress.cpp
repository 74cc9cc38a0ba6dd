/*
 * Keeps the run's download and insert totals in bytes and records, plus the start time, behind one
 * shared mutex, and turns them into the totals status line. The add methods take the exclusive
 * lock. label copies all five values under the shared lock and formats them after releasing it, so
 * formatting never holds up a worker that is adding.
 */
#include "kestrum/run/live_run_progress.h"

#include "kestrum/run/metrics.h"
#include "kestrum/run/worker_status.h"
#include "platform/text.h"
#include "strtext/strtext.h"

namespace kestrum {

liveRunProgress::liveRunProgress() : startedAt(now()) {}

void liveRunProgress::reset() {
    platform::MutexLock lock(&mu);
    startedAt = now();
    // All four counters are zeroed in the same locked step as the new start time, so label never
    // pairs a fresh start time with old totals.
    downloadBytes = downloadRecords = insertBytes = insertRecords = 0;
}

void liveRunProgress::addDownloaded(int64_t bytes, int64_t records) {
    platform::MutexLock lock(&mu);
    downloadBytes += bytes;
    downloadRecords += records;
}

void liveRunProgress::addInserted(int64_t bytes, int64_t records) {
    platform::MutexLock lock(&mu);
    insertBytes += bytes;
    insertRecords += records;
}

std::string liveRunProgress::label() const {
    std::chrono::steady_clock::time_point start;
    int64_t db, dr, ib, ir;
    {
        platform::ReaderMutexLock lock(&mu);
        start = startedAt;
        db = downloadBytes;
        dr = downloadRecords;
        ib = insertBytes;
        ir = insertRecords;
    }
    // Floored to whole seconds before formatting, so 2.9 s of runtime is passed on as 2 s.
    auto elapsed = std::chrono::floor<std::chrono::seconds>(now() - start);
    return platform::Sprintf("total runtime: %s; downloaded: %s, %s; inserted: %s, %s",
                             platform::FormatDuration(elapsed), strtext::Bytes(db), pluralize(dr, "record", "records"),
                             strtext::Bytes(ib), pluralize(ir, "record", "records"));
}

}  // namespace kestrum
