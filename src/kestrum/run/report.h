// The run report: its data, its Dutch text and the writing of the report
// file. A Report is a plain value owned by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "kestrum/run/metrics.h"
#include "kestrum/config/advisory.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kestrum {

// Kept record errors per response result, per job and per resource.
inline constexpr int errorSampleLimit = 25;

struct JobError {
    std::string Resource;
    // The job's first request path.
    std::string Path;
    std::string Error;
};

struct ResourceErrors {
    std::string Resource;
    // At most errorSampleLimit texts, in the order they occurred.
    std::vector<std::string> Errors;
    // Every invalid-record error of the resource, kept or not.
    int errcount = 0;

    int ErrorCount() const { return errcount; }
    // How many errors were not kept.
    int MaxErrorsExceeded() const { return errcount > errorSampleLimit ? errcount - errorSampleLimit : 0; }
};

struct ReportConfig {
    // Year-month-day, empty for an open bound.
    std::string Start;
    std::string End;
    std::string Include;
    std::string Exclude;
    std::string SchemaVersion;
    int DownloadWorkers = 0;
    int DatabaseWorkers = 0;
    int DatabaseBatchRows = 0;
    bool KeepExistingRecords = false;
    bool DropUnselectedTables = false;
};

struct Report {
    std::string AcknowledgementMessage;
    std::vector<Advisory> Advisories;
    // Why the start was stopped; empty for a run.
    std::string StartupError;
    std::string CustomerCode;
    // "2006-01-02 15:04:05" in local time.
    std::string StartedAt;
    // Whole seconds.
    std::chrono::nanoseconds Duration{0};
    int64_t RecordsCreated = 0;
    int TotalJobs = 0;
    std::vector<kestrum::JobError> JobErrors;
    std::vector<kestrum::ResourceErrors> ResourceErrors;
    ReportConfig Config;
    PerformanceReport Performance;

    // StartedAt from the instant, in the instant's own zone.
    void SetStartedAt(const platform::Time& t);
    void JobError(const std::string& table, const std::string& path, const platform::Error& err);
    // Counts one invalid record of the table and keeps its text while fewer
    // than errorSampleLimit texts are kept.
    void ResourceError(const std::string& table, const platform::Error& err);
    // No start-up error, no job error and no record error.
    bool Successful() const;
    // Record errors plus job errors.
    int ErrorCount() const;
    int TotalResourceErrorCount() const;

    // The report text.
    platform::Result<std::string> Render() const;
    // Renders and writes the report to path with every "{date}" replaced by
    // the start's year-month-day (in its own zone). A file that is created
    // gets permissions 0600 less the file-creation mask; a file that exists is
    // truncated and keeps its mode. An empty path writes nothing and gives "". Returns
    // the path written.
    platform::Result<std::string> WriteFile(const std::string& path, const platform::Time& start) const;
};

// Every field empty or zero.
inline Report NewReport() { return Report{}; }

// The report's separator: "---- ----" ten times.
std::string reportSeparator();

}  // namespace kestrum
