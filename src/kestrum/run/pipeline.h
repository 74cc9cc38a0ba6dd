// The download pipeline of a run: a task scheduler, D download workers that
// spool each response in memory and hand it at once to W database workers,
// which set each table up once and decode, parse and insert the response
// while it is still being downloaded. Every response comes back as exactly
// one result to the thread that called Run; that thread alone decides
// retries, cancels the later pages of a resource after a failure, and keeps
// the jobs' counters.
//
//   auto p = newDataPipeline(client, db, zone, cfg);             // Result
//   (*p)->setTableSetup(db::newDatabaseSetupState(db, configs));  // optional
//   (*p)->setOutput(logOutput);                                   // optional
//   platform::Error err = (*p)->Run(jobs);                        // once
//
// Run returns the first table set-up error of the run, or none, once every
// thread of the pipeline has ended. Job failures and record errors are left
// in the jobs. The client, the database, the jobs and the output must
// outlive Run.
//
// The threads, queues and records behind this face are declared in
// pipeline_internal.h, which only the pipeline's own files and its tests
// include.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kestrum/config/config_parser.h"
#include "kestrum/db/db.h"
#include "kestrum/db/setup_state.h"
#include "kestrum/run/job.h"
#include "kestrum/run/log_output.h"
#include "kestrum/run/metrics.h"
#include "kestrum/run/spool.h"
#include "kestrum/run/worker_status.h"
#include "platform/errors.h"
#include "platform/time.h"
#include "twc/twc.h"

namespace kestrum {

class dataPipeline {
public:
    virtual ~dataPipeline() = default;

    // Set before Run: the table set-up that the database workers run once
    // per table, and whose decision makes the table's rows upserts. Without
    // one every table counts as set up and rows are plain inserts.
    virtual void setTableSetup(std::unique_ptr<db::databaseSetupState> setup) = 0;
    // Set before Run: the task-start lines go through out, the download
    // workers' status lines are taken off it once downloading has ended, and
    // out shows the live worker status (when its terminal allows). Without
    // one the lines go to the process-wide logger.
    virtual void setOutput(kestrumLogOutput& out) = 0;

    // Runs every job and returns the first table set-up error, or none.
    // Called once.
    virtual platform::Error Run(const std::vector<Job*>& jobs) = 0;
    platform::Error Run(const std::vector<std::unique_ptr<Job>>& jobs);

    // Read-only views, for the run driver's report and for tests; safe from
    // any thread.
    // QueueSegmentMaxBytes already holds 64 MiB in place of 0.
    virtual const PipelineConfig& config() const = 0;
    virtual const memorySpool& spoolQueue() const = 0;
    virtual PerformanceReport performanceReport() const = 0;
    virtual const workerStatus& workerSlots() const = 0;
};

// The pipeline for the configuration, or the spool's error. A
// QueueSegmentMaxBytes of exactly 0 becomes 64 MiB.
platform::Result<std::unique_ptr<dataPipeline>> newDataPipeline(twc::Client& client,
                                                                std::shared_ptr<db::Database> db,
                                                                std::optional<platform::Zone> timezone,
                                                                const PipelineConfig& cfg);

}  // namespace kestrum
