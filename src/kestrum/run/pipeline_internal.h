// What lies behind the pipeline's face (pipeline.h): its tasks, the hand-off
// of each response from its download worker to its database worker, the
// readers and writers over a response's spool segments, and the pipeline
// itself with its threads, queues and counters of outstanding work. For the
// pipeline's own files and its unit tests; everyone else uses pipeline.h.
//
// The records here are shared by the pipeline's threads; each marks what
// its lock guards with GUARDED_BY.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrum/config/config_parser.h"
#include "kestrum/db/db.h"
#include "kestrum/db/setup_state.h"
#include "kestrum/run/job.h"
#include "kestrum/run/live_run_progress.h"
#include "kestrum/run/log_output.h"
#include "kestrum/run/metrics.h"
#include "kestrum/run/pipeline.h"
#include "kestrum/run/report.h"
#include "kestrum/run/spool.h"
#include "kestrum/run/worker_status.h"
#include "platform/errors.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/queues.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/time.h"
#include "twc/stream_response.h"
#include "twc/twc.h"
#include "twc/types.h"

namespace kestrum {

using pipelineClock = std::chrono::steady_clock;
using pipelineDuration = std::chrono::nanoseconds;

struct pipelineTask;
struct queuedResponse;
class dataPipelineImpl;

// "download canceled by processing worker": a response's segment queue
// refused an item because the database side canceled the response.
extern const platform::Error errDownloadCanceledByProcessing;

// The duration rounded to the millisecond, halves away from zero.
pipelineDuration roundToMillisecond(pipelineDuration d);

// Appends errors to samples until it holds errorSampleLimit entries.
void appendErrorSamples(std::vector<platform::Error>& samples, const std::vector<platform::Error>& errs);

// One element of a response's segment queue: a data item (segment bytes), the
// end of a complete body (done) or the end of a failed download (err).
struct spoolItem {
    spoolSegment segment;
    bool done = false;
    platform::Error err;
};

// The counts of one response's download.
struct downloadStats {
    int segments = 0;
    int64_t records = 0;
    int64_t bytes = 0;
};

// The outcome of one response.
struct processingResult {
    std::shared_ptr<pipelineTask> task;
    int64_t inserts = 0;
    // Decoded record bytes read.
    int64_t bytes = 0;
    // At most errorSampleLimit of the record errors, in the order found.
    std::vector<platform::Error> errors;
    int errorCount = 0;
    int warningCount = 0;
    platform::Error fatal;
    // From the claim by a database worker to the release of the result.
    pipelineDuration responseDuration{0};
    pipelineDuration workerDuration{0};
    pipelineDuration sqlDuration{0};
    int statements = 0;
    // From the creation of the response to its claim.
    pipelineDuration queueWait{0};
    // The failure is the download's own and nothing was committed.
    bool retryable = false;

    // Counts the errors and samples them.
    void addErrors(const std::vector<platform::Error>& errs);
};

// What cancel of a task found.
struct taskCancellation {
    // The current attempt's response, while anything still holds it.
    std::shared_ptr<queuedResponse> response;
    // An attempt attached a response. When it is gone since, its result has
    // been released already and completes the task when it is handled.
    bool attached = false;
    std::shared_ptr<pipelineTask> child;
    // This call canceled the task; false when it was canceled before.
    bool canceled = false;
};

// One download request of a job; a retry reuses the task.
//
// Ownership: a task is held by the queues it passes through, its parent's
// child link, its workers and its results; its responses hold it too. The
// task only observes its current response (a weak link), so tasks and
// responses never keep each other alive: each is freed as soon as the last
// thread working on it lets go, whoever drives the pipeline.
struct pipelineTask {
    pipelineTask() = default;
    pipelineTask(const pipelineTask&) = delete;
    pipelineTask& operator=(const pipelineTask&) = delete;
    // Frees a chain of later pages that only this task still holds one by
    // one, not by recursion as deep as the chain.
    ~pipelineTask();

    int64_t id = 0;
    Job* job = nullptr;
    twc::Path path;
    // 0 for a resource read in one request, else the page from 1.
    int page = 0;
    // The path shown in log lines and the worker status.
    twc::Path displayPath;
    // Retries made so far; written only on the thread of Run.
    int attempt = 0;

    platform::Mutex mu;
    std::weak_ptr<queuedResponse> response GUARDED_BY(mu);
    bool responseAttached GUARDED_BY(mu) = false;
    bool canceled GUARDED_BY(mu) = false;
    std::shared_ptr<pipelineTask> child GUARDED_BY(mu);
    platform::Once done;
    bool downloadTracked GUARDED_BY(mu) = false;
    platform::Once downloadDone;
    // Closed when the task is canceled.
    platform::Signal cancelCh;
    platform::Once cancelOnce;
    // Why no page may follow this one (its next cursor was requested
    // before): set by the download side before the page's last spool item,
    // so that the page's result, once handled, fails the job.
    platform::Error continuationErr GUARDED_BY(mu);

    // False when canceled; else runs step under the lock and gives true.
    bool publishUnlessCanceled(const std::function<void()>& step);
    // False when canceled; else the response becomes the current one.
    bool attachResponse(const std::shared_ptr<queuedResponse>& r);
    // The current response and the child, for the call that cancels;
    // nothing (canceled false) when the task was canceled before.
    taskCancellation cancel();
    bool isCanceled();
    void failContinuation(const platform::Error& err);
    platform::Error continuationError();
    // The display path, or the request path when that is empty.
    const twc::Path& pathForLog() const { return displayPath.empty() ? path : displayPath; }
};

// The hand-off of one stream request between its download worker and the
// database worker that processes it. Every response yields exactly one
// result (released by finishResponse, fail or a cancel).
struct queuedResponse {
    std::shared_ptr<pipelineTask> task;
    // The download worker (from 1) that opened the stream.
    int64_t downloadWorkerID = 0;
    // The spool items in download order: one producer (the download worker),
    // one consumer (the reader); discards may drain it from any thread.
    platform::unboundedQueue<spoolItem> segments;
    // Set at creation, right before the stream request.
    pipelineClock::time_point readyAt;
    pipelineDuration spoolWait{0};

    platform::Mutex mu;
    bool processing GUARDED_BY(mu) = false;
    bool finished GUARDED_BY(mu) = false;
    bool completed GUARDED_BY(mu) = false;
    // When a database worker claimed it; unset when never claimed.
    std::optional<pipelineClock::time_point> started GUARDED_BY(mu);
    processingResult result GUARDED_BY(mu);

    // Set by the download side before the response is queued.
    std::string contentEncoding;
    platform::Context requestContext = platform::Context::Background();
    std::function<void()> cancelRequest;

    // Thread-safe: send of segments.
    bool send(spoolItem item) { return segments.send(std::move(item)); }
    // One error item, then the queue closed; a refused send is ignored.
    void sendErrorAndClose(const platform::Error& err);
    // True when the caller may process the response.
    bool claim();
    // Stores the insert's result; gives the released result, or none.
    std::optional<processingResult> finishResponse(processingResult r);
    // Fails the response before processing; gives the released result.
    std::optional<processingResult> fail(const platform::Error& err);
    // Releases the result at most once.
    std::optional<processingResult> completeLocked() REQUIRES(mu);
};

std::shared_ptr<queuedResponse> newQueuedResponse(const std::shared_ptr<pipelineTask>& task);

// A byte stream over a response's spool segments, returning each segment's
// bytes to the spool accounting once read past. One thread.
class queuedResponseReader : public platform::io::Reader {
public:
    queuedResponseReader(dataPipelineImpl& pipeline, queuedResponse& response)
        : pipeline(pipeline), response(response) {}
    platform::io::IOResult Read(char* buf, size_t len) override;
    // Releases the segment in hand and the rest of the response's items,
    // waiting for the download side to send them. No error.
    platform::Error Close();

    dataPipelineImpl& pipeline;
    queuedResponse& response;
    // The position in segment while one is read.
    bool current = false;
    size_t currentPos = 0;
    spoolSegment segment;
    bool done = false;
    bool downloadFailed = false;
    platform::Error err;
    // The reader took the pipeline's database turn (see databaseTurn); read
    // only after the parser has ended.
    bool holdsTurn = false;

private:
    void finishCurrent();
    void recordOutcome(const spoolItem& item);
};

// Counts the bytes read through it.
class countingReader : public platform::io::Reader {
public:
    explicit countingReader(platform::io::Reader& r) : reader(r) {}
    platform::io::IOResult Read(char* buf, size_t len) override {
        auto res = reader.Read(buf, len);
        bytes += static_cast<int64_t>(res.n);
        return res;
    }
    platform::io::Reader& reader;
    int64_t bytes = 0;
};

// The writer behind the tee of one response body: cuts the raw bytes into
// segments of the spool's segment size and queues them. One thread.
class responseSpoolWriter {
public:
    responseSpoolWriter(dataPipelineImpl& pipeline, queuedResponse& response, downloadStats& stats);
    // Takes the whole chunk, committing full segments as more bytes come.
    platform::io::IOResult Write(std::string_view chunk);
    // Commits the last, partly filled segment, if any.
    platform::Error Finish();

    dataPipelineImpl& pipeline;
    queuedResponse& response;
    downloadStats& stats;
    spoolSegment buffer;

private:
    platform::Error commit();
    void startBuffer();
};

// Counts the records of a decoded stream: the pieces up to and including
// each line feed (and a last one without) that hold more than white space.
platform::Result<int64_t> drainDecodedStream(platform::io::Reader& r);

// "<path without cursor> (page <n>)", or "stream (page <n>)" when the path
// does not parse.
std::string streamPageDisplayPath(const twc::Path& path, int page);

// The pipeline behind the face: one object per run, its threads started and
// joined by Run.
class dataPipelineImpl : public dataPipeline {
public:
    dataPipelineImpl(twc::Client& client, std::shared_ptr<db::Database> db, std::optional<platform::Zone> timezone,
                     const PipelineConfig& cfg, std::unique_ptr<memorySpool> spool);
    dataPipelineImpl(const dataPipelineImpl&) = delete;
    dataPipelineImpl& operator=(const dataPipelineImpl&) = delete;
    ~dataPipelineImpl() override;

    void setTableSetup(std::unique_ptr<db::databaseSetupState> state) override { setup = std::move(state); }
    void setOutput(kestrumLogOutput& out) override;
    using dataPipeline::Run;
    platform::Error Run(const std::vector<Job*>& jobs) override;

    const PipelineConfig& config() const override { return cfg; }
    const memorySpool& spoolQueue() const override { return *spool; }
    PerformanceReport performanceReport() const override { return metrics.report(); }
    const workerStatus& workerSlots() const override { return workers; }

private:
    // The pipeline's own parts reach its spool, turn and status slots.
    friend class queuedResponseReader;
    friend class responseSpoolWriter;
    // The pipeline's unit tests stage single states of one side (a crafted
    // result on the thread of Run, a hand-filled download queue, a response
    // fed segment by segment) that a whole Run cannot produce on demand.
    friend struct pipelineTestPeer;
    // The state of one response's insert (pipeline_processing.cpp).
    struct responseInsert;

    twc::Client& client;
    std::shared_ptr<db::Database> db;
    std::optional<platform::Zone> timezone;
    PipelineConfig cfg;
    std::unique_ptr<memorySpool> spool;
    performanceMetrics metrics;
    liveRunProgress runProgress;
    std::unique_ptr<db::databaseSetupState> setup;
    workerStatus workers;
    kestrumLogOutput* output = nullptr;

    std::atomic<int64_t> nextTaskID{0};
    // With a database of one connection (SQLite) the inserts can only take
    // turns. A response's insert takes the turn when its first segment has
    // arrived, before its parser reads a byte, and gives it back when the
    // insert ends: a worker that waits holds no parsed records and keeps no
    // parser polling for room. None for a database with a pool of
    // connections.
    std::unique_ptr<std::binary_semaphore> databaseTurn;
    platform::Chan<std::shared_ptr<pipelineTask>> tasks;
    platform::Chan<std::shared_ptr<pipelineTask>> scheduledTasks;
    platform::unboundedQueue<std::shared_ptr<queuedResponse>> queuedResponses;
    platform::Chan<processingResult> processingResults;
    platform::WaitGroup taskWG;
    platform::WaitGroup downloadTaskWG;
    platform::WaitGroup scheduleWG;
    platform::WaitGroup downloadWG;
    platform::WaitGroup processingWG;

    // Task start lines (only with LogJobs): through the output when one is
    // set, else the process-wide logger.
    template <class... Args>
    void logStart(platform::FormatString<Args...> format, Args&&... args) {
        if (!cfg.LogJobs) return;
        if (output) {
            output->logStart(format, std::forward<Args>(args)...);
        } else {
            platform::log::Printf(format, std::forward<Args>(args)...);
        }
    }
    // Per-task lines (only with LogJobs) through the process-wide logger.
    template <class... Args>
    void logJobf(platform::FormatString<Args...> format, Args&&... args) {
        if (!cfg.LogJobs) return;
        platform::log::Printf(format, std::forward<Args>(args)...);
    }

    // Tasks and scheduling.
    std::shared_ptr<pipelineTask> newTask(Job* job, const twc::Path& path);
    void scheduleInitialTask(Job* job);
    void scheduleNextStreamCursorPage(const std::shared_ptr<pipelineTask>& parent, const std::string& cursor);
    void scheduleTask(const std::shared_ptr<pipelineTask>& task);
    void scheduleSuccessor(const std::shared_ptr<pipelineTask>& parent, const std::shared_ptr<pipelineTask>& child);
    // False only when the scheduling queue is closed already.
    bool enqueueTask(const std::shared_ptr<pipelineTask>& task);
    void trackDownloadTask(const std::shared_ptr<pipelineTask>& task);
    void completeDownloadTask(const std::shared_ptr<pipelineTask>& task);
    void completeTask(const std::shared_ptr<pipelineTask>& task);
    void completeUnprocessedTask(const std::shared_ptr<pipelineTask>& task);
    void taskScheduler();

    // Result side, on the thread of Run.
    void handleProcessingResult(processingResult result);
    void retryTask(const std::shared_ptr<pipelineTask>& task);
    std::vector<processingResult> cancelContinuation(const std::shared_ptr<pipelineTask>& task);
    std::optional<processingResult> cancelQueuedResponse(const std::shared_ptr<queuedResponse>& response);
    void logResourceSummary(Job* job);
    // Cancels and drains the segment queue, aborts the request and returns
    // the drained segments' bytes to the spool; gives the drained items.
    std::vector<spoolItem> discardQueuedResponse(queuedResponse& response);
    void releaseQueuedSegments(const std::vector<spoolItem>& items);

    // Download side.
    void downloadWorker(int n);
    void openAndHandOver(const std::shared_ptr<pipelineTask>& task,
                         const std::shared_ptr<queuedResponse>& response);
    platform::Result<downloadStats> downloadResponse(twc::StreamResponse& stream,
                                                     const std::shared_ptr<pipelineTask>& task,
                                                     const std::shared_ptr<queuedResponse>& response);

    // Processing side.
    void processingWorker(int n);
    // The table's upsert decision, or its set-up error; plain inserts
    // without a table set-up.
    platform::Result<bool> prepareTable(const twc::Resource& resource);
    processingResult insertQueuedResponse(int n, const std::shared_ptr<queuedResponse>& response, bool upsert);
    void completeResponse(const std::shared_ptr<queuedResponse>& response, processingResult result);

    void shutdown(const platform::Signal& initialDone);
    void retryThread(std::shared_ptr<pipelineTask> task);
    // Retry threads still sleeping or handing over.
    platform::Mutex retryMu;
    std::vector<std::thread> retryThreads GUARDED_BY(retryMu);
};

}  // namespace kestrum
