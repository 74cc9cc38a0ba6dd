// Shared pieces of the pipeline's tests: testserver on loopback, a client
// for it, SQLite files, jobs from the server's schema, the table set-up of
// their tables, and captured log lines.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/db/db.h"
#include "kestrum/db/setup_state.h"
#include "kestrum/run/job.h"
#include "kestrum/run/pipeline_internal.h"
#include "platform/http/http.h"
#include "platform/log.h"
#include "platform/sql/sqlite3_handles.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_server.h"
#include "testing/time_scale.h"
#include "twc/twc.h"
#include "testing/log_capture.h"

namespace kestrum {

// The pipeline's unit tests drive one side at a time without Run: a crafted
// result handed to the thread of Run's handling, a response fed segment by
// segment to the insert, a download queue filled by hand. A whole Run cannot
// bring about these states on demand (a download error that is the bare
// unexpected end of input, a result released while its page is being
// canceled, a worker waiting for spool room at a given moment), so these
// tests reach the few operations below; everything else they assert on goes
// through the public face.
struct pipelineTestPeer {
    // Every pipeline that newDataPipeline makes is one of these.
    static dataPipelineImpl& impl(dataPipeline& p) { return static_cast<dataPipelineImpl&>(p); }

    // Tasks and scheduling.
    static std::shared_ptr<pipelineTask> newTask(dataPipeline& p, Job* job, const twc::Path& path) {
        return impl(p).newTask(job, path);
    }
    static void scheduleTask(dataPipeline& p, const std::shared_ptr<pipelineTask>& t) { impl(p).scheduleTask(t); }
    static void scheduleInitialTask(dataPipeline& p, Job* job) { impl(p).scheduleInitialTask(job); }
    static void scheduleNextStreamCursorPage(dataPipeline& p, const std::shared_ptr<pipelineTask>& parent,
                                             const std::string& cursor) {
        impl(p).scheduleNextStreamCursorPage(parent, cursor);
    }
    // What was handed to the scheduling queue, as the scheduler takes it.
    static std::optional<std::shared_ptr<pipelineTask>> takeScheduled(dataPipeline& p) {
        return impl(p).scheduledTasks.Receive();
    }
    static void completeDownloadTask(dataPipeline& p, const std::shared_ptr<pipelineTask>& t) {
        impl(p).completeDownloadTask(t);
    }

    // Results on the thread of Run.
    static void handleProcessingResult(dataPipeline& p, processingResult r) {
        impl(p).handleProcessingResult(std::move(r));
    }
    static std::optional<processingResult> cancelQueuedResponse(dataPipeline& p,
                                                                const std::shared_ptr<queuedResponse>& r) {
        return impl(p).cancelQueuedResponse(r);
    }
    static std::vector<spoolItem> discardQueuedResponse(dataPipeline& p, queuedResponse& r) {
        return impl(p).discardQueuedResponse(r);
    }

    // The spool's accounting, counted as the segment writer counts.
    static memorySpool& spool(dataPipeline& p) { return *impl(p).spool; }

    // The processing side.
    static processingResult insertQueuedResponse(dataPipeline& p, int n, const std::shared_ptr<queuedResponse>& r,
                                                 bool upsert) {
        return impl(p).insertQueuedResponse(n, r, upsert);
    }

    // The download side.
    static platform::Result<downloadStats> downloadResponse(dataPipeline& p, twc::StreamResponse& stream,
                                                            const std::shared_ptr<pipelineTask>& task,
                                                            const std::shared_ptr<queuedResponse>& response) {
        return impl(p).downloadResponse(stream, task, response);
    }
    // Hands the task to the download queue as the scheduler does, counted as
    // a scheduled task is.
    static bool enqueueDownload(dataPipeline& p, const std::shared_ptr<pipelineTask>& t) {
        impl(p).taskWG.Add(1);
        impl(p).trackDownloadTask(t);
        return impl(p).tasks.Send(t);
    }
    static void closeDownloadQueue(dataPipeline& p) { impl(p).tasks.Close(); }
    static std::thread startDownloadWorker(dataPipeline& p, int n) {
        impl(p).downloadWG.Add(1);
        return std::thread([&p, n] { impl(p).downloadWorker(n); });
    }
    static platform::unboundedQueue<std::shared_ptr<queuedResponse>>& queuedResponses(dataPipeline& p) {
        return impl(p).queuedResponses;
    }
};

}  // namespace kestrum

namespace kestrum::pipelinetest {

using namespace std::chrono_literals;

using testsupport::LogCapture;

inline const char* kPrefix = "/v0/kestrum";


// Short limits, so that a stalled answer fails quickly; they grow with the
// build's time scale, and so must every stall meant to outlast them
// (stallFault).
inline platform::http::Options fastTransport() {
    platform::http::Options o = twc::DefaultTransport();
    o.ConnectTimeout = 5s;
    o.ResponseHeaderTimeout = testsupport::Scaled(2000ms);
    o.IdleTimeout = testsupport::Scaled(300ms);
    return o;
}

// A testserver fault that stalls for d, scaled like the limits of
// fastTransport; rest holds the fault's other settings.
inline std::string stallFault(const std::string& rest, std::chrono::milliseconds d) {
    return rest + "&stall=" + std::to_string(testsupport::Scaled(d).count());
}

struct Server {
    std::unique_ptr<testsupport::TestServer> srv;
    std::unique_ptr<twc::Client> client;

    // Adds a fault while the server runs (see testserver/faults.h).
    void fault(const std::string& spec) { srv->Post("/_test/fault", spec); }
    // The stream requests the server received for the table.
    std::vector<std::string> streamTargets(const std::string& table) {
        const std::string needle = std::string(kPrefix) + "/" + table + "/stream";
        std::vector<std::string> out;
        for (const auto& request : testsupport::GetJSONLines(srv->BaseURL() + "/_test/requests")) {
            std::string target = request["target"].get<std::string>();
            if (target.rfind(needle, 0) == 0) out.push_back(target.substr(std::string(kPrefix).size() + 1));
        }
        return out;
    }
};

inline Server startServer(std::vector<std::string> args = {},
                          const platform::http::Options& transport = fastTransport()) {
    args.insert(args.begin(), {"--prefix", kPrefix});
    Server s;
    s.srv = testsupport::TestServer::Start(args);
    s.client = twc::Client::New(s.srv->BaseURL() + kPrefix, "Kestrum/5.0.0 (local; linux; amd64) test", std::nullopt,
                                transport);
    return s;
}

// A client for a port where nothing listens, for tests that never download.
inline std::unique_ptr<twc::Client> idleClient() {
    return twc::Client::New("http://127.0.0.1:9/v0/kestrum", "Kestrum/5.0.0", std::nullopt, fastTransport());
}

inline PipelineConfig testConfig() {
    PipelineConfig c;
    c.DownloadWorkers = 2;
    c.DatabaseWorkers = 2;
    c.DatabaseBatchRows = 50;
    c.QueueDownloadThresholdBytes = 1LL << 30;
    c.QueueSegmentMaxBytes = 0;
    c.Retry = 5;
    c.RetryPause = 20ms;
    c.LogJobs = true;
    return c;
}

inline std::shared_ptr<db::Database> openSQLite(const testsupport::TempDir& dir, const std::string& name = "kestrum") {
    auto db = db::openDatabase("sqlite3", dir.Path() + "/" + name + ".db");
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? db.value() : nullptr;
}

// Runs one query on its own connection to the file and gives the first
// column of every row as text ("NULL" for null).
inline std::vector<std::string> querySQLite(const testsupport::TempDir& dir, const std::string& sql,
                                            const std::string& name = "kestrum") {
    std::vector<std::string> out;
    ::sqlite3* handle = nullptr;
    std::string path = dir.Path() + "/" + name + ".db";
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    platform::sql::SQLiteConnection conn(handle);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << "open " << path;
        return out;
    }
    sqlite3_stmt* prepared = nullptr;
    rc = sqlite3_prepare_v2(conn.get(), sql.c_str(), -1, &prepared, nullptr);
    platform::sql::SQLiteStatement st(prepared);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(conn.get());
        return out;
    }
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st.get(), 0);
        out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    return out;
}

inline int64_t countRows(const testsupport::TempDir& dir, const std::string& table) {
    auto v = querySQLite(dir, "SELECT COUNT(*) FROM `" + table + "`");
    return v.empty() ? -1 : std::stoll(v[0]);
}

inline twc::Resource resourceOf(twc::Client& client, const std::string& table) {
    auto schema = client.Schema("", "");
    EXPECT_TRUE(schema.ok()) << schema.error().Message();
    if (schema.ok()) {
        for (auto& r : schema->Resources) {
            if (r.Table == table) return r;
        }
    }
    ADD_FAILURE() << "no resource " << table;
    return {};
}

// The table set-up of the jobs' tables, as the run driver hands it to the
// pipeline.
inline std::unique_ptr<db::databaseSetupState> newSetup(std::shared_ptr<db::Database> database,
                                                       const std::vector<std::unique_ptr<Job>>& jobs) {
    ResourceConfigs configs;
    for (auto& j : jobs) configs[j->Table.Raw()] = j->cfg;
    return db::newDatabaseSetupState(std::move(database), configs);
}

}  // namespace kestrum::pipelinetest
