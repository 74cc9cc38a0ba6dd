#include "kestrum/run/kestrum.h"

#include <fcntl.h>

#include <thread>

#include "kestrum/db/setup.h"
#include "kestrum/db/setup_state.h"
#include "kestrum/run/metrics.h"
#include "kestrum/run/pipeline.h"
#include "kestrum/run/exit_status.h"
#include "kestrum/run/resource_selection.h"
#include "kestrum/config/version.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "strtext/strtext.h"
#include "useragent/useragent.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Time;
namespace io = platform::io;
namespace log = platform::log;

namespace {

// Runs a function when the scope ends.
template <class F>
class scopeExit {
public:
    explicit scopeExit(F f) : f_(std::move(f)) {}
    ~scopeExit() { f_(); }
    scopeExit(const scopeExit&) = delete;
    scopeExit& operator=(const scopeExit&) = delete;

private:
    F f_;
};

// The run's log file. Writes are refused once it is closed, so that the
// logger, which keeps pointing at the run's output, never writes into a file
// that reuses the descriptor.
class runLogFile : public io::Writer {
public:
    explicit runLogFile(platform::File file) : file_(std::move(file)) {}

    io::IOResult Write(std::string_view data) override {
        platform::MutexLock lock(&mu_);
        return file_.Write(data);
    }

    void Close() {
        platform::MutexLock lock(&mu_);
        // The last lines are in; a failed close of the log has no one left
        // to tell.
        platform::IgnoreError(file_.Close());
    }

private:
    platform::Mutex mu_;
    platform::File file_ GUARDED_BY(mu_);
};

std::chrono::nanoseconds wholeSeconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// The one result of the background drop, once its queue has closed, which it
// does after the drop's connection is closed.
Error awaitDrop(platform::Chan<Error>& drop) {
    Error err;
    if (auto v = drop.Receive()) err = *v;
    while (drop.Receive()) {
    }
    return err;
}

}  // namespace

Kestrum::Kestrum(KestrumConfig cfg, twc::Client& client, std::string acknowledgementMessage,
                 std::vector<Advisory> advisories)
    : cfg(std::move(cfg)),
      client(client),
      acknowledgementMessage(std::move(acknowledgementMessage)),
      advisories(std::move(advisories)) {}

std::unique_ptr<Kestrum> NewKestrum(KestrumConfig cfg, twc::Client& client, std::string acknowledgementMessage,
                                    std::vector<Advisory> advisories) {
    return std::make_unique<Kestrum>(std::move(cfg), client, std::move(acknowledgementMessage),
                                     std::move(advisories));
}

Time runStartInstant(const Time& now) {
    int64_t sec = now.UnixSeconds();
    if (now.Nanosecond() >= 500000000) ++sec;
    return Time(sec, 0, now.Location());
}

std::string runLogFileName(const Time& start) {
    platform::Civil c = start.Fields();
    return platform::Sprintf("kestrum-%04d-%02d-%02d_%02d-%02d-%02d.log", c.year, c.month, c.day, c.hour, c.minute,
                             c.second);
}

runOutcome decideOutcome(const Report& report) {
    if (report.Successful()) return {"successfully", Error()};
    int n = report.TotalResourceErrorCount() + static_cast<int>(report.JobErrors.size());
    const std::string errors = pluralize(n, "error", "errors");
    return {"with " + errors, Errorf("%w: %s", errDownloadCompletedWithErrors, errors)};
}

Error reportWriteOutcome(const Error& outcome, const Error& writeErr) {
    if (outcome) return platform::Join({outcome, Errorf("error writing report: %w", writeErr)});
    return Errorf("%w: %w", errDownloadSucceededReportFailed, writeErr);
}

void handleInterrupt(const std::function<void()>& closeOutput, const std::function<void(int)>& exit) {
    closeOutput();
    log::Print("CTRL+C received, shutting down...");
    exit(1);
}

void logReportSummary(const Report& report) {
    const PerformanceReport& p = report.Performance;
    if (!p.HasData()) return;
    log::Printf(
        "Performance: download from tidewell: %s in %s wall time (%s aggregate), %d responses, %d spool segments; "
        "cumulative download worker time %s (%s); cumulative spool wait %s, spool queue peak %s; database write: %d "
        "records in %s wall time (%s aggregate, %s aggregate); cumulative database worker time %s (%s, %s); SQL time "
        "%s, SQL statements %d",
        strtext::Bytes(p.DownloadBytes), wholeSeconds(p.DownloadWallDuration), p.DownloadRate(), p.DownloadTasks,
        p.DownloadSegments, wholeSeconds(p.DownloadWorkerDuration), p.DownloadWorkerRate(),
        wholeSeconds(p.SpoolWaitDuration), strtext::Bytes(p.SpoolPeakBytes), p.DBRecords,
        wholeSeconds(p.DBWallDuration), p.DatabaseRecordRate(), p.DatabasePayloadRate(),
        wholeSeconds(p.DBWorkerDuration), p.DatabaseWorkerRecordRate(), p.DatabaseWorkerPayloadRate(),
        wholeSeconds(p.DBSQLDuration), p.DBStatements);
}

Error Kestrum::Run() {
    // The log file is named for the start instant.
    const Time start = runStartInstant(Time::Now());
    const std::string name = runLogFileName(start);
    Result<platform::File> opened = platform::File::Open(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!opened.ok()) return opened.error();

    // From here on every log line goes through the run's output. The file
    // and the output are never freed: the process-wide logger keeps pointing
    // at them until the process ends. The logger gathers lines and hands them
    // over in batches, so that the per-record warnings of a large page do not
    // cost two writes each.
    auto* file = std::make_unique<runLogFile>(std::move(opened).value()).release();
    kestrumLogOutput* output = newKestrumLogOutput(*file, io::Stdout()).release();
    log::SetOutput(output, log::Delivery::Batched);

    bool watching = false;
    scopeExit atEnd([&] {
        if (watching) platform::StopInterruptWatch();
        output->disableWorkerStatus();
        // The last lines reach the file before it closes.
        log::Flush();
        file->Close();
    });

    log::Printf("Kestrum %s %s (%s-%s %s)", Version, currentStage, useragent::OperatingSystem(),
                useragent::Architecture(), useragent::RuntimeToken());

    // The advisories go into the log file alone: start-up has shown them on
    // the console already.
    for (const Advisory& a : advisories) {
        log::PrintTo(*file, platform::Sprintf("Kestrum client version check [%s] %s", a.Level, a.PlainMessage()));
    }

    // An interrupt from here until the run returns ends the process.
    if (Error err = platform::StartInterruptWatch([output] {
            // The process ends with status 1 right after; a failed close of
            // the log has no one left to tell.
            handleInterrupt([output] { platform::IgnoreError(output->Close()); },
                            [](int status) { log::FlushAndExit(status); });
        })) {
        return err;
    }
    watching = true;

    Result<Report> result = run(*output);
    if (!result.ok()) return result.error();
    Report& report = result.value();

    report.SetStartedAt(start);
    report.Duration = runStartInstant(Time::Now()).Sub(start);
    report.CustomerCode = cfg.CustomerCode;

    // The outcome and the totals, then the report file.
    runOutcome outcome = decideOutcome(report);
    log::Printf("Inserted %d records", report.RecordsCreated);
    logReportSummary(report);
    log::Printf("Completed %s in %s.", outcome.text, report.Duration);

    Result<std::string> written = report.WriteFile(cfg.ReportFile, start);
    if (!written.ok()) return reportWriteOutcome(outcome.err, written.error());
    if (!written->empty()) log::Printf("Wrote report to %s", written.value());
    return outcome.err;
}

Result<std::shared_ptr<db::Database>> Kestrum::openPipelineDatabase() {
    auto opened = db::openDatabase(cfg.Driver, cfg.DSN);
    if (!opened.ok()) return Errorf("could not connect to %s database: %s", cfg.Driver, opened.error().Message());
    log::Printf("Connected to local database with DSN %s", opened.value()->SanitizeDSN(cfg.DSN));
    return opened.value();
}

std::shared_ptr<platform::Chan<Error>> Kestrum::dropUnselectedTablesAsync(std::vector<twc::Resource> selected) {
    auto results = std::make_shared<platform::Chan<Error>>(1);
    std::thread([results, driver = cfg.Driver, dsn = cfg.DSN, selected = std::move(selected)] {
        Error err;
        std::shared_ptr<db::Database> conn;
        auto opened = db::openDatabase(driver, dsn);
        if (!opened.ok()) {
            err = Errorf("connect cleanup database: %w", opened.error());
        } else {
            conn = opened.value();
            // The run's own statements go first: the drop is the one that
            // waits when both want the file.
            conn->GiveWayToOtherConnections();
            log::Print("Removing tables not selected for this download in the background");
            auto dropped = db::dropUnselectedTables(*conn, selected);
            if (!dropped.ok()) {
                err = Errorf("drop unselected tables: %w", dropped.error());
            } else {
                log::Printf("Removed %d tables not selected for this download", dropped.value());
            }
        }
        results->Send(err);
        // The one result is sent; closing the drop's own pool changes nothing.
        if (conn) platform::IgnoreError(conn->Close());
        results->Close();
    }).detach();
    return results;
}

Result<twc::Schema> Kestrum::fetchSchema() {
    if (!client.SchemaVersion.empty()) log::Printf("Requesting schema version %s", client.SchemaVersion);
    Result<twc::Schema> schema = client.Schema(cfg.Include, cfg.Exclude);
    if (!schema.ok()) {
        if (schema.error() == twc::ErrSchemaVersionNotSupported) {
            return platform::New("schema version is not supported by the server");
        }
        return Errorf("error downloading schema: %s", schema.error().Message());
    }
    if (!schema->Version.empty()) log::Printf("Received schema version %s", schema->Version);
    return schema;
}

Report Kestrum::buildReport(const std::vector<std::unique_ptr<Job>>& jobs, const std::string& schemaVersion,
                            const PerformanceReport& performance) const {
    Report report = NewReport();
    report.AcknowledgementMessage = acknowledgementMessage;
    report.Advisories = advisories;
    report.TotalJobs = static_cast<int>(jobs.size());
    for (const auto& job : jobs) {
        if (job->fatal) report.JobErrors.push_back(JobError{job->Table.String(), job->path, job->fatal.Message()});
        if (job->errorCount > 0) {
            ResourceErrors re;
            re.Resource = job->Table.String();
            for (const Error& e : job->errors) re.Errors.push_back(e.Message());
            re.errcount = job->errorCount;
            report.ResourceErrors.push_back(std::move(re));
        }
        report.RecordsCreated += job->inserts;
    }
    ReportConfig& rc = report.Config;
    if (cfg.Start) rc.Start = cfg.Start->FormatDate();
    if (cfg.End) rc.End = cfg.End->FormatDate();
    rc.Include = cfg.Include;
    rc.Exclude = cfg.Exclude;
    rc.SchemaVersion = schemaVersion;
    rc.DownloadWorkers = cfg.Pipeline.DownloadWorkers;
    rc.DatabaseWorkers = cfg.Pipeline.DatabaseWorkers;
    rc.DatabaseBatchRows = cfg.Pipeline.DatabaseBatchRows;
    rc.KeepExistingRecords = cfg.KeepExistingRecords;
    rc.DropUnselectedTables = cfg.DropUnselectedTables;
    report.Performance = performance;
    return report;
}

Result<Report> Kestrum::run(kestrumLogOutput& output) {
    Result<twc::Schema> schema = fetchSchema();
    if (!schema.ok()) return schema.error();

    // The selected resources, in schema order, and their effective settings.
    std::vector<twc::Resource> selected = filter(cfg.Include, cfg.Exclude, schema->Resources);
    resolvedResources resolved = resolveResourceConfigs(schema->Resources, selected, cfg);
    if (resolved.err) return resolved.err;
    // From here on only the selected resources are used: a schema of many
    // resources and fields is not held twice for the whole run.
    std::vector<twc::Resource>().swap(schema->Resources);
    for (const std::string& w : resolved.warnings) log::Printf("Warning: %s", w);

    auto opened = openPipelineDatabase();
    if (!opened.ok()) return opened.error();
    std::shared_ptr<db::Database> database = opened.value();
    // The run's outcome is decided by then; closing the pool only frees it.
    scopeExit closeDatabase([&] { platform::IgnoreError(database->Close()); });

    std::vector<std::unique_ptr<Job>> jobs;
    jobs.reserve(selected.size());
    for (const twc::Resource& r : selected) jobs.push_back(NewJob(r, resolved.configs[r.Table.Raw()]));
    // The jobs hold the resources now; dropping the other tables needs only
    // the selected tables' names.
    std::vector<twc::Resource> selectedTables(selected.size());
    for (size_t i = 0; i < selected.size(); ++i) selectedTables[i].Table = selected[i].Table;
    std::vector<twc::Resource>().swap(selected);
    log::Printf("Starting %d jobs", jobs.size());

    auto built = newDataPipeline(client, database, cfg.Timezone, cfg.Pipeline);
    if (!built.ok()) return built.error();
    std::unique_ptr<dataPipeline>& pipeline = built.value();
    pipeline->setOutput(output);
    scopeExit hideStatus([&] { output.disableWorkerStatus(); });
    // Each table is set up once, by the database worker that first meets
    // it; its decision makes the rows of the table's jobs upserts.
    pipeline->setTableSetup(db::newDatabaseSetupState(database, resolved.configs));

    // The tables of unselected resources are dropped beside the pipeline,
    // on a connection of their own.
    std::shared_ptr<platform::Chan<Error>> drop;
    if (cfg.DropUnselectedTables) drop = dropUnselectedTablesAsync(std::move(selectedTables));
    Error pipelineErr = pipeline->Run(jobs);
    Error dropErr = drop ? awaitDrop(*drop) : Error();

    // A failed table set-up or drop ends the run without a report.
    if (pipelineErr && dropErr) return platform::Join({pipelineErr, dropErr});
    if (pipelineErr) return pipelineErr;
    if (dropErr) return dropErr;

    return buildReport(jobs, schema->Version.String(), pipeline->performanceReport());
}

}  // namespace kestrum
