// The pipeline's construction, its run and shutdown order, and the handling
// of results on the thread of Run: retries, cancellation of later pages,
// the jobs' counters and the per-resource summary lines.
#include "kestrum/run/pipeline_internal.h"

#include <algorithm>
#include <cmath>

#include "strtext/strtext.h"

namespace kestrum {

const platform::Error errDownloadCanceledByProcessing = platform::New("download canceled by processing worker");

namespace {

// The spool's segment size when the config leaves QueueSegmentMaxBytes at zero.
constexpr int64_t defaultSegmentMaxBytes = 67108864;  // 64 MiB

}  // namespace

// Rounds to the nearest millisecond, halves away from zero. 1.5ms gives 2ms; -1.5ms divides to -1
// with remainder magnitude 500000 and becomes -2ms; 1.4999ms gives 1ms.
pipelineDuration roundToMillisecond(pipelineDuration d) {
    const int64_t ms = 1000000;  // nanoseconds per millisecond
    int64_t n = d.count();
    int64_t q = n / ms, r = n % ms;
    if (r < 0) r = -r;
    if (2 * r >= ms) q += n < 0 ? -1 : 1;
    return pipelineDuration(q * ms);
}

void appendErrorSamples(std::vector<platform::Error>& samples, const std::vector<platform::Error>& errs) {
    for (const auto& e : errs) {
        // The limit applies to the total held in samples, not per call: once it is reached,
        // further errors are dropped.
        if (samples.size() >= static_cast<size_t>(errorSampleLimit)) return;
        samples.push_back(e);
    }
}

void processingResult::addErrors(const std::vector<platform::Error>& errs) {
    if (errs.empty()) return;
    // errorCount counts every error, while errors keeps at most errorSampleLimit samples.
    errorCount += static_cast<int>(errs.size());
    appendErrorSamples(errors, errs);
}

// ---- construction ----

dataPipelineImpl::dataPipelineImpl(twc::Client& client, std::shared_ptr<db::Database> db,
                                   std::optional<platform::Zone> timezone, const PipelineConfig& cfg,
                                   std::unique_ptr<memorySpool> spool)
    : client(client),
      db(std::move(db)),
      timezone(std::move(timezone)),
      cfg(cfg),
      spool(std::move(spool)),
      workers(cfg.DownloadWorkers, cfg.DatabaseWorkers),
      tasks(static_cast<size_t>(std::max(0, 2 * cfg.DownloadWorkers))),
      scheduledTasks(0),
      processingResults(static_cast<size_t>(std::max(0, cfg.DatabaseWorkers))) {
    // A one-permit semaphore is created only when the database has a single connection; otherwise
    // databaseTurn stays null.
    if (this->db && db::hasOneConnection(*this->db)) databaseTurn = std::make_unique<std::binary_semaphore>(1);
}

dataPipelineImpl::~dataPipelineImpl() {
    // Joins any retry threads still held, such as when Run never ran; Run clears the list after
    // joining its own.
    platform::MutexLock lock(&retryMu);
    for (auto& t : retryThreads) {
        if (t.joinable()) t.join();
    }
}

platform::Result<std::unique_ptr<dataPipeline>> newDataPipeline(twc::Client& client,
                                                                std::shared_ptr<db::Database> db,
                                                                std::optional<platform::Zone> timezone,
                                                                const PipelineConfig& cfg) {
    PipelineConfig c = cfg;
    // A zero segment size means the default; the config is copied so the caller's stays unchanged.
    if (c.QueueSegmentMaxBytes == 0) c.QueueSegmentMaxBytes = defaultSegmentMaxBytes;
    auto spool = newMemorySpool(c.QueueDownloadThresholdBytes, c.QueueSegmentMaxBytes);
    if (!spool.ok()) return spool.error();
    std::unique_ptr<dataPipeline> pipeline =
        std::make_unique<dataPipelineImpl>(client, std::move(db), std::move(timezone), c, std::move(spool.value()));
    return pipeline;
}

void dataPipelineImpl::setOutput(kestrumLogOutput& out) {
    output = &out;
    // The stored pointer lets shutdown hide the download worker status; without setOutput it stays
    // null and that step is skipped.
    out.enableWorkerStatus(workers, *spool, runProgress);
}

// ---- run and shutdown ----

platform::Error dataPipeline::Run(const std::vector<std::unique_ptr<Job>>& jobs) {
    std::vector<Job*> list;
    list.reserve(jobs.size());
    for (const auto& j : jobs) list.push_back(j.get());
    return Run(list);
}

platform::Error dataPipelineImpl::Run(const std::vector<Job*>& jobs) {
    runProgress.reset();
    platform::log::Printf(
        "Starting pipeline with %d download workers, %d database workers, %d row database batches and an "
        "in-memory spool queue",
        cfg.DownloadWorkers, cfg.DatabaseWorkers, cfg.DatabaseBatchRows);

    std::vector<std::thread> threads;
    // Each wait group is incremented before its thread starts, so a Wait in shutdown cannot pass
    // before that worker has registered.
    scheduleWG.Add(1);
    threads.emplace_back([this] { taskScheduler(); });
    for (int n = 1; n <= cfg.DownloadWorkers; ++n) {
        downloadWG.Add(1);
        threads.emplace_back([this, n] { downloadWorker(n); });
    }
    for (int n = 1; n <= cfg.DatabaseWorkers; ++n) {
        processingWG.Add(1);
        threads.emplace_back([this, n] { processingWorker(n); });
    }
    platform::Signal initialDone;
    // jobs is captured by reference; this thread is joined below before Run returns.
    threads.emplace_back([this, &jobs, initialDone] {
        for (Job* job : jobs) scheduleInitialTask(job);
        initialDone.Close();
    });
    threads.emplace_back([this, initialDone] { shutdown(initialDone); });

    while (auto result = processingResults.Receive()) handleProcessingResult(std::move(*result));

    // Jobs already summarized, or with tasks still pending, are skipped inside logResourceSummary.
    for (Job* job : jobs) logResourceSummary(job);
    metrics.setSpoolPeakBytes(spool->peakUsage());

    for (auto& t : threads) t.join();
    {
        platform::MutexLock lock(&retryMu);
        // Joined under retryMu and then cleared, so the destructor finds none left.
        for (auto& t : retryThreads) {
            if (t.joinable()) t.join();
        }
        retryThreads.clear();
    }
    return setup ? setup->err() : platform::Error();
}

void dataPipelineImpl::shutdown(const platform::Signal& initialDone) {
    // Each queue closes only after the waits before it, letting each consumer drain and exit in
    // turn. scheduledTasks closes after initial scheduling and every download task,
    // queuedResponses after every task, and processingResults after every processing worker.
    initialDone.Wait();
    downloadTaskWG.Wait();
    scheduledTasks.Close();
    scheduleWG.Wait();
    downloadWG.Wait();
    if (output) output->hideDownloadWorkerStatus();
    taskWG.Wait();
    queuedResponses.close();
    processingWG.Wait();
    processingResults.Close();
}

// ---- results ----

void dataPipelineImpl::handleProcessingResult(processingResult result) {
    std::shared_ptr<pipelineTask> task = result.task;
    Job* job = task->job;
    // A page whose next cursor was requested before ends its job as failed;
    // its own records count as those of any page. That is no failure of the
    // download, so it is not retried: a retry would find the same cursor.
    if (!result.fatal) result.fatal = task->continuationError();

    // A result whose download part is already completed (the download went
    // through, yet the database side could not open its decoder) is not
    // retried: the scheduling queue may be closed by then, and a second
    // download would schedule the next page twice. Nor is a canceled task:
    // its job has failed already, and its worker only saw the spool close.
    if (result.fatal && result.retryable && task->attempt < cfg.Retry && !task->downloadDone.Done() &&
        !task->isCanceled()) {
        // A retried result adds one warning and none of its records, errors or metrics.
        job->warningCount += 1;
        retryTask(task);
        logResourceSummary(job);
        return;
    }

    job->warningCount += result.warningCount;
    job->inserts += result.inserts;
    // before and appended count the samples this result actually added. That can be fewer than its
    // errorCount once the job's samples are full, and the difference is logged as omitted.
    size_t before = job->errors.size();
    appendErrorSamples(job->errors, result.errors);
    size_t appended = job->errors.size() - before;
    job->errorCount += result.errorCount;
    for (size_t i = before; i < job->errors.size(); ++i) job->logf("Error: %s", job->errors[i].Message());
    int64_t omitted = static_cast<int64_t>(result.errorCount) - static_cast<int64_t>(appended);
    if (omitted > 0) job->logf("%d additional record errors omitted (sample limit: %d)", omitted, errorSampleLimit);
    metrics.addDatabase(job->Table.Raw(), result.inserts, result.bytes, result.workerDuration, result.sqlDuration,
                        result.statements);

    if (result.fatal) {
        // Only the job's first fatal error is kept and logged.
        if (!job->fatal) {
            job->fatal = result.fatal;
            job->logf("Error: %s", result.fatal.Message());
        }
        // Later pages are canceled before this task completes. Their released results are then
        // handled by recursion, each taking this same path.
        std::vector<processingResult> canceled = cancelContinuation(task);
        completeDownloadTask(task);
        completeTask(task);
        for (auto& r : canceled) handleProcessingResult(std::move(r));
    } else {
        pipelineDuration d = result.responseDuration;
        // A zero or negative duration is raised to 1ms so the divisor is positive: 500 inserts
        // then give 500000 records/sec.
        if (d.count() <= 0) d = std::chrono::milliseconds(1);
        const double s = std::chrono::duration<double>(d).count();
        const int64_t recordRate = static_cast<int64_t>(std::trunc(static_cast<double>(result.inserts) / s));
        const int64_t byteRate = static_cast<int64_t>(std::trunc(static_cast<double>(result.bytes) / s));
        logJobf("[%s] Processed %d records from %s in %v (%v records/sec, %v/sec, SQL time %v, queue wait %v)",
                job->Table, result.inserts, task->pathForLog(), roundToMillisecond(d), recordRate,
                strtext::Bytes(byteRate), roundToMillisecond(result.sqlDuration),
                roundToMillisecond(result.queueWait));
        completeDownloadTask(task);
        completeTask(task);
    }
    logResourceSummary(job);
}

void dataPipelineImpl::retryTask(const std::shared_ptr<pipelineTask>& task) {
    // attempt is raised before logging, so the first retry prints as attempt 1 of cfg.Retry.
    task->attempt += 1;
    platform::log::Printf("[%s] WARNING: Download failed for %s/%s, retrying attempt %d/%d after %s",
                          task->job->Table, task->job->Table, task->pathForLog(), task->attempt, cfg.Retry,
                          cfg.RetryPause);
    // Registered under retryMu, the lock Run and the destructor take to join these threads.
    platform::MutexLock lock(&retryMu);
    retryThreads.emplace_back([this, task] { retryThread(task); });
}

void dataPipelineImpl::retryThread(std::shared_ptr<pipelineTask> task) {
    std::this_thread::sleep_for(cfg.RetryPause);
    bool handedOver = false;
    bool published = task->publishUnlessCanceled([&] { handedOver = enqueueTask(task); });
    // A task that was canceled or not handed over is completed here as unprocessed.
    if (!published || !handedOver) completeUnprocessedTask(task);
}

std::vector<processingResult> dataPipelineImpl::cancelContinuation(const std::shared_ptr<pipelineTask>& task) {
    std::vector<processingResult> out;
    // Walks the chain of child tasks, stopping at the first child whose cancel reports it was not
    // canceled.
    std::shared_ptr<pipelineTask> next = task->cancel().child;
    while (next) {
        taskCancellation c = next->cancel();
        if (!c.canceled) break;
        // A child with a queued response is released and any result it yields is returned. One
        // with no response that is not attached is completed as unprocessed; an attached one
        // without a response gets nothing here.
        if (c.response) {
            if (auto r = cancelQueuedResponse(c.response)) out.push_back(std::move(*r));
        } else if (!c.attached) {
            completeUnprocessedTask(next);
        }
        next = std::move(c.child);
    }
    return out;
}

std::optional<processingResult> dataPipelineImpl::cancelQueuedResponse(
    const std::shared_ptr<queuedResponse>& response) {
    std::optional<processingResult> released;
    {
        // finished is set and completeLocked called under the response's mutex; the segments are
        // drained after the lock is released.
        platform::MutexLock lock(&response->mu);
        response->finished = true;
        released = response->completeLocked();
    }
    discardQueuedResponse(*response);
    return released;
}

std::vector<spoolItem> dataPipelineImpl::discardQueuedResponse(queuedResponse& response) {
    // Drains the segments, calls cancelRequest when one is set, and returns each segment to the
    // spool.
    std::vector<spoolItem> items = response.segments.cancelAndDrain();
    if (response.cancelRequest) response.cancelRequest();
    releaseQueuedSegments(items);
    return items;
}

void dataPipelineImpl::releaseQueuedSegments(const std::vector<spoolItem>& items) {
    for (const auto& item : items) spool->release(item.segment);
}

void dataPipelineImpl::logResourceSummary(Job* job) {
    // Logs once per job, and only when no task of it is pending.
    if (job->summaryLogged || job->pendingTasks.load() != 0) return;
    job->summaryLogged = true;
    resourcePerformanceMetrics m = metrics.resourceSnapshot(job->Table.Raw());
    // A fatal error gives "failed". Otherwise an errorCount of 2 gives "completed with errors" and
    // the suffix ", 2 errors".
    const char* state = job->fatal ? "failed" : (job->errorCount <= 0 ? "completed" : "completed with errors");
    std::string suffix;
    if (job->warningCount > 0) suffix += ", " + pluralize(job->warningCount, "warning", "warnings");
    if (job->errorCount > 0) suffix += ", " + pluralize(job->errorCount, "error", "errors");
    job->logf(
        "Resource %s: %d records written%s; %s compressed, %s uncompressed; download %s, processing %s "
        "(cumulative worker time)",
        state, job->inserts, suffix, strtext::Bytes(m.DownloadBytes), strtext::Bytes(m.DBBytes),
        roundToMillisecond(m.DownloadWorkerDuration), roundToMillisecond(m.DBWorkerDuration));
}

}  // namespace kestrum
