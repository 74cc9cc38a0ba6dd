// The run driver: the one download run of a process, from the run's log file
// to the report and the error value that start-up maps to the exit status.
//
//   auto k = NewKestrum(cfg, client, acknowledgementMessage, advisories);
//   platform::Error err = k->Run();   // once; exitCode(err) is the status
//
// Run creates "kestrum-<start>.log" in the working directory and sends every
// log line of the process through the run's log output from then on (the
// process-wide logger is not redirected back: the output and the log file
// stay alive until the process ends). While Run is running, an interrupt
// removes the live status area, logs "CTRL+C received, shutting down..." and
// ends the process with status 1.
//
// Threads: Run, run, the pipeline's result handling and the report building
// all run on the thread that calls Run. The interrupt watcher and the
// background drop of unselected tables have threads of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/db/db.h"
#include "kestrum/run/job.h"
#include "kestrum/run/log_output.h"
#include "kestrum/run/report.h"
#include "kestrum/config/advisory.h"
#include "kestrum/config/config_parser.h"
#include "platform/errors.h"
#include "platform/io.h"
#include "platform/queues.h"
#include "platform/time.h"
#include "twc/twc.h"
#include "twc/types.h"

namespace kestrum {

class Kestrum {
public:
    // The client must outlive the run.
    Kestrum(KestrumConfig cfg, twc::Client& client, std::string acknowledgementMessage,
            std::vector<Advisory> advisories);

    // The whole run; called once.
    platform::Error Run();

    // The body of the run between the interrupt watch and the totals: schema,
    // selection, database, jobs and pipeline, and the report built from the
    // jobs. Logs through the process-wide logger.
    platform::Result<Report> run(kestrumLogOutput& output);

    // The schema for the include and exclude lists; logs the schema version
    // asked for and the one received.
    platform::Result<twc::Schema> fetchSchema();

    // Opens the configured database for the pipeline and logs its masked
    // connection string.
    platform::Result<std::shared_ptr<db::Database>> openPipelineDatabase();

    // Drops, on a thread of its own with its own connection, the tables of
    // resources that are not selected. The queue delivers exactly one value
    // (the error, or no error) and is then closed. Of the selected
    // resources only their tables' names are used.
    std::shared_ptr<platform::Chan<platform::Error>> dropUnselectedTablesAsync(std::vector<twc::Resource> selected);

    // The report of a finished pipeline: the jobs' failures, record errors
    // and rows, the settings of the run and the pipeline's performance.
    Report buildReport(const std::vector<std::unique_ptr<Job>>& jobs, const std::string& schemaVersion,
                       const PerformanceReport& performance) const;

    KestrumConfig cfg;
    twc::Client& client;
    std::string acknowledgementMessage;
    std::vector<Advisory> advisories;
};

std::unique_ptr<Kestrum> NewKestrum(KestrumConfig cfg, twc::Client& client, std::string acknowledgementMessage,
                                    std::vector<Advisory> advisories);

// The interrupt action: closes the run's log output (which removes the live
// status area), logs "CTRL+C received, shutting down..." and calls exit with
// status 1.
void handleInterrupt(const std::function<void()>& closeOutput, const std::function<void(int)>& exit);

// Logs the one-line performance summary of the report; nothing when the
// report holds no download or database task.
void logReportSummary(const Report& report);

// The run's start instant: the local time rounded to the nearest second (a
// half second rounds up).
platform::Time runStartInstant(const platform::Time& now);

// "kestrum-2006-01-02_15-04-05.log" for the start instant, in its own zone.
std::string runLogFileName(const platform::Time& start);

// The outcome of a finished run: the text of the "Completed" line
// ("successfully" or "with <n> error(s)") and the result (no error, or one
// that wraps errDownloadCompletedWithErrors).
struct runOutcome {
    std::string text;
    platform::Error err;
};
runOutcome decideOutcome(const Report& report);

// The result once the report has been written (or not): writeErr joined to
// an error outcome, or wrapped with errDownloadSucceededReportFailed after a
// successful run.
platform::Error reportWriteOutcome(const platform::Error& outcome, const platform::Error& writeErr);

}  // namespace kestrum
