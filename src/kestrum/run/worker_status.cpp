/*
 * Keeps one activity slot for each download and database worker; the workers update the slots and
 * the status lines read them. Every updater takes the write lock and finds the slot, numbered from
 * 1, through a pointer to one of the two member lists. It then replaces the slot, changes only its
 * state and start time, or adds to its counters. The labels copy a slot under the read lock and
 * format it after releasing the lock, so formatting never holds up a worker.
 */
#include "kestrum/run/worker_status.h"

#include <mutex>

#include "kestrum/run/metrics.h"
#include "platform/text.h"
#include "strtext/strtext.h"

namespace kestrum {

workerStatus::workerStatus(int downloadWorkers, int databaseWorkers) {
    const auto t = now();
    // A negative count is turned into 0 slots, because converting it to size_t would give a huge
    // size. All slots start with the same time.
    downloads.assign(downloadWorkers > 0 ? downloadWorkers : 0, workerActivity{stateWaitingForTask, "", t});
    databases.assign(databaseWorkers > 0 ? databaseWorkers : 0, workerActivity{stateWaitingForDatabaseSetup, "", t});
}

int workerStatus::downloadWorkers() const {
    platform::ReaderMutexLock lock(&mu);
    return static_cast<int>(downloads.size());
}

int workerStatus::databaseWorkers() const {
    platform::ReaderMutexLock lock(&mu);
    return static_cast<int>(databases.size());
}

// Callers pass numbers from 1 to the number of slots; anything else is
// ignored rather than touching memory that is not a slot.
workerActivity* workerStatus::slot(slotList slots, int worker) {
    // slots points at either downloads or databases, so one helper serves both kinds of worker.
    auto& list = this->*slots;
    if (worker <= 0 || worker > static_cast<int>(list.size())) return nullptr;
    return &list[static_cast<size_t>(worker - 1)];
}

void workerStatus::start(slotList slots, int worker, const char* state, std::string_view table, std::string_view path) {
    platform::MutexLock lock(&mu);
    // Building a new workerActivity also sets bytes, records and chunks back to zero, so the
    // progress of each task starts from nothing.
    if (auto* s = slot(slots, worker)) {
        *s = workerActivity{state, std::string(table) + "/" + std::string(path), now()};
    }
}

void workerStatus::clear(slotList slots, int worker, const char* state) {
    platform::MutexLock lock(&mu);
    // Clearing drops the description and the counters, so the label then shows only the state.
    if (auto* s = slot(slots, worker)) *s = workerActivity{state, "", now()};
}

void workerStatus::transition(slotList slots, int worker, const char* state) {
    platform::MutexLock lock(&mu);
    if (auto* s = slot(slots, worker)) {
        // Only the state and the start time change. The task description and the counters carry
        // over, so the elapsed time restarts at 0s while the progress stays.
        s->state = state;
        s->startedAt = now();
    }
}

void workerStatus::addProgress(slotList slots, int worker, int64_t bytes, int64_t records, int chunks) {
    platform::MutexLock lock(&mu);
    if (auto* s = slot(slots, worker)) {
        s->bytes += bytes;
        s->records += records;
        s->chunks += chunks;
    }
}

void workerStatus::downloadWaiting(int worker) { clear(&workerStatus::downloads, worker, stateWaitingForTask); }

void workerStatus::downloading(int worker, std::string_view table, std::string_view path) {
    start(&workerStatus::downloads, worker, stateDownloading, table, path);
}

void workerStatus::waitingForQueueThreshold(int worker) {
    transition(&workerStatus::downloads, worker, stateWaitingForQueueThreshold);
}

void workerStatus::resumingDownload(int worker) {
    platform::MutexLock lock(&mu);
    auto* s = slot(&workerStatus::downloads, worker);
    // The state check means that a resume on a slot that is already downloading keeps the start
    // time it had.
    if (s && s->state == stateWaitingForQueueThreshold) {
        s->state = stateDownloading;
        s->startedAt = now();
    }
}

void workerStatus::downloadProgress(int worker, int64_t bytes, int64_t records, int chunks) {
    addProgress(&workerStatus::downloads, worker, bytes, records, chunks);
}

void workerStatus::databaseWaiting(int worker) {
    clear(&workerStatus::databases, worker, stateWaitingForDownloadedData);
}

void workerStatus::databaseSettingUp(int worker, std::string_view table, std::string_view path) {
    // This is the same state the slots start in, but here it carries a task description, so the
    // label adds the task and the elapsed time.
    start(&workerStatus::databases, worker, stateWaitingForDatabaseSetup, table, path);
}

void workerStatus::inserting(int worker, std::string_view table, std::string_view path) {
    start(&workerStatus::databases, worker, stateInserting, table, path);
}

void workerStatus::databaseProgress(int worker, int64_t bytes, int64_t records, int chunks) {
    addProgress(&workerStatus::databases, worker, bytes, records, chunks);
}

std::string workerStatus::label(const char* kind, slotList slots, int worker) const {
    workerActivity a;
    {
        platform::ReaderMutexLock lock(&mu);
        const auto& list = this->*slots;
        // A worker number outside the slots gives an empty label.
        if (worker <= 0 || worker > static_cast<int>(list.size())) return "";
        a = list[static_cast<size_t>(worker - 1)];
    }
    // With no task, the label is just the kind, the number and the state, without time or
    // progress.
    if (a.description.empty()) return platform::Sprintf("%s worker %d: %s", kind, worker, a.state);
    std::string progress;
    // The progress part appears once any counter is positive. A single chunk is enough, and it
    // shows zero bytes and zero records next to it.
    if (a.bytes > 0 || a.records > 0 || a.chunks > 0) {
        progress = platform::Sprintf(", %s, %s, %s", strtext::Bytes(a.bytes), pluralize(a.records, "record", "records"),
                                     pluralize(a.chunks, "chunk", "chunks"));
    }
    // The elapsed time is floored to whole seconds, so 65.7 s shows as 1m5s.
    auto elapsed = std::chrono::floor<std::chrono::seconds>(now() - a.startedAt);
    return platform::Sprintf("%s worker %d: %s %s (%s%s)", kind, worker, a.state, a.description,
                             platform::FormatDuration(elapsed), progress);
}

std::string workerStatus::downloadLabel(int worker) const {
    return label("download", &workerStatus::downloads, worker);
}

std::string workerStatus::databaseLabel(int worker) const {
    return label("database", &workerStatus::databases, worker);
}

}  // namespace kestrum
