// The run totals shown on the last live status line.
//
// Thread-safety: the workers add under the write lock; the label copies
// under the read lock. Safe to share between all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/mutex.h"

namespace kestrum {

class liveRunProgress {
public:
    // Start time now, counters zero.
    liveRunProgress();

    // Start time now, counters zero; when the pipeline starts running.
    void reset();
    void addDownloaded(int64_t bytes, int64_t records);
    void addInserted(int64_t bytes, int64_t records);
    // "total runtime: …; downloaded: …, n records; inserted: …, n records"
    std::string label() const;

    // The clock; tests may replace it before the totals are shared.
    std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;

private:
    mutable platform::SharedMutex mu;
    std::chrono::steady_clock::time_point startedAt GUARDED_BY(mu);
    int64_t downloadBytes GUARDED_BY(mu) = 0;
    int64_t downloadRecords GUARDED_BY(mu) = 0;
    int64_t insertBytes GUARDED_BY(mu) = 0;
    int64_t insertRecords GUARDED_BY(mu) = 0;
};

inline liveRunProgress newLiveRunProgress() { return liveRunProgress(); }

}  // namespace kestrum
