/*
 * Counts the bytes held in the in-memory spool and makes download workers wait while that count is
 * at or above the threshold. Add and Release change the count under one mutex. Release also closes
 * the current signal and installs a new one, so every worker blocked on the old signal wakes and
 * checks again. newMemorySpool checks both settings before it builds a spool that owns one such
 * counter.
 */
#include "kestrum/run/spool.h"

#include <algorithm>

namespace kestrum {

queueUsage::queueUsage(int64_t threshold) : threshold(threshold) {}

void queueUsage::Add(int64_t n) {
    if (n <= 0) return;
    platform::MutexLock lock(&mu);
    used += n;
    // Only Add can raise the peak, and Release never lowers it. After adds of 30 and 50 and a
    // release back to 0, the peak is still 80.
    peak = std::max(peak, used);
}

void queueUsage::Release(int64_t n) {
    if (n <= 0) return;
    platform::MutexLock lock(&mu);
    used -= n;
    if (used < 0) used = 0;
    // Closing the old signal before replacing it wakes every worker that copied it, while workers
    // that wait later copy the new signal, which is still open.
    changed.Close();
    changed = platform::Signal();
}

std::chrono::nanoseconds queueUsage::waitForDownload(const platform::Signal& cancel,
                                                      const std::function<void()>& onWait) {
    std::chrono::nanoseconds waited{0};
    bool first = true;
    for (;;) {
        platform::Signal wake;
        {
            platform::MutexLock lock(&mu);
            if (threshold <= 0 || used < threshold) return waited;
            // The signal is copied under the lock. If a Release lands between the unlock and
            // WaitAny, it has already closed this copy, so the wait returns at once and no wake-up
            // is lost.
            wake = changed;
        }
        if (first) {
            first = false;
            if (onWait) onWait();
        }
        auto start = std::chrono::steady_clock::now();
        int which = platform::WaitAny({cancel, wake});
        waited += std::chrono::steady_clock::now() - start;
        // Index 0 is cancel. A wake from Release goes round the loop again and checks the count
        // against the threshold.
        if (which == 0) return waited;
    }
}

std::pair<int64_t, int64_t> queueUsage::usage() const {
    platform::MutexLock lock(&mu);
    return {used, threshold};
}

int64_t queueUsage::peakUsage() const {
    platform::MutexLock lock(&mu);
    return peak;
}

memorySpool::memorySpool(int64_t downloadThresholdBytes, int64_t segmentMaxBytes)
    : downloadThresholdBytes(downloadThresholdBytes),
      segmentMaxBytes(segmentMaxBytes),
      bytes(newQueueUsage(downloadThresholdBytes)) {}

platform::Result<std::unique_ptr<memorySpool>> newMemorySpool(int64_t downloadThresholdBytes,
                                                              int64_t segmentMaxBytes) {
    // The threshold is checked first, so (-1, -1) reports the threshold error.
    if (downloadThresholdBytes <= 0) {
        return platform::New("spool download threshold bytes must be greater than zero");
    }
    if (segmentMaxBytes <= 0) return platform::New("spool segment max bytes must be greater than zero");
    return std::make_unique<memorySpool>(downloadThresholdBytes, segmentMaxBytes);
}

}  // namespace kestrum
