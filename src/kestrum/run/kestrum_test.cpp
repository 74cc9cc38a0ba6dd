/*
 * Tests the run driver from its pure helpers up to a whole Run: rounding the start instant and
 * naming the log file, the outcome text and exit status, the performance line, and the interrupt
 * action. The RunBody fixture starts a local server with 25 records per resource, builds a client
 * and a small-page pipeline config, and runs a fresh Kestrum over one shared log output whose two
 * sides are in-memory writers. Each run-body test captures the process-wide log to check its lines
 * and counts rows by reading the SQLite file or MariaDB database directly.
 */
#include "kestrum/run/kestrum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrum/config/dsn.h"
#include "kestrum/run/exit_status.h"
#include "kestrum/config/version.h"
#include "platform/log.h"
#include "platform/sql/sqlite3_handles.h"
#include "testing/mariadb_server.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/test_server.h"

namespace kestrum {
namespace {

using platform::Error;
using platform::Time;
using platform::Zone;
namespace io = platform::io;

// GoogleTest takes a raw new: it owns the environment and deletes it.
[[maybe_unused]] auto* mariadbEnv = ::testing::AddGlobalTestEnvironment(new testing::MariaDBEnvironment);

using testsupport::LogCapture;

// The cases sit at or next to a second boundary to pin the half-second rule: 499999999 ns keeps
// the second, while 500000000 ns rounds up and carries past midnight into the next day's file
// name.
TEST(RunDriver, StartInstantRoundsToTheSecondAndNamesTheLogFile) {
    // A fixed one-hour zone keeps the expected names independent of the machine's zone, and the
    // Location check requires runStartInstant to keep that zone rather than convert it.
    const Zone amsterdam = Zone::Fixed(3600, "CET");
    struct tc {
        int64_t sec;
        int32_t nanos;
        std::string name;
    };
    // 2026-12-14 22:59:59 UTC is 23:59:59 at +01:00.
    const int64_t lateEvening = 1797289199;
    const tc cases[] = {
        {lateEvening, 0, "kestrum-2026-12-14_23-59-59.log"},
        {lateEvening, 499999999, "kestrum-2026-12-14_23-59-59.log"},
        {lateEvening, 500000000, "kestrum-2026-12-15_00-00-00.log"},
        {lateEvening, 600000000, "kestrum-2026-12-15_00-00-00.log"},
        // 09:05:06.999999999 at +01:00.
        {1797235506, 999999999, "kestrum-2026-12-14_09-05-07.log"},
    };
    // Every case checks three things: nanoseconds cleared, the zone kept, and the name formatted
    // in that zone.
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        Time start = runStartInstant(Time(c.sec, c.nanos, amsterdam));
        EXPECT_EQ(start.Nanosecond(), 0);
        EXPECT_EQ(start.Location(), amsterdam);
        EXPECT_EQ(runLogFileName(start), c.name);
    }
    // The report's "{date}" follows the rounded instant into the next day.
    EXPECT_EQ(runStartInstant(Time(lateEvening, 600000000, amsterdam)).FormatDate(), "2026-12-15");
}

// Errors are counted per job failure and per single record error. 30 + 1 record errors give 31,
// one more job failure gives 32, any count above zero maps to status 2, and a clean report gives
// no error and status 0.
TEST(RunDriver, OutcomeDecidesTheTextTheErrorAndTheExitStatus) {
    Report clean = NewReport();
    Report oneJob = NewReport();
    oneJob.JobError("accounts", "stream?limit=10", platform::New("boom"));
    Report records = NewReport();
    for (int i = 0; i < 30; ++i) records.ResourceError("accounts", platform::New("bad"));
    records.ResourceError("events", platform::New("bad"));
    // both starts as a copy of records, so it keeps the 31 record errors, and the added job
    // failure brings it to 32.
    Report both = records;
    both.JobError("events", "stream", platform::New("boom"));

    struct tc {
        std::string name;
        // A reference member is enough here because each Report is declared above the case array
        // and outlives it.
        const Report& report;
        std::string text;
        std::string err;
        int status;
    };
    const tc cases[] = {
        {"clean", clean, "successfully", "", 0},
        {"one failed job", oneJob, "with 1 error", "download completed with errors: 1 error", 2},
        // Every record error counts, not the resources.
        {"record errors", records, "with 31 errors", "download completed with errors: 31 errors", 2},
        {"both", both, "with 32 errors", "download completed with errors: 32 errors", 2},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        runOutcome o = decideOutcome(c.report);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.err.Message(), c.err);
        EXPECT_EQ(exitCode(o.err), c.status);
    }

    // The write error is checked on both branches. After a failed run it is joined as a second
    // line and the status stays 2. After a clean run it is wrapped and the status becomes 3. In
    // both cases platform::Is must still find the original error.
    const Error writeErr = platform::New("open /nope/report.txt: No such file or directory");
    Error afterErrors = reportWriteOutcome(decideOutcome(oneJob).err, writeErr);
    EXPECT_EQ(afterErrors.Message(),
              "download completed with errors: 1 error\n"
              "error writing report: open /nope/report.txt: No such file or directory");
    EXPECT_EQ(exitCode(afterErrors), 2);
    EXPECT_TRUE(platform::Is(afterErrors, writeErr));

    // A default Error is the no-error outcome of a clean run, which selects the wrapping branch.
    Error afterSuccess = reportWriteOutcome(Error(), writeErr);
    EXPECT_EQ(afterSuccess.Message(),
              "download completed successfully, but writing the report failed: open /nope/report.txt: No such file "
              "or directory");
    EXPECT_EQ(exitCode(afterSuccess), 3);
    EXPECT_TRUE(platform::Is(afterSuccess, writeErr));
}

// The first call on an empty report pins the no-line rule. The figures set afterwards give every
// rate in the line a known value.
TEST(RunDriver, PerformanceLineCutsDurationsAndComputesRatesFromTheWholeDurations) {
    using namespace std::chrono_literals;
    LogCapture log;
    Report report = NewReport();
    logReportSummary(report);
    EXPECT_EQ(log.Text(), "") << "no download and no database task: no line";

    PerformanceReport& p = report.Performance;
    p.DownloadTasks = 3;
    p.DownloadSegments = 4;
    // 3 MB over the whole 1.5 s of wall time is 2 MB/sec. The shown duration is cut to 1s, so the
    // rate cannot have been computed from the printed value.
    p.DownloadBytes = 3 * 1024 * 1024;
    p.DownloadWallDuration = 1500ms;  // 2 MB/sec over 1.5 s, shown as 1s
    // 3723.9 s is cut to 1h2m3s. Its rate is taken from the report's own DownloadWorkerRate, so
    // the test does not fix that number.
    p.DownloadWorkerDuration = 3723s + 900ms;
    // 999ms is cut down to 0s, not rounded up to 1s.
    p.SpoolWaitDuration = 999ms;
    p.SpoolPeakBytes = 512;
    p.DBTasks = 3;
    // 3000 records over 2 s of wall time are 1500 records/sec, and 2048 bytes over 2 s are 1.00
    // KB/sec. Over 4 s of worker time they halve to 750 records/sec and 512 B/sec.
    p.DBRecords = 3000;
    p.DBBytes = 2048;
    p.DBWallDuration = 2s;
    p.DBWorkerDuration = 4s;
    // 45.5 s is shown as 45s.
    p.DBSQLDuration = 45s + 500ms;
    p.DBStatements = 12;
    logReportSummary(report);
    std::string line = log.Text();
    // The line must be longer than 20 characters, and those first 20 are skipped, so only the text
    // after that prefix is compared.
    ASSERT_GT(line.size(), 20u);
    EXPECT_EQ(line.substr(20),
              "Performance: download from tidewell: 3.00 MB in 1s wall time (2.00 MB/sec aggregate), 3 responses, 4 "
              "spool segments; cumulative download worker time 1h2m3s (" +
                  p.DownloadWorkerRate() +
                  "); cumulative spool wait 0s, spool queue peak 512 B; database write: 3000 records in 2s wall time "
                  "(1500 records/sec aggregate, 1.00 KB/sec aggregate); cumulative database worker time 4s (750 "
                  "records/sec, 512 B/sec); SQL time 45s, SQL statements 12\n");
}

// Order matters here: the exit callback inspects the log at the moment it is called, so a line
// logged after exit, or a close after the line, would change the recorded steps.
TEST(RunDriver, InterruptClosesTheOutputLogsTheLineAndExitsWithOne) {
    LogCapture log;
    std::vector<std::string> steps;
    handleInterrupt([&] { steps.push_back("close"); },
                    [&](int status) {
                        steps.push_back(log.Has("CTRL+C received, shutting down...\n") ? "logged" : "not logged");
                        steps.push_back("exit " + std::to_string(status));
                    });
    EXPECT_EQ(steps, (std::vector<std::string>{"close", "logged", "exit 1"}));
}

// Rows of a table in an SQLite file; -1 when the query fails.
int64_t sqliteCount(const std::string& file, const std::string& table) {
    sqlite3* handle = nullptr;
    int64_t n = -1;
    // The open is read-only without create, so a file that was never written fails here and yields
    // -1 instead of being created empty.
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    // The handle is wrapped even when opening failed, because sqlite3_open_v2 can hand back a
    // handle that still needs closing.
    platform::sql::SQLiteConnection db(handle);
    if (rc == SQLITE_OK) {
        sqlite3_stmt* prepared = nullptr;
        // A missing table makes prepare fail and leaves -1. This is how the tests tell a dropped
        // or never-made table apart from an empty one.
        std::string q = "SELECT count(*) FROM \"" + table + "\"";
        rc = sqlite3_prepare_v2(db.get(), q.c_str(), -1, &prepared, nullptr);
        platform::sql::SQLiteStatement st(prepared);
        // count(*) always produces one row, so any result other than SQLITE_ROW means the query
        // failed.
        if (rc == SQLITE_OK && sqlite3_step(st.get()) == SQLITE_ROW) n = sqlite3_column_int64(st.get(), 0);
    }
    return n;
}

// Runs SQL on the file, creating it if absent. The message sqlite3_exec allocates is owned by the
// wrapper and printed when the statement fails.
void sqliteExec(const std::string& file, const std::string& sql) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open(file.c_str(), &handle);
    platform::sql::SQLiteConnection db(handle);
    // The assertion comes after the handle is wrapped, so its early return still closes the
    // connection.
    ASSERT_EQ(rc, SQLITE_OK);
    char* msg = nullptr;
    rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &msg);
    platform::sql::SQLiteMemory message(msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
}

// The driver's run body against the stand-in data server and a real SQLite
// file.
class RunBody : public ::testing::Test {
protected:
    // Each test gets its own server and temp directory. dbFile is the path the config's DSN
    // produces from the base name kestrum, as the logged DSN in the first test shows.
    void SetUp() override {
        server = testsupport::TestServer::Start({"--prefix", "/v0/kestrum", "--records", "25"});
        client = twc::Client::New(server->BaseURL() + "/v0/kestrum", "kestrum-test", std::nullopt);
        dbFile = dir.Path() + "/kestrum.db";
    }

    // A page size of 7 splits 25 records into four pages (7, 7, 7, 4), and batches of 5 rows split
    // each resource's writes into several database batches.
    KestrumConfig config() const {
        KestrumConfig c;
        c.Stage = "development";
        c.CustomerCode = "AB1234";
        c.Driver = "sqlite3";
        DatabaseConfig d;
        d.Database = dir.Path() + "/kestrum";
        c.DSN = sqlite3BuildDSN(d, std::nullopt);
        c.PageSize = 7;
        // Dropping is off here, so tables a test creates with its own SQL stay unless a case turns
        // dropping on.
        c.DropUnselectedTables = false;
        c.Pipeline.DownloadWorkers = 2;
        c.Pipeline.DatabaseWorkers = 2;
        c.Pipeline.DatabaseBatchRows = 5;
        // The threshold is 1 GiB; setting it to zero is the pipeline build failure tested below.
        c.Pipeline.QueueDownloadThresholdBytes = int64_t{1} << 30;
        c.Pipeline.QueueSegmentMaxBytes = 64 << 20;
        c.Pipeline.Retry = 5;
        c.Pipeline.RetryPause = std::chrono::seconds(30);
        c.Pipeline.LogJobs = false;
        return c;
    }

    // Each call builds a new Kestrum over the same client and log output, so a test can run twice
    // against the same database file.
    platform::Result<Report> run(const KestrumConfig& c) {
        Kestrum k(c, *client, "ack text", {Advisory{"WARN", "update soon", ""}});
        return k.run(*output);
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::TestServer> server;
    std::unique_ptr<twc::Client> client;
    std::string dbFile;
    io::StringWriter fileSide, consoleSide;
    // Declared after the two writers it writes to, so it is built after them and destroyed before
    // them.
    std::unique_ptr<kestrumLogOutput> output = newKestrumLogOutput(fileSide, consoleSide);
};

// A Start at midnight UTC is reported as the bare date, and no End gives an empty End.
TEST_F(RunBody, WritesEverySelectedResourceAndFillsTheReport) {
    LogCapture log;
    KestrumConfig c = config();
    c.Start = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, Zone::UTC());
    auto report = run(c);
    ASSERT_TRUE(report.ok()) << report.error().Message();
    // 25 rows in each of three tables make the 75 that RecordsCreated and DBRecords must both
    // show.
    for (const char* table : {"accounts", "events", "settings"}) EXPECT_EQ(sqliteCount(dbFile, table), 25) << table;

    const Report& r = report.value();
    EXPECT_EQ(r.TotalJobs, 3);
    EXPECT_EQ(r.RecordsCreated, 75);
    EXPECT_TRUE(r.JobErrors.empty());
    EXPECT_TRUE(r.ResourceErrors.empty());
    EXPECT_EQ(r.AcknowledgementMessage, "ack text");
    ASSERT_EQ(r.Advisories.size(), 1u);
    EXPECT_EQ(r.Advisories[0].Message, "update soon");
    EXPECT_EQ(r.Config.Start, "2024-01-01");
    EXPECT_EQ(r.Config.End, "");
    EXPECT_EQ(r.Config.SchemaVersion, "2024.1");
    EXPECT_EQ(r.Config.DownloadWorkers, 2);
    EXPECT_EQ(r.Config.DatabaseWorkers, 2);
    EXPECT_EQ(r.Config.DatabaseBatchRows, 5);
    EXPECT_TRUE(r.Performance.HasData());
    EXPECT_EQ(r.Performance.DBRecords, 75);
    // Totals and start time are Run's, not the body's.
    EXPECT_EQ(r.StartedAt, "");
    EXPECT_EQ(r.CustomerCode, "");

    // The client has no schema version set, so only the received version is logged.
    EXPECT_FALSE(log.Has("Requesting schema version"));
    EXPECT_TRUE(log.Has("Received schema version 2024.1\n"));
    // For SQLite the logged DSN is the file path with the shared-cache option.
    EXPECT_TRUE(log.Has("Connected to local database with DSN " + dir.Path() + "/kestrum.db?cache=shared\n"))
        << log.Text();
    EXPECT_TRUE(log.Has("Starting 3 jobs\n"));
    EXPECT_FALSE(log.Has("Removing tables"));

    // Kept records are upserted: the same rows come again without a key
    // conflict and without duplicates.
    c.KeepExistingRecords = true;
    // The second run writes the same 75 records into the filled tables. They are upserted, so
    // every table still holds 25 rows and no record errors appear.
    auto again = run(c);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(again->ResourceErrors.empty());
    EXPECT_TRUE(again->JobErrors.empty());
    EXPECT_EQ(again->RecordsCreated, 75);
    for (const char* table : {"accounts", "events", "settings"}) EXPECT_EQ(sqliteCount(dbFile, table), 25) << table;
}

// Setting SchemaVersion on the client is what produces the Requesting line, and Include narrows
// the run to one job and one table.
TEST_F(RunBody, RequestedSchemaVersionIsLogged) {
    LogCapture log;
    client->SchemaVersion = "2023.2";
    KestrumConfig c = config();
    c.Include = "settings";
    auto report = run(c);
    ASSERT_TRUE(report.ok()) << report.error().Message();
    EXPECT_TRUE(log.Has("Requesting schema version 2023.2\n"));
    EXPECT_EQ(report->TotalJobs, 1);
    EXPECT_EQ(report->Config.Include, "settings");
    // Only the selected table is made.
    EXPECT_EQ(sqliteCount(dbFile, "settings"), 25);
    // accounts was never created, so sqliteCount returns -1.
    EXPECT_EQ(sqliteCount(dbFile, "accounts"), -1);
}

// Each case breaks one step before the pipeline: the schema fetch, the include check, the database
// open and the pipeline build. The error text is checked whole, or by its start where a driver
// message follows.
TEST_F(RunBody, FailuresBeforeThePipelineEndTheRunWithTheirOwnText) {
    LogCapture log;
    struct tc {
        std::string name;
        std::function<void(KestrumConfig&)> change;
        std::string schemaVersion;
        std::string message;  // the whole text, or its beginning when prefix
        bool prefix = false;
    };
    // The include error lists every missing name on its own line, not just the first.
    const tc cases[] = {
        {"schema version refused", [](KestrumConfig&) {}, "1999.9", "schema version is not supported by the server"},
        {"include missing from the schema", [](KestrumConfig& c) { c.Include = "accounts,nope,zzz"; }, "",
         "[kestrum] include table \"nope\" is not available in the schema\n"
         "[kestrum] include table \"zzz\" is not available in the schema"},
        {"database cannot be opened",
         [this](KestrumConfig& c) {
             DatabaseConfig d;
             d.Database = dir.Path() + "/missing/kestrum";
             c.DSN = sqlite3BuildDSN(d, std::nullopt);
         },
         "", "could not connect to sqlite3 database: ", true},
        {"pipeline cannot be built", [](KestrumConfig& c) { c.Pipeline.QueueDownloadThresholdBytes = 0; }, "",
         "spool download threshold bytes must be greater than zero"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        // The other cases set an empty version, so the refused one does not carry over into them.
        client->SchemaVersion = c.schemaVersion;
        KestrumConfig cfg = config();
        c.change(cfg);
        auto report = run(cfg);
        ASSERT_FALSE(report.ok());
        if (c.prefix) {
            EXPECT_EQ(report.error().Message().rfind(c.message, 0), 0u) << report.error().Message();
        } else {
            EXPECT_EQ(report.error().Message(), c.message);
        }
    }

    // A server that is gone: the cause's text only.
    auto gone = twc::Client::New("http://127.0.0.1:1/v0/kestrum", "kestrum-test", std::nullopt);
    Kestrum k(config(), *gone, "", {});
    auto report = k.run(*output);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().Message().rfind("error downloading schema: ", 0), 0u) << report.error().Message();
}

// A view already named accounts makes that table's set-up fail. The run still writes events and
// settings before returning an error naming accounts.
TEST_F(RunBody, FailedTableSetUpEndsTheRunAfterTheOtherTablesAreWritten) {
    LogCapture log;
    // A view holds the name of the accounts table, so its set-up fails.
    sqliteExec(dbFile, "CREATE VIEW accounts AS SELECT 1 AS id;");
    auto report = run(config());
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error().Message().find("accounts"), std::string::npos) << report.error().Message();
    EXPECT_EQ(sqliteCount(dbFile, "events"), 25);
    EXPECT_EQ(sqliteCount(dbFile, "settings"), 25);
}

// Only accounts is selected, so obsolete and Events are both unselected and both dropped, giving
// the count of 2. The events and settings tables are never created here.
TEST_F(RunBody, UnselectedTablesAreDroppedInTheBackground) {
    LogCapture log;
    sqliteExec(dbFile, "CREATE TABLE obsolete(id INT); CREATE TABLE \"Events\"(id INT);");
    KestrumConfig c = config();
    c.Include = "accounts";
    c.Exclude = "settings";
    c.DropUnselectedTables = true;
    auto report = run(c);
    ASSERT_TRUE(report.ok()) << report.error().Message();
    EXPECT_TRUE(report->Config.DropUnselectedTables);
    // -1 means the table is gone.
    EXPECT_EQ(sqliteCount(dbFile, "obsolete"), -1);
    EXPECT_EQ(sqliteCount(dbFile, "Events"), -1);
    EXPECT_EQ(sqliteCount(dbFile, "accounts"), 25);
    EXPECT_TRUE(log.Has("Removing tables not selected for this download in the background\n"));
    EXPECT_TRUE(log.Has("Removed 2 tables not selected for this download\n")) << log.Text();
}

// A drop that fails does not stop the download: every selected resource is
// written, then the run ends without a report. MariaDB refuses to drop a
// table that another table's foreign key refers to.
TEST_F(RunBody, FailedDropEndsTheRunAfterTheDownload) {
    LogCapture log;
    auto mariadb = testing::SharedMariaDB();
    ASSERT_TRUE(mariadb.ok()) << mariadb.error().Message();
    const testing::MariaDBServer& srv = *mariadb.value();
    // CreateDatabase returns an error value, so false means it succeeded.
    ASSERT_FALSE(srv.CreateDatabase("rundrop"));
    auto made = srv.Run(
        "CREATE TABLE a_parent(id INT PRIMARY KEY) ENGINE=InnoDB;"
        "CREATE TABLE b_child(id INT, FOREIGN KEY (id) REFERENCES a_parent(id)) ENGINE=InnoDB;",
        "rundrop");
    ASSERT_TRUE(made.ok()) << made.error().Message();

    // a_parent and b_child are unselected. a_parent cannot be dropped while b_child's foreign key
    // refers to it, so the background drop fails while events and settings are still downloaded.
    KestrumConfig c = config();
    c.Driver = "mysql";
    DatabaseConfig d{"root", "", "rundrop", "127.0.0.1", std::to_string(srv.Port()), "", ""};
    c.DSN = mysqlBuildDSN(d, std::nullopt);
    c.Include = "events,settings";
    c.DropUnselectedTables = true;
    auto report = run(c);
    ASSERT_FALSE(report.ok());
    // The drop error is returned after the download, prefixed with the step and the table.
    EXPECT_EQ(report.error().Message().rfind("drop unselected tables: drop table a_parent: ", 0), 0u)
        << report.error().Message();
    auto rows = srv.Run("SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM settings);", "rundrop");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    // Both selected tables hold all 25 rows.
    EXPECT_EQ(rows.value(), "25\t25\n");
}

// Job failures and record errors reach the report: a job whose third page
// fails reports the path of its first request; record errors keep their
// texts and their full count.
TEST_F(RunBody, ReportHoldsTheFailedJobsAndTheRecordErrors) {
    // The third record of broken is an array, which with one record per page is its third page.
    // Two rows of items have a qty that is not an integer.
    LogCapture log;
    const std::string data = dir.Write("data.json", R"({
      "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}],
      "resources": [
        {"version": "2024.1", "table": "broken", "capabilities": ["cursor"],
         "structure": [{"name": "id", "type": "integer"}], "keys": ["id"],
         "records": [{"id": 1}, {"id": 2}, [3], {"id": 4}]},
        {"version": "2024.1", "table": "items", "capabilities": [],
         "structure": [{"name": "id", "type": "integer"}, {"name": "qty", "type": "integer"}], "keys": ["id"],
         "records": [{"id": 1, "qty": "x"}, {"id": 2, "qty": 2}, {"id": 3, "qty": "y"}]}
      ]})");
    auto faulty = testsupport::TestServer::Start({"--prefix", "/v0/kestrum", "--data", data});
    auto faultyClient = twc::Client::New(faulty->BaseURL() + "/v0/kestrum", "kestrum-test", std::nullopt);
    KestrumConfig c = config();
    // One record per page makes each record its own request, so the failure lands on a known page.
    c.PageSize = 1;
    Kestrum k(c, *faultyClient, "", {});
    auto report = k.run(*output);
    ASSERT_TRUE(report.ok()) << report.error().Message();

    EXPECT_EQ(report->TotalJobs, 2);
    // One row of items and the two pages of broken before its bad page. The
    // page after the bad one is downloaded while the bad one is parsed, so a
    // second database worker may have written it before the failure cancels
    // the later pages.
    EXPECT_GE(report->RecordsCreated, 3);
    EXPECT_LE(report->RecordsCreated, 4);
    EXPECT_EQ(report->Config.SchemaVersion, "2024.1");
    ASSERT_EQ(report->JobErrors.size(), 1u);
    EXPECT_EQ(report->JobErrors[0].Resource, "broken");
    // The recorded path is that of the job's first request, not the failing page.
    EXPECT_EQ(report->JobErrors[0].Path, "stream?limit=1");
    EXPECT_NE(report->JobErrors[0].Error.find("cannot decode array into object"), std::string::npos)
        << report->JobErrors[0].Error;
    ASSERT_EQ(report->ResourceErrors.size(), 1u);
    const ResourceErrors& re = report->ResourceErrors[0];
    EXPECT_EQ(re.Resource, "items");
    // Per bad record: the conversion, the validation and the insert.
    EXPECT_EQ(re.ErrorCount(), 6);
    ASSERT_EQ(re.Errors.size(), 6u);
    EXPECT_EQ(re.Errors[0], "could not convert x to integer (items.qty#string): parsing \"x\": invalid syntax");

    runOutcome o = decideOutcome(report.value());
    EXPECT_EQ(o.text, "with 7 errors");
    EXPECT_EQ(exitCode(o.err), 2);
}

// The whole run in the test's directory, standard output sent to a file: the
// banner and the advisories reach the log file, the advisories only there.
TEST_F(RunBody, RunWritesTheAdvisoriesIntoTheLogFileOnly) {
    namespace fs = std::filesystem;
    // Run writes its log file into the working directory, so the test switches into the temp
    // directory and switches back afterwards.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.Path());
    // Flushing first keeps earlier buffered output out of console.txt. Descriptor 1 is then
    // pointed at the file, and a copy of the old one is kept for restoring.
    std::fflush(stdout);
    const int savedStdout = ::dup(1);
    const int console = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(console, 1);
    ::close(console);

    KestrumConfig c = config();
    c.Include = "settings";
    c.ReportFile = "report-{date}.txt";
    Kestrum k(c, *client, "",
              {Advisory{"WARN", "update soon", "https://example.invalid/notes"}, Advisory{"INFO", "all good", ""}});
    // The banner carries this stage; it is cleared again once Run returns.
    currentStage = "development";
    Error err = k.Run();
    currentStage.clear();

    // Run leaves the process-wide logger writing to the run's output, so the test detaches it
    // before restoring the console.
    platform::log::SetOutput(nullptr);
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    fs::current_path(previous);
    EXPECT_FALSE(err) << err.Message();

    std::string logName;
    // The log name contains the start time, so the file is found by its prefix and extension.
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        std::string n = e.path().filename().string();
        if (n.rfind("kestrum-", 0) == 0 && e.path().extension() == ".log") logName = e.path().string();
    }
    ASSERT_FALSE(logName.empty());
    const std::string log = testsupport::ReadFile(logName);
    const std::string out = testsupport::ReadFile(dir.Path() + "/console.txt");
    const size_t banner = log.find(" Kestrum 5.0.0 development (linux-amd64 ");
    const size_t warn = log.find(" Kestrum client version check [WARN] update soon (https://example.invalid/notes)\n");
    const size_t info = log.find(" Kestrum client version check [INFO] all good\n");
    // The banner is the first thing logged, and the advisories follow it in the order they were
    // given.
    EXPECT_EQ(banner, 19u) << log;
    EXPECT_LT(banner, warn);
    EXPECT_LT(warn, info);
    EXPECT_NE(info, std::string::npos) << log;
    // Advisories reach the log file only, while the banner and the Completed line reach both the
    // console and the file.
    EXPECT_EQ(out.find("version check"), std::string::npos) << out;
    EXPECT_NE(out.find(" Kestrum 5.0.0 development (linux-amd64 "), std::string::npos) << out;
    EXPECT_NE(out.find(" Completed successfully in "), std::string::npos) << out;
    EXPECT_NE(log.find(" Completed successfully in "), std::string::npos) << log;
    EXPECT_EQ(sqliteCount(dbFile, "settings"), 25);
}

}  // namespace
}  // namespace kestrum
