// One selected resource within a run: its first request path, effective
// settings, counters and sampled errors.
//
// Ownership and threads: the run driver owns its jobs (NewJob gives each on
// the heap, so that its address stays put) and hands them to the pipeline by
// pointer; they must outlive the pipeline's Run. The counters inserts,
// fatal, errors, errorCount, warningCount and summaryLogged are written only
// on the thread that calls the pipeline's Run (which handles every result);
// pendingTasks is changed atomically from any thread, and cursors guards
// itself. The driver reads the job after Run has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/config/resource_config.h"
#include "kestrum/run/requested_cursors.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/text.h"
#include "twc/paths.h"
#include "twc/types.h"

namespace kestrum {

struct Job : twc::Resource {
    Job(const twc::Resource& resource, const ResourceConfig& config);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // The relative path of the job's first request: Stream with an empty
    // cursor, the page size and the start and end bounds.
    twc::Path path;
    // Rows written, summed over the final results of the job's tasks.
    int64_t inserts = 0;
    // Effective start, end, page size and keep-existing-records. Whether the
    // rows are written as upserts is the table set-up's decision, which the
    // database workers take from there.
    ResourceConfig cfg;
    // The job's first fatal failure, or none.
    platform::Error fatal;
    // Sampled record errors, at most errorSampleLimit.
    std::vector<platform::Error> errors;
    // Every record error of the job.
    int errorCount = 0;
    // Record warnings and retries.
    int warningCount = 0;
    // Tasks of the job not yet completed.
    std::atomic<int64_t> pendingTasks{0};
    // The job's summary line has been logged.
    bool summaryLogged = false;
    // The cursors its pages have been requested with: a next cursor among
    // them ends the job.
    requestedCursors cursors;

    // Logs "[<table>] <text>" through the process-wide logger, whatever the
    // per-task logging switch.
    template <class... Args>
    void logf(platform::FormatString<Args...> format, Args&&... args) const {
        platform::log::Printf("[%s] %s", Table, platform::Sprintf(format, std::forward<Args>(args)...));
    }
};

std::unique_ptr<Job> NewJob(const twc::Resource& resource, const ResourceConfig& config);

}  // namespace kestrum
