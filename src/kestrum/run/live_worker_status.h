// The live status area at the bottom of the terminal: a blank line, one line
// per download worker, the spool line with its usage bar, one line per
// database worker and the run totals, redrawn every 150 ms. On a terminal
// with too few rows for them all, the first lines and the totals stay.
//
// Thread-safety: Write, hideDownloadWorkers and Close may be called from any
// thread. The worker status, the spool and the run totals are read from the
// display's redraw thread and must outlive Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/run/live_run_progress.h"
#include "kestrum/run/spool_usage.h"
#include "kestrum/run/worker_status.h"
#include "platform/io.h"
#include "platform/mutex.h"
#include "platform/term/display.h"

namespace kestrum {

// The bar of the spool line: used bytes against the download threshold.
struct usageBar {
    // (used bytes, threshold bytes).
    std::function<std::pair<int64_t, int64_t>()> usage;

    // Draws "[===---]" in the smaller of the available and the requested
    // width; dashes only below 3 columns, nothing without room or threshold.
    platform::Error Fill(platform::io::Writer& w, const platform::term::FillStats& st) const;
};

// "<used> / <threshold> threshold (<percent>%)"; the percent is not capped.
std::string spoolUsageLabel(const spoolUsage& spool);

class liveWorkerStatus {
public:
    liveWorkerStatus(platform::io::Writer& output, workerStatus& workers, const spoolUsage& spool,
                     liveRunProgress& progress);
    ~liveWorkerStatus();

    // Prints the line above the area at the next redraw; an error at once
    // when the area has ended.
    platform::io::IOResult Write(std::string_view bytes);
    // Removes the download-worker lines, once.
    void hideDownloadWorkers();
    // Removes every line, draws the last frame and waits for the display.
    void Close();

private:
    std::unique_ptr<platform::term::Display> progress;
    std::vector<platform::term::Display::LineID> bars;
    std::vector<platform::term::Display::LineID> downloadBars;
    platform::Mutex mu;
    bool downloadsGone GUARDED_BY(mu) = false;
};

inline std::unique_ptr<liveWorkerStatus> newLiveWorkerStatus(platform::io::Writer& output, workerStatus& workers,
                                                             const spoolUsage& spool, liveRunProgress& progress) {
    return std::make_unique<liveWorkerStatus>(output, workers, spool, progress);
}

}  // namespace kestrum
