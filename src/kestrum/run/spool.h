// The in-memory spool: the byte accounting that admits downloads while the
// spooled bytes stay below the download threshold, and the segment size in
// which response bodies are spooled.
//
// Thread-safety: every operation may be called from any thread; one lock
// guards the accounting. Waiting download workers hold no lock; every
// release closes the current wake-up signal (waking all of them) and
// installs a fresh one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kestrum/run/spool_usage.h"
#include "platform/errors.h"
#include "platform/mutex.h"
#include "platform/sync.h"

namespace kestrum {

// The bytes of one spool segment: a raw, still content-encoded piece of a
// response body.
using spoolSegment = std::vector<char>;

// The spool's byte accounting.
class queueUsage {
public:
    explicit queueUsage(int64_t threshold);
    queueUsage(const queueUsage&) = delete;
    queueUsage& operator=(const queueUsage&) = delete;

    // Adds spooled bytes (nothing for a count of 0 or less); wakes nobody.
    void Add(int64_t n);
    // Returns spooled bytes (nothing for a count of 0 or less; used never
    // drops below 0) and wakes every waiting download worker.
    void Release(int64_t n);
    // Waits until the spooled bytes are below the threshold or cancel
    // closes; onWait (may be empty) runs once, before the first wait.
    // Returns the time waited.
    std::chrono::nanoseconds waitForDownload(const platform::Signal& cancel, const std::function<void()>& onWait);
    // (used, threshold).
    std::pair<int64_t, int64_t> usage() const;
    int64_t peakUsage() const;

private:
    mutable platform::Mutex mu;
    const int64_t threshold;
    int64_t used GUARDED_BY(mu) = 0;
    int64_t peak GUARDED_BY(mu) = 0;
    platform::Signal changed GUARDED_BY(mu);
};

inline std::unique_ptr<queueUsage> newQueueUsage(int64_t threshold) { return std::make_unique<queueUsage>(threshold); }

class memorySpool : public spoolUsage {
public:
    memorySpool(int64_t downloadThresholdBytes, int64_t segmentMaxBytes);

    std::pair<int64_t, int64_t> usage() const override { return bytes->usage(); }
    int64_t peakUsage() const { return bytes->peakUsage(); }
    // Releases the segment's length.
    void release(const spoolSegment& segment) { bytes->Release(static_cast<int64_t>(segment.size())); }

    const int64_t downloadThresholdBytes;
    const int64_t segmentMaxBytes;
    const std::unique_ptr<queueUsage> bytes;
};

// "spool download threshold bytes must be greater than zero" for a threshold
// that is not positive (checked first), "spool segment max bytes must be
// greater than zero" for a segment size that is not positive.
platform::Result<std::unique_ptr<memorySpool>> newMemorySpool(int64_t downloadThresholdBytes,
                                                              int64_t segmentMaxBytes);

}  // namespace kestrum
