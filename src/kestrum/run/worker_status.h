// The state of every download and database worker, shown by the live status
// lines. Workers are numbered from 1 per kind; worker n uses the n-th slot.
//
// Thread-safety: the workers change their slots under the write lock; the
// labels copy a slot under the read lock. Safe to share between all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace kestrum {

inline constexpr const char* stateWaitingForTask = "waiting for a task";
inline constexpr const char* stateDownloading = "downloading";
inline constexpr const char* stateWaitingForQueueThreshold = "waiting for queue threshold";
inline constexpr const char* stateWaitingForDatabaseSetup = "waiting for database setup";
inline constexpr const char* stateWaitingForDownloadedData = "waiting for downloaded data";
inline constexpr const char* stateInserting = "inserting";

using statusClock = std::chrono::steady_clock;

// One worker's slot.
struct workerActivity {
    std::string state;
    // "<table>/<path for log lines>" of the task worked on, or empty.
    std::string description;
    statusClock::time_point startedAt;
    int64_t bytes = 0;
    int64_t records = 0;
    int chunks = 0;
};

class workerStatus {
public:
    // D download slots waiting for a task and W database slots waiting for
    // the database set-up, without description and with zero counters.
    workerStatus(int downloadWorkers, int databaseWorkers);

    int downloadWorkers() const;
    int databaseWorkers() const;

    // Role operations. A task is given by its resource table and its path
    // for log lines (the display path, else the request path).
    void downloadWaiting(int worker);
    void downloading(int worker, std::string_view table, std::string_view path);
    void waitingForQueueThreshold(int worker);
    // A download slot waiting for the queue threshold goes back to
    // downloading; in any other state nothing changes.
    void resumingDownload(int worker);
    void downloadProgress(int worker, int64_t bytes, int64_t records, int chunks);
    void databaseWaiting(int worker);
    void databaseSettingUp(int worker, std::string_view table, std::string_view path);
    void inserting(int worker, std::string_view table, std::string_view path);
    void databaseProgress(int worker, int64_t bytes, int64_t records, int chunks);

    std::string downloadLabel(int worker) const;
    std::string databaseLabel(int worker) const;

    // The clock the slots' times are read from; tests may replace it before
    // the status is shared.
    statusClock::time_point (*now)() = &statusClock::now;

private:
    using slotList = std::vector<workerActivity> workerStatus::*;

    workerActivity* slot(slotList slots, int worker) REQUIRES(mu);
    void start(slotList slots, int worker, const char* state, std::string_view table, std::string_view path);
    void clear(slotList slots, int worker, const char* state);
    void transition(slotList slots, int worker, const char* state);
    void addProgress(slotList slots, int worker, int64_t bytes, int64_t records, int chunks);
    std::string label(const char* kind, slotList slots, int worker) const;

    mutable platform::SharedMutex mu;
    std::vector<workerActivity> downloads GUARDED_BY(mu);
    std::vector<workerActivity> databases GUARDED_BY(mu);
};

inline workerStatus newWorkerStatus(int downloadWorkers, int databaseWorkers) {
    return workerStatus(downloadWorkers, databaseWorkers);
}

}  // namespace kestrum
