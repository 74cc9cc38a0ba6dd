// The processing side on real SQLite files: responses fed segment by segment
// as the download side would, inserted by insertQueuedResponse.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kestrum/db/batch.h"
#include "kestrum/db/setup.h"
#include "kestrum/run/pipeline.h"
#include "kestrum/run/pipeline_test_support.h"
#include "twc/objp.h"

namespace kestrum {
namespace {

using namespace pipelinetest;
using peer = pipelineTestPeer;

const std::string kTermination = "{\"$type\":\"metadata\",\"complete\":true}\n";

twc::Resource itemsResource() {
    twc::Resource r;
    r.Version = "1";
    r.Table = "items";
    r.Fields = {{"id", "long"}, {"name", "string"}, {"n", "integer"}};
    r.KeyFields = {"id"};
    return r;
}

std::string record(int id, const std::string& n = "") {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"item " + std::to_string(id) + "\",\"n\":" +
           (n.empty() ? std::to_string(id) : n) + "}\n";
}

struct Fixture {
    testsupport::TempDir dir;
    std::unique_ptr<twc::Client> client = idleClient();
    std::shared_ptr<db::Database> database;
    std::unique_ptr<dataPipeline> pipeline;
    std::vector<std::unique_ptr<Job>> jobs;
    // The decision of the table's set-up.
    bool upsert = false;

    explicit Fixture(PipelineConfig cfg = testConfig()) {
        database = openSQLite(dir);
        auto p = newDataPipeline(*client, database, std::nullopt, cfg);
        EXPECT_TRUE(p.ok());
        pipeline = std::move(p.value());
        jobs.push_back(NewJob(itemsResource(), ResourceConfig{}));
        auto decided = newSetup(database, jobs)->prepare(*jobs[0]);
        EXPECT_TRUE(decided.ok()) << decided.error().Message();
        if (decided.ok()) upsert = decided.value();
    }
    Job* job() { return jobs[0].get(); }

    // A response whose segments hold the body in pieces of at most `piece`
    // bytes, counted in the spool as the segment writer counts them, and
    // then the final item (done, or the error).
    std::shared_ptr<queuedResponse> response(const std::string& body, size_t piece = 1 << 20,
                                             platform::Error downloadErr = platform::Error(),
                                             const std::string& encoding = "") {
        auto task = peer::newTask(*pipeline, job(), job()->path);
        auto r = newQueuedResponse(task);
        r->contentEncoding = encoding;
        for (size_t at = 0; at < body.size(); at += piece) {
            std::string part = body.substr(at, piece);
            peer::spool(*pipeline).bytes->Add(static_cast<int64_t>(part.size()));
            r->send(spoolItem{spoolSegment(part.begin(), part.end()), false, platform::Error()});
        }
        r->send(spoolItem{spoolSegment(), !downloadErr, downloadErr});
        r->segments.close();
        return r;
    }

    processingResult insert(const std::shared_ptr<queuedResponse>& r) {
        EXPECT_TRUE(r->claim());
        return peer::insertQueuedResponse(*pipeline, 1, r, upsert);
    }
    int64_t rows() { return countRows(dir, "items"); }
    int64_t spooled() { return pipeline->spoolQueue().usage().first; }
};

// The decoded bytes the parser gives the first record of a body.
int64_t firstRecordBytes(const std::string& body) {
    platform::io::StringReader in(body);
    twc::ParseResult parse = twc::ParseObjectStream(in, std::nullopt, itemsResource());
    int64_t n = -1;
    twc::Object obj;
    while (parse.Objects->ReceiveInto(obj)) {
        if (n < 0) n = obj.DecodedBytes;
    }
    // The body may end inside a later record; only the first one counts here.
    platform::IgnoreError(parse.Wait());
    return n;
}

TEST(Processing, InsertsEveryRecordAcrossSegments) {
    Fixture f;
    std::string body;
    for (int i = 1; i <= 500; ++i) body += record(i);
    body += kTermination;
    auto r = f.response(body, 7);  // records split across many segments
    processingResult res = f.insert(r);
    EXPECT_FALSE(res.fatal) << res.fatal.Message();
    EXPECT_EQ(res.inserts, 500);
    EXPECT_EQ(res.bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(res.errorCount, 0);
    EXPECT_FALSE(res.retryable);
    EXPECT_GT(res.statements, 0);
    EXPECT_EQ(f.rows(), 500);
    EXPECT_EQ(querySQLite(f.dir, "SELECT name FROM items WHERE id = 321")[0], "item 321");
    EXPECT_EQ(f.spooled(), 0);
}

TEST(Processing, TerminationRecordOnly) {
    Fixture f;
    auto r = f.response("\n" + kTermination);
    processingResult res = f.insert(r);
    EXPECT_FALSE(res.fatal);
    EXPECT_EQ(res.inserts, 0);
    EXPECT_EQ(res.bytes, static_cast<int64_t>(kTermination.size() + 1));
    EXPECT_EQ(res.statements, 0);
    EXPECT_EQ(f.spooled(), 0);
}

// A transaction is committed once its decoded record bytes reach the segment
// size. A download that then fails is not retryable and keeps the committed
// rows; one that fails before any commit is retryable and rolls back.
TEST(Processing, CommitThresholdDecidesRetry) {
    const std::string body = record(1) + record(2) + record(3).substr(0, 10);
    const int64_t first = firstRecordBytes(body);
    ASSERT_GT(first, 0);
    struct testCase {
        int64_t segmentMax;
        bool retryable;
        int64_t rows;
    };
    for (auto tc : {testCase{first, false, 2}, testCase{first + 1, false, 2}, testCase{2 * first + 100, true, 0}}) {
        PipelineConfig cfg = testConfig();
        cfg.QueueSegmentMaxBytes = tc.segmentMax;
        Fixture f(cfg);
        platform::Error reset = platform::New("connection reset by peer");
        processingResult res = f.insert(f.response(body, 1 << 20, reset));
        ASSERT_TRUE(res.fatal);
        EXPECT_TRUE(platform::Is(res.fatal, reset)) << res.fatal.Message();
        EXPECT_EQ(res.retryable, tc.retryable) << tc.segmentMax;
        EXPECT_EQ(f.rows(), tc.rows) << tc.segmentMax;
        EXPECT_EQ(res.inserts, tc.rows);
        EXPECT_EQ(f.spooled(), 0);
    }
    // Exactly at the threshold commits after the first record, one byte
    // below it does not: with the failure right after record 1, only the
    // first commits.
    for (auto tc : {testCase{first, false, 1}, testCase{first + 1, true, 0}}) {
        PipelineConfig cfg = testConfig();
        cfg.QueueSegmentMaxBytes = tc.segmentMax;
        Fixture f(cfg);
        processingResult res = f.insert(f.response(record(1) + "{\"id\":", 1 << 20, platform::New("cut")));
        ASSERT_TRUE(res.fatal);
        EXPECT_EQ(res.retryable, tc.retryable) << tc.segmentMax;
        EXPECT_EQ(f.rows(), tc.rows) << tc.segmentMax;
    }
}

TEST(Processing, RecordErrorsAreCountedAndTheFirst25Kept) {
    Fixture f;
    std::string body;
    for (int i = 0; i < 30; ++i) body += record(i, "\"x" + std::to_string(i) + "\"");
    body += kTermination;
    processingResult res = f.insert(f.response(body));
    EXPECT_FALSE(res.fatal) << res.fatal.Message();
    // Each record has its conversion error, then the validation error of its
    // missing value; the errors of the rows, which cannot be written, come
    // when the batch is written at the end.
    EXPECT_EQ(res.errorCount, 90);
    ASSERT_EQ(res.errors.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        const std::string text = res.errors[i].Message();
        if (i % 2 == 0) {
            EXPECT_NE(text.find("parsing \"x" + std::to_string(i / 2) + "\""), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("validation error for items object"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(res.inserts, 0);
    EXPECT_EQ(f.rows(), 0);
}

// Download failures that count as the download's own are retryable; the
// rest are not.
TEST(Processing, WhichFailuresAreRetryable) {
    struct testCase {
        const char* name;
        std::string body;
        platform::Error downloadErr;
        std::string encoding;
        bool retryable;
    };
    platform::Error requestErr = platform::New("Get \"http://127.0.0.1/x/stream\": connection refused");
    std::vector<testCase> cases = {
        {"stream did not open", "", requestErr, "", true},
        {"unsupported encoding", record(1) + kTermination, platform::Error(), "br", true},
        {"bare unexpected end", record(1) + "{\"id\"", platform::io::ErrUnexpectedEOF, "", true},
        {"wrapped unexpected end", record(1) + "{\"id\"",
         platform::Errorf("read body: %w", platform::io::ErrUnexpectedEOF), "", false},
        {"bad data", record(1) + "{\"id\":}\n" + kTermination, platform::Error(), "", false},
        {"missing termination record", record(1), platform::Error(), "", false},
    };
    for (auto& tc : cases) {
        Fixture f;
        processingResult res = f.insert(f.response(tc.body, 1 << 20, tc.downloadErr, tc.encoding));
        ASSERT_TRUE(res.fatal) << tc.name;
        EXPECT_EQ(res.retryable, tc.retryable) << tc.name << ": " << res.fatal.Message();
        EXPECT_EQ(f.rows(), 0) << tc.name;
        EXPECT_EQ(f.spooled(), 0) << tc.name;
        if (tc.downloadErr && tc.retryable) {
            EXPECT_TRUE(platform::Is(res.fatal, tc.downloadErr)) << tc.name;
        }
    }
    Fixture f;
    processingResult res = f.insert(f.response(record(1), 1 << 20, platform::Error(), "br"));
    EXPECT_EQ(res.fatal.Message(), "unsupported content encoding \"br\"");
    EXPECT_EQ(res.bytes, 0);
}

// Bad data while the download still sends: the insert ends on the data
// error without waiting for the rest of the body (the decoding side may be
// waiting for the next segment), and that error is the response's own even
// when a download failure already waits behind it.
TEST(Processing, BadDataWhileTheDownloadGoesOnEndsAtOnce) {
    struct testCase {
        const char* name;
        bool failureQueued;
    };
    const testCase cases[] = {
        {"stream still open", false},
        {"download failure queued behind", true},
    };
    for (const testCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        auto task = peer::newTask(*f.pipeline, f.job(), f.job()->path);
        auto r = newQueuedResponse(task);
        // The line after the bad one lets the bad one through to the parser.
        std::string part = record(1) + "{\"id\":}\n" + record(2);
        peer::spool(*f.pipeline).bytes->Add(static_cast<int64_t>(part.size()));
        r->send(spoolItem{spoolSegment(part.begin(), part.end()), false, platform::Error()});
        if (tc.failureQueued) {
            part = record(3);
            peer::spool(*f.pipeline).bytes->Add(static_cast<int64_t>(part.size()));
            r->send(spoolItem{spoolSegment(part.begin(), part.end()), false, platform::Error()});
            r->send(spoolItem{spoolSegment(), false, platform::New("connection reset")});
        }
        auto inserted = std::async(std::launch::async, [&] { return f.insert(r); });
        if (inserted.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the insert waits for the rest of the download";
            r->sendErrorAndClose(platform::New("test gives up"));
        }
        processingResult res = inserted.get();
        ASSERT_TRUE(res.fatal);
        EXPECT_EQ(res.fatal.Message(), "json: invalid character '}' looking for beginning of value (offset 37)");
        EXPECT_FALSE(res.retryable);
        EXPECT_EQ(f.rows(), 0);
        EXPECT_EQ(f.spooled(), 0);
    }
}

// Failures of the database itself are fatal and never retried: the open
// transaction is rolled back (and adds no SQL time), every pending segment
// goes back to the spool, and the single connection is free for the next
// response.
TEST(Processing, DatabaseFailuresAreFatalAndRollBack) {
    struct testCase {
        const char* name;
        int records;
        // Drops the table (the writer's prepare fails) or closes the
        // database (Begin fails).
        bool closeDatabase;
        std::string error;
        // A transaction rolled back after a failed Add adds no SQL time.
        bool failsInAdd;
    };
    for (const auto& tc : {testCase{"Add writes a batch into a dropped table", 120, false, "no such table", true},
                           testCase{"final Flush into a dropped table", 3, false, "no such table", false},
                           testCase{"Begin on a closed database", 3, true, "sql: database is closed", false}}) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        std::string body;
        for (int i = 1; i <= tc.records; ++i) body += record(i);
        body += kTermination;
        if (tc.closeDatabase) {
            ASSERT_FALSE(f.database->Close());
        } else {
            ASSERT_TRUE(f.database->Exec("DROP TABLE `items`").ok());
        }
        processingResult res = f.insert(f.response(body, 100));
        ASSERT_TRUE(res.fatal);
        EXPECT_NE(res.fatal.Message().find(tc.error), std::string::npos) << res.fatal.Message();
        EXPECT_FALSE(res.retryable);
        EXPECT_EQ(res.inserts, 0);
        if (tc.failsInAdd) {
            EXPECT_EQ(res.statements, 0);
            EXPECT_EQ(res.sqlDuration.count(), 0);
        }
        EXPECT_EQ(f.spooled(), 0);
        if (tc.closeDatabase) continue;

        // The table back, the next response goes in.
        ASSERT_FALSE(db::createResourceTable(*f.database, *f.job()));
        processingResult next = f.insert(f.response(record(1) + record(2) + kTermination));
        EXPECT_FALSE(next.fatal) << next.fatal.Message();
        EXPECT_EQ(next.inserts, 2);
        EXPECT_EQ(f.rows(), 2);
    }
}

// A discarded response: the reader meets the emptied queue, the parse ends
// with the spool error, and every pending segment's bytes are returned.
TEST(Processing, DiscardedResponseEndsWithSpoolClosed) {
    Fixture f;
    auto task = peer::newTask(*f.pipeline, f.job(), f.job()->path);
    auto r = newQueuedResponse(task);
    std::string part = record(1);
    for (int i = 0; i < 3; ++i) {
        peer::spool(*f.pipeline).bytes->Add(static_cast<int64_t>(part.size()));
        r->send(spoolItem{spoolSegment(part.begin(), part.end()), false, platform::Error()});
    }
    auto drained = peer::discardQueuedResponse(*f.pipeline, *r);
    EXPECT_EQ(drained.size(), 3u);
    EXPECT_TRUE(r->requestContext.Err());
    EXPECT_EQ(f.spooled(), 0);
    EXPECT_FALSE(r->send(spoolItem{}));
    processingResult res = f.insert(r);
    ASSERT_TRUE(res.fatal);
    EXPECT_TRUE(res.fatal.Message().ends_with("tidewell response spool closed before completion"))
        << res.fatal.Message();
    EXPECT_FALSE(res.retryable);
}

TEST(Processing, ReaderReturnsSegmentsToTheSpool) {
    Fixture f;
    auto task = peer::newTask(*f.pipeline, f.job(), f.job()->path);
    auto r = newQueuedResponse(task);
    for (int i = 0; i < 3; ++i) {
        peer::spool(*f.pipeline).bytes->Add(10);
        r->send(spoolItem{spoolSegment(10, 'a' + i), false, platform::Error()});
    }
    queuedResponseReader reader(peer::impl(*f.pipeline), *r);
    char buf[15];
    auto got = reader.Read(buf, sizeof buf);
    EXPECT_EQ(got.n, 10u);
    EXPECT_EQ(f.spooled(), 30);  // the first segment is still in hand
    got = reader.Read(buf, sizeof buf);
    EXPECT_EQ(got.n, 10u);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(f.spooled(), 20);
    platform::Error failure = platform::New("boom");
    r->send(spoolItem{spoolSegment(), false, failure});
    r->segments.close();
    EXPECT_FALSE(reader.Close());
    EXPECT_EQ(f.spooled(), 0);
    EXPECT_TRUE(reader.downloadFailed);

    // After a failure an empty read still gives nothing and no error.
    auto r2 = newQueuedResponse(task);
    r2->sendErrorAndClose(failure);
    queuedResponseReader failed(peer::impl(*f.pipeline), *r2);
    EXPECT_EQ(failed.Read(buf, sizeof buf).err, failure);
    EXPECT_EQ(failed.Read(buf, sizeof buf).err, failure);
    auto empty = failed.Read(buf, 0);
    EXPECT_EQ(empty.n, 0u);
    EXPECT_FALSE(empty.err);
}

// Each response releases exactly one result, by whichever of finish, fail
// or cancel first finds it finished and not being processed.
TEST(Processing, QueuedResponseReleasesOneResult) {
    Fixture f;
    auto task = peer::newTask(*f.pipeline, f.job(), f.job()->path);

    auto queued = newQueuedResponse(task);
    auto canceled = peer::cancelQueuedResponse(*f.pipeline, queued);
    ASSERT_TRUE(canceled.has_value());
    EXPECT_EQ(canceled->task, task);
    EXPECT_FALSE(canceled->fatal);
    EXPECT_EQ(canceled->inserts, 0);
    EXPECT_EQ(canceled->queueWait.count(), 0);
    EXPECT_FALSE(queued->claim());
    EXPECT_FALSE(queued->fail(platform::New("late")).has_value());
    EXPECT_FALSE(peer::cancelQueuedResponse(*f.pipeline, queued).has_value());

    auto failed = newQueuedResponse(task);
    platform::Error setupErr = platform::New("setup failed");
    auto released = failed->fail(setupErr);
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(released->fatal, setupErr);
    EXPECT_EQ(released->responseDuration.count(), 0);
    EXPECT_FALSE(failed->send(spoolItem{}));
    EXPECT_FALSE(peer::cancelQueuedResponse(*f.pipeline, failed).has_value());

    auto claimed = newQueuedResponse(task);
    ASSERT_TRUE(claimed->claim());
    EXPECT_FALSE(claimed->claim());
    EXPECT_FALSE(peer::cancelQueuedResponse(*f.pipeline, claimed).has_value());
    processingResult r;
    r.inserts = 7;
    r.errors = {platform::New("e")};
    auto finished = claimed->finishResponse(r);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->inserts, 7);
    EXPECT_EQ(finished->task, task);
    EXPECT_EQ(finished->errors.size(), 1u);
    {
        platform::MutexLock lock(&claimed->mu);
        EXPECT_TRUE(claimed->result.errors.empty());
    }
    EXPECT_FALSE(peer::cancelQueuedResponse(*f.pipeline, claimed).has_value());
}

}  // namespace
}  // namespace kestrum
