// Whole pipeline runs from testserver over loopback HTTP into SQLite files:
// paging, encodings, retries, cancellation of later pages, table set-up
// failures and the log lines of a run.
#include "kestrum/run/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kestrum/run/pipeline_test_support.h"
#include "platform/sql/sql.h"
#include "testing/hostile_encodings.h"
#include "testing/mariadb_server.h"

namespace kestrum {
namespace {

using namespace pipelinetest;

// GoogleTest takes a raw new: it owns the environment and deletes it.
[[maybe_unused]] auto* mariadbEnv = ::testing::AddGlobalTestEnvironment(new kestrum::testing::MariaDBEnvironment);

struct TestRun {
    testsupport::TempDir dir;
    Server server;
    std::shared_ptr<db::Database> database;
    std::vector<std::unique_ptr<Job>> jobs;
    std::unique_ptr<dataPipeline> pipeline;

    explicit TestRun(std::vector<std::string> serverArgs, const platform::http::Options& transport = fastTransport())
        : server(startServer(std::move(serverArgs), transport)) {
        database = openSQLite(dir);
    }
    Job* add(const std::string& table, int pageSize) {
        ResourceConfig cfg;
        cfg.PageSize = pageSize;
        jobs.push_back(NewJob(resourceOf(*server.client, table), cfg));
        return jobs.back().get();
    }
    platform::Error run(PipelineConfig cfg = testConfig()) {
        auto p = newDataPipeline(*server.client, database, std::nullopt, cfg);
        EXPECT_TRUE(p.ok());
        pipeline = std::move(p.value());
        pipeline->setTableSetup(newSetup(database, jobs));
        return pipeline->Run(jobs);
    }
};

// Every record of every resource arrives once, whatever the encoding, the
// segment size and the spool threshold; pages follow their cursors.
TEST(Pipeline, CopiesEveryResourceEndToEnd) {
    struct testCase {
        const char* encoding;
        int64_t threshold;
        int64_t segment;
    };
    for (auto tc : {testCase{"identity", 1LL << 30, 0}, testCase{"gzip", 1, 1000}, testCase{"zstd", 4096, 333}}) {
        SCOPED_TRACE(tc.encoding);
        LogCapture log;
        TestRun r({"--records", "250", "--encoding", tc.encoding});
        Job* accounts = r.add("accounts", 100);
        Job* events = r.add("events", 0);
        Job* settings = r.add("settings", 0);
        PipelineConfig cfg = testConfig();
        cfg.QueueDownloadThresholdBytes = tc.threshold;
        cfg.QueueSegmentMaxBytes = tc.segment;
        ASSERT_FALSE(r.run(cfg));
        for (Job* j : {accounts, events, settings}) {
            EXPECT_FALSE(j->fatal) << j->Table << ": " << j->fatal.Message();
            EXPECT_EQ(j->inserts, 250) << j->Table;
            EXPECT_EQ(countRows(r.dir, j->Table.Raw()), 250) << j->Table;
            EXPECT_EQ(j->pendingTasks.load(), 0);
            EXPECT_TRUE(j->summaryLogged);
        }
        EXPECT_EQ(querySQLite(r.dir, "SELECT COUNT(DISTINCT id) FROM accounts")[0], "250");
        // Every seventh account name is cut to 255 bytes: one warning each.
        EXPECT_EQ(accounts->warningCount, 36);

        auto targets = r.server.streamTargets("accounts");
        ASSERT_EQ(targets.size(), 3u);
        EXPECT_EQ(targets[0], "accounts/stream?limit=100");
        EXPECT_NE(targets[1].find("cursor="), std::string::npos);

        EXPECT_EQ(log.Matching("Starting pipeline with 2 download workers, 2 database workers, 50 row database "
                               "batches and an in-memory spool queue")
                      .size(),
                  1u);
        for (int page = 1; page <= 3; ++page) {
            std::string path = platform::Sprintf("stream?limit=100 (page %d)", page);
            EXPECT_EQ(log.Matching("] Downloading accounts/" + path).size(), 1u) << path;
            EXPECT_EQ(log.Matching("Inserting accounts/" + path + " from spool queue").size(), 1u) << path;
            EXPECT_EQ(log.Matching("[accounts] Processed " + std::to_string(page < 3 ? 100 : 50) +
                                   " records from " + path + " in ")
                          .size(),
                      1u)
                << path;
        }
        auto downloaded = log.Matching("] Downloaded events/stream to ");
        ASSERT_EQ(downloaded.size(), 1u);
        EXPECT_NE(downloaded[0].find(" spool segments in "), std::string::npos) << downloaded[0];
        EXPECT_TRUE(log.Matching("cursor").empty());
        auto summary = log.Matching("[accounts] Resource ");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].rfind("[accounts] Resource completed: 250 records written, 36 warnings; ", 0), 0u)
            << summary[0];
        EXPECT_NE(summary[0].find("(cumulative worker time)"), std::string::npos);
        EXPECT_EQ(log.Matching("[settings] Resource completed: 250 records written; ").size(), 1u);

        auto report = r.pipeline->performanceReport();
        EXPECT_EQ(report.DownloadTasks, 5);
        EXPECT_EQ(report.DBTasks, 5);
        EXPECT_EQ(report.DBRecords, 750);
        EXPECT_GT(report.SpoolPeakBytes, 0);
        EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
    }
}

// Many small pages through a spool that admits one download at a time and
// tiny segments: every worker waits for room again and again, and every
// record still arrives once.
TEST(Pipeline, ManySmallPagesThroughATinySpool) {
    LogCapture log;
    TestRun r({"--records", "60", "--encoding", "gzip"});
    Job* accounts = r.add("accounts", 3);
    Job* events = r.add("events", 4);
    PipelineConfig cfg = testConfig();
    cfg.DownloadWorkers = 4;
    cfg.DatabaseWorkers = 4;
    cfg.DatabaseBatchRows = 2;
    cfg.QueueDownloadThresholdBytes = 1;
    cfg.QueueSegmentMaxBytes = 64;
    ASSERT_FALSE(r.run(cfg));
    EXPECT_EQ(countRows(r.dir, "accounts"), 60);
    EXPECT_EQ(countRows(r.dir, "events"), 60);
    EXPECT_EQ(accounts->inserts, 60);
    EXPECT_EQ(events->inserts, 60);
    EXPECT_EQ(r.server.streamTargets("accounts").size(), 20u);
    EXPECT_EQ(r.server.streamTargets("events").size(), 15u);
    EXPECT_EQ(log.Matching("[accounts] Processed 3 records from stream?limit=3 (page 20) in ").size(), 1u);
    EXPECT_EQ(log.Matching("[events] Processed 4 records from stream?limit=4 (page 15) in ").size(), 1u);
    EXPECT_EQ(log.Matching("] Resource completed: 60 records written").size(), 2u);
    EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
    EXPECT_GT(r.pipeline->performanceReport().SpoolPeakBytes, 0);
}

// MariaDB takes the database workers' transactions side by side: pages of
// one table are inserted by several workers at once.
TEST(Pipeline, CopiesIntoMariaDBWithParallelWorkers) {
    auto server = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(server.ok()) << server.error().Message();
    ASSERT_FALSE((*server)->CreateDatabase("pipeline_e2e"));
    const std::string dsn = (*server)->DSN("pipeline_e2e");
    auto opened = db::openDatabase("mysql", dsn);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();

    TestRun r({"--records", "400", "--encoding", "zstd"});
    r.database = opened.value();
    Job* accounts = r.add("accounts", 25);
    Job* events = r.add("events", 30);
    PipelineConfig cfg = testConfig();
    cfg.DownloadWorkers = 4;
    cfg.DatabaseWorkers = 4;
    cfg.DatabaseBatchRows = 7;
    cfg.QueueSegmentMaxBytes = 2000;
    ASSERT_FALSE(r.run(cfg));
    EXPECT_FALSE(accounts->fatal) << accounts->fatal.Message();
    EXPECT_FALSE(events->fatal) << events->fatal.Message();
    EXPECT_EQ(accounts->inserts, 400);
    EXPECT_EQ(events->inserts, 400);

    auto check = platform::sql::DB::Open("mysql", dsn);
    ASSERT_TRUE(check.ok());
    for (const char* q : {"SELECT COUNT(*) FROM `accounts`", "SELECT COUNT(DISTINCT id) FROM `accounts`",
                          "SELECT COUNT(*) FROM `events`"}) {
        auto rows = (*check)->Query(q);
        ASSERT_TRUE(rows.ok()) << rows.error().Message();
        ASSERT_TRUE(rows->Next());
        int64_t n = 0;
        ASSERT_FALSE(rows->Scan(&n));
        EXPECT_EQ(n, 400) << q;
    }
    EXPECT_FALSE((*check)->Close());
    EXPECT_FALSE(r.database->Close());
}

TEST(Pipeline, RetriesFailedDownloadsUntilTheyGoThrough) {
    struct testCase {
        std::string fault;
        int retries;
    };
    for (auto tc : {testCase{"path=/accounts/stream&status=500&times=2", 2},
                    testCase{"path=/accounts/stream&cut=record&times=1", 1},
                    testCase{stallFault("path=/accounts/stream&after=200&times=1", 1500ms), 1},
                    testCase{"path=/accounts/stream&termination=missing&times=1", 1},
                    testCase{"path=/accounts/stream&termination=truncated&times=1", 1},
                    testCase{"path=/accounts/stream&cut=frame&encoding=zstd&times=1", 1},
                    testCase{"path=/accounts/stream&cut=frame&encoding=gzip&times=1", 1},
                    testCase{"path=/accounts/stream&cut=100&times=1", 1}}) {
        SCOPED_TRACE(tc.fault);
        LogCapture log;
        TestRun r({"--records", "30", "--fault", tc.fault});
        Job* accounts = r.add("accounts", 0);
        ASSERT_FALSE(r.run());
        EXPECT_FALSE(accounts->fatal) << accounts->fatal.Message();
        EXPECT_EQ(countRows(r.dir, "accounts"), 30);
        EXPECT_EQ(accounts->inserts, 30);
        auto warnings = log.Matching("WARNING: Download failed");
        ASSERT_EQ(static_cast<int>(warnings.size()), tc.retries) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(warnings[0],
                  "[accounts] WARNING: Download failed for accounts/stream, retrying attempt 1/5 after 20ms");
        // The record warnings (four names cut to 255 bytes) and the retries.
        EXPECT_EQ(accounts->warningCount, 4 + tc.retries);
        EXPECT_EQ(static_cast<int>(r.server.streamTargets("accounts").size()), tc.retries + 1);
        EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
    }
}

// A termination record is read by the JSON reader's rules: a byte that is
// not UTF-8 in a member the record does not use is no reason to fail.
TEST(Pipeline, TerminationRecordWithInvalidUTF8InAnExtraMemberCompletesThePage) {
    for (const char* encoding : {"identity", "gzip"}) {
        SCOPED_TRACE(encoding);
        LogCapture log;
        TestRun r({"--records", "30", "--page-size", "12", "--fault",
                   std::string("path=/accounts/stream&termination-note=caf%E9%20%FF&encoding=") + encoding});
        Job* accounts = r.add("accounts", 12);
        ASSERT_FALSE(r.run());
        EXPECT_FALSE(accounts->fatal) << accounts->fatal.Message();
        EXPECT_EQ(countRows(r.dir, "accounts"), 30);
        EXPECT_TRUE(log.Matching("WARNING: Download failed").empty()) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(r.server.streamTargets("accounts").size(), 3u);
    }
}

// Bodies no server should send, each a few KB on the wire: every attempt
// fails with a clear error, the page fails, and the run goes on.
TEST(Pipeline, HostileBodiesFailThePageWithAClearError) {
    struct testCase {
        std::string fault;
        std::string error;
    } cases[] = {
        // The processing side's decoder reads its first gzip header only
        // when the parser reads, so the failed download comes to it through
        // the parser, wrapped as for identity and zstd pages.
        // A last line of 20 MiB of "[": too long to be a termination record.
        {"hostile=deep", "json: read error: tidewell response has no termination record"},
        // Short enough to be read as the record, and refused where it nests too deep.
        {"hostile=deep&size=100000",
         "json: read error: invalid tidewell termination record: json: exceeded max depth (offset 1000)"},
        // One long line that is not JSON from its first byte.
        {"hostile=line&size=50000000", "json: read error: tidewell response has no termination record"},
        // A text that never ends, in a member no field names, and no line end.
        {"hostile=noline&size=50000000", "json: read error: tidewell response has no termination record"},
        // Encoded bodies that decode to nothing: a gzip file name and zstd
        // skippable frames that never end.
        {"huge=1000000000&length=none&content-encoding=gzip&head=" + testsupport::kGzipHeaderWithName + "&body=n",
         "json: read error: gzip: more than 1048576 bytes of input without output"},
        {"huge=1000000000&length=none&content-encoding=zstd&body=" + testsupport::kEmptySkippableFrame,
         "json: read error: zstd: more than 1048576 bytes of input without output"},
        // A zstd frame that asks for a window past the bound.
        {"window=24", "json: read error: zstd: frame window of 16777216 bytes is larger than the bound of 8388608 bytes"},
    };
    // No time limit is under test: reading 50 MB on a loaded machine may
    // leave gaps longer than the quick idle limit without a stalled server.
    platform::http::Options patient = fastTransport();
    patient.IdleTimeout = testsupport::Scaled(std::chrono::seconds(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        LogCapture log;
        TestRun r({"--records", "10", "--fault", "path=/events/stream&" + c.fault}, patient);
        Job* events = r.add("events", 0);
        Job* settings = r.add("settings", 0);
        ASSERT_FALSE(r.run());
        ASSERT_TRUE(events->fatal);
        EXPECT_EQ(events->fatal.Message(), c.error);
        EXPECT_EQ(log.Matching("[events] WARNING: Download failed").size(), 5u);
        EXPECT_EQ(log.Matching("[events] Error: " + c.error), std::vector<std::string>{"[events] Error: " + c.error});
        EXPECT_FALSE(settings->fatal);
        EXPECT_EQ(countRows(r.dir, "settings"), 10);
        EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
    }
}

// A page whose decoder fails before its first byte of output (a body
// labelled gzip that is no gzip, a zstd frame whose window is refused) is
// downloaded again, as one whose decoder did not open, whichever side of
// the pipeline comes upon the failure first: with segments of 1 KiB the
// database side decodes the first one before the download has ended, with
// segments of 64 MiB the download side fails first.
TEST(Pipeline, APageWhoseDecoderFailsBeforeItsOutputIsDownloadedAgain) {
    for (int64_t segment : {int64_t{1} << 10, int64_t{64} << 20}) {
        SCOPED_TRACE(segment);
        LogCapture log;
        TestRun r({"--records", "2000", "--fault", "path=/accounts/stream&encoding=identity&content-encoding=gzip&times=1",
                   "--fault", "path=/events/stream&window=24&times=1"});
        Job* accounts = r.add("accounts", 0);
        Job* events = r.add("events", 0);
        PipelineConfig cfg = testConfig();
        cfg.QueueSegmentMaxBytes = segment;
        ASSERT_FALSE(r.run(cfg));
        for (Job* j : {accounts, events}) {
            SCOPED_TRACE(j->Table.Raw());
            EXPECT_FALSE(j->fatal) << j->fatal.Message();
            EXPECT_EQ(countRows(r.dir, j->Table.Raw()), 2000);
            EXPECT_EQ(log.Matching("[" + j->Table.Raw() + "] WARNING: Download failed").size(), 1u);
            EXPECT_EQ(r.server.streamTargets(j->Table.Raw()).size(), 2u);
        }
        EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
    }
}

TEST(Pipeline, GivesUpAfterFiveRetries) {
    LogCapture log;
    TestRun r({"--records", "10", "--fault", "path=/events/stream&status=500"});
    Job* events = r.add("events", 0);
    Job* settings = r.add("settings", 0);
    ASSERT_FALSE(r.run());
    auto warnings = log.Matching("WARNING: Download failed");
    ASSERT_EQ(warnings.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(warnings[i], platform::Sprintf("[events] WARNING: Download failed for events/stream, "
                                                 "retrying attempt %d/5 after 20ms",
                                                 i + 1));
    }
    EXPECT_EQ(r.server.streamTargets("events").size(), 6u);
    ASSERT_TRUE(events->fatal);
    EXPECT_NE(events->fatal.Message().find("invalid HTTP response: 500"), std::string::npos) << events->fatal.Message();
    EXPECT_EQ(events->warningCount, 5);
    EXPECT_EQ(events->inserts, 0);
    EXPECT_EQ(log.Matching("[events] Error: ").size(), 1u);
    auto summary = log.Matching("[events] Resource ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("[events] Resource failed: 0 records written, 5 warnings; ", 0), 0u) << summary[0];
    // Other jobs go on.
    EXPECT_FALSE(settings->fatal);
    EXPECT_EQ(countRows(r.dir, "settings"), 10);
}

// A next cursor that a page of the resource was requested with already
// fails the resource at the page that names it, after that page's records;
// a page read again after a failed download asks for its own cursor again,
// and that is no repeat.
TEST(Pipeline, NextCursorRequestedBeforeFailsTheResource) {
    struct testCase {
        std::string name;
        std::vector<std::string> faults;
        size_t requests;
        int64_t rows;
        int failedPage;  // 0: the resource completes
        size_t retries;
    } cases[] = {
        // A fault names its cursors for 20 answers only: a run that missed
        // the repeat would end, and fail the test, instead of paging on.
        {"the same cursor", {"next-cursor=p%2F2%2B%3D&times=20"}, 2, 4, 2, 0},
        {"a cycle of three", {"next-cursor=p%2F2%2B%3D,p%2F4%2B%3D,p%2F6%2B%3D&times=20"}, 4, 8, 4, 0},
        // The first page is answered as it should be, the second fails once.
        {"a retried page", {"times=1", "status=500&times=1"}, 6, 10, 0, 1},
        {"a retried page naming its own cursor",
         {"times=1", "status=500&times=1", "next-cursor=p%2F2%2B%3D&times=20"}, 3, 4, 2, 1},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--records", "10"};
        for (const std::string& f : c.faults) args.insert(args.end(), {"--fault", "path=/events/stream&" + f});
        LogCapture log;
        TestRun r(args);
        Job* events = r.add("events", 2);
        Job* settings = r.add("settings", 0);
        ASSERT_FALSE(r.run());
        EXPECT_EQ(r.server.streamTargets("events").size(), c.requests);
        EXPECT_EQ(countRows(r.dir, "events"), c.rows);
        EXPECT_EQ(events->inserts, c.rows);
        EXPECT_EQ(log.Matching("[events] WARNING: Download failed").size(), c.retries);
        auto summary = log.Matching("[events] Resource ");
        ASSERT_EQ(summary.size(), 1u);
        if (c.failedPage == 0) {
            EXPECT_FALSE(events->fatal) << events->fatal.Message();
            EXPECT_EQ(summary[0].rfind("[events] Resource completed: 10 records written", 0), 0u) << summary[0];
        } else {
            const std::string error = platform::Sprintf(
                "tidewell response for stream?limit=2 (page %d) names a next cursor already requested for this "
                "resource",
                c.failedPage);
            ASSERT_TRUE(events->fatal);
            EXPECT_EQ(events->fatal.Message(), error);
            EXPECT_EQ(log.Matching("[events] Error: "), std::vector<std::string>{"[events] Error: " + error});
            EXPECT_EQ(summary[0].rfind(platform::Sprintf("[events] Resource failed: %d records written", c.rows), 0),
                      0u)
                << summary[0];
        }
        EXPECT_FALSE(settings->fatal);
        EXPECT_EQ(countRows(r.dir, "settings"), 10);
        for (const char* cursor : {"p/2+=", "p/4+=", "p/6+=", "p%2F"}) {
            EXPECT_TRUE(log.Matching(cursor).empty()) << cursor;
        }
        EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
    }
}

// A processing failure on page 3 is not retried; page 4, already scheduled
// and stalled at the server, is canceled and no page 5 is ever asked for.
TEST(Pipeline, ProcessingFailureCancelsLaterPages) {
    testsupport::TempDir data;
    std::string records;
    for (int i = 1; i <= 12; ++i) {
        if (!records.empty()) records += ",";
        records += i == 5 ? "[5]" : "{\"id\":" + std::to_string(i) + "}";
    }
    std::string file = data.Write("data.json", R"({"schemaVersions":[{"version":"1","releasedAt":"2024-01-01"}],
        "resources":[{"version":"1","table":"pages","capabilities":["cursor"],
        "structure":[{"name":"id","type":"long"}],"keys":["id"],"records":[)" + records + "]}]}");
    LogCapture log;
    TestRun r({"--data", file, "--fault", "path=/pages/stream&encoding=identity&times=3", "--fault",
           stallFault("path=/pages/stream&times=1", 4000ms)});
    Job* pages = r.add("pages", 2);
    ASSERT_FALSE(r.run());
    ASSERT_TRUE(pages->fatal);
    EXPECT_EQ(countRows(r.dir, "pages"), 4);
    EXPECT_EQ(pages->inserts, 4);
    // Page 4 was scheduled when page 3's body was read; it is canceled either
    // before a response was attached (no result) or with its request under
    // way (a zero result, handled like a success). Either way no page 5 is
    // asked for.
    const size_t requested = r.server.streamTargets("pages").size();
    EXPECT_TRUE(requested == 3 || requested == 4) << requested;
    EXPECT_TRUE(log.Matching("WARNING: Download failed").empty());
    auto errors = log.Matching("[pages] Error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[pages] Error: " + pages->fatal.Message());
    const size_t canceledResults = log.Matching("[pages] Processed 0 records from stream?limit=2 (page 4) in 1ms").size();
    EXPECT_LE(canceledResults, 1u);
    if (requested == 4) {
        EXPECT_EQ(canceledResults, 1u);
    }
    EXPECT_TRUE(log.Matching("(page 5)").empty());
    auto summary = log.Matching("[pages] Resource ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("[pages] Resource failed: 4 records written; ", 0), 0u) << summary[0];
    EXPECT_EQ(r.pipeline->spoolQueue().usage().first, 0);
}

// One table, two jobs: the set-up runs once, fails both jobs, and Run
// returns its error after the pipeline has stopped; other tables go on. A
// resource without fields cannot have a table: the database refuses its
// CREATE TABLE.
TEST(Pipeline, TableSetupFailureFailsEveryJobOfTheTable) {
    LogCapture log;
    TestRun r({"--records", "20"});
    Job* first = r.add("accounts", 5);
    Job* second = r.add("accounts", 0);
    Job* settings = r.add("settings", 0);
    first->Fields.clear();
    second->Fields.clear();
    auto err = r.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(log.Matching("[accounts] Creating table accounts").size(), 1u);
    for (Job* j : {first, second}) {
        EXPECT_EQ(j->fatal, err);
        EXPECT_EQ(j->inserts, 0);
    }
    EXPECT_EQ(log.Matching("[accounts] Error: " + err.Message()).size(), 2u);
    EXPECT_EQ(log.Matching("[accounts] Resource failed: 0 records written").size(), 2u);
    EXPECT_TRUE(querySQLite(r.dir, "SELECT name FROM sqlite_master WHERE name = 'accounts'").empty());
    EXPECT_FALSE(settings->fatal);
    EXPECT_EQ(countRows(r.dir, "settings"), 20);
}

TEST(Pipeline, EmptyJobList) {
    LogCapture log;
    auto client = idleClient();
    testsupport::TempDir dir;
    auto p = newDataPipeline(*client, openSQLite(dir), std::nullopt, testConfig());
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE((*p)->Run(std::vector<Job*>{}));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Starting pipeline with 2 download workers, 2 database workers, 50 row database batches and an in-memory "
              "spool queue");
    EXPECT_EQ((*p)->performanceReport().SpoolPeakBytes, 0);
}

TEST(Pipeline, SpoolSettingsMustBePositive) {
    auto client = idleClient();
    PipelineConfig cfg = testConfig();
    cfg.QueueDownloadThresholdBytes = 0;
    auto p = newDataPipeline(*client, nullptr, std::nullopt, cfg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "spool download threshold bytes must be greater than zero");
    cfg = testConfig();
    cfg.QueueSegmentMaxBytes = -1;
    p = newDataPipeline(*client, nullptr, std::nullopt, cfg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "spool segment max bytes must be greater than zero");
    cfg.QueueSegmentMaxBytes = 0;
    p = newDataPipeline(*client, nullptr, std::nullopt, cfg);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->config().QueueSegmentMaxBytes, 67108864);
    EXPECT_EQ((*p)->spoolQueue().segmentMaxBytes, 67108864);
}

// A later page canceled by a failed page is never retried, also when its
// worker was still waiting in the gzip decoder for the first segment: the
// closed spool it sees there is the cancellation, not a failed download.
TEST(PipelineRetries, CanceledPageWaitingInTheDecoderIsNotRetried) {
    testsupport::TempDir data;
    const int page = 20000;
    std::string records;
    for (int i = 1; i <= 4 * page; ++i) {
        if (!records.empty()) records += ",";
        records += i == 3 * page ? "[5]" : "{\"id\":" + std::to_string(i) + "}";
    }
    std::string file = data.Write("data.json", R"({"schemaVersions":[{"version":"1","releasedAt":"2024-01-01"}],
        "resources":[{"version":"1","table":"pages","capabilities":["cursor"],
        "structure":[{"name":"id","type":"long"}],"keys":["id"],"records":[)" + records + "]}]}");
    LogCapture log;
    // Pages 1 to 3 plain; page 4 gzip, stalled right after its first bytes,
    // longer than the test could take. The client waits as long, so that
    // only the cancellation ends that download, however slow the machine.
    TestRun r({"--data", file, "--fault", "path=/pages/stream&encoding=identity&times=3", "--fault",
               "path=/pages/stream&encoding=gzip&stall=60000&after=5&times=1"});
    platform::http::Options patient = fastTransport();
    patient.IdleTimeout = std::chrono::seconds(120);
    r.server.client = twc::Client::New(r.server.srv->BaseURL() + kPrefix, "Kestrum/5.0.0 test", std::nullopt, patient);
    Job* pages = r.add("pages", page);
    PipelineConfig cfg = testConfig();
    cfg.RetryPause = std::chrono::seconds(2);
    ASSERT_FALSE(r.run(cfg));
    ASSERT_TRUE(pages->fatal);
    EXPECT_TRUE(log.Matching("WARNING: Download failed").empty());
    EXPECT_EQ(pages->warningCount, 0);
}

}  // namespace
}  // namespace kestrum
