// The processing side: the queued response and its states, the reader over
// its spool segments, the database worker loop and the insert of one
// response in batches and transactions.
#include <cstring>

#include "kestrum/db/batch.h"
#include "kestrum/run/pipeline.h"
#include "platform/bufio.h"
#include "twc/content_encoding.h"
#include "twc/objp.h"
#include "twc/termination_reader.h"

namespace kestrum {

namespace {

const platform::Error errSpoolClosedBeforeCompletion =
    platform::New("tidewell response spool closed before completion");

// A reader offered where a read-and-close stream is wanted; Close does
// nothing.
class nopCloser : public platform::io::ReadCloser {
public:
    explicit nopCloser(platform::io::Reader& r) : r(r) {}
    platform::io::IOResult Read(char* buf, size_t len) override { return r.Read(buf, len); }
    platform::Error Close() override { return platform::Error(); }

private:
    platform::io::Reader& r;
};

}  // namespace

// ---- queued response ----

std::shared_ptr<queuedResponse> newQueuedResponse(const std::shared_ptr<pipelineTask>& task) {
    auto r = std::make_shared<queuedResponse>();
    r->task = task;
    r->requestContext = platform::Context::Background().WithCancel();
    platform::Context ctx = r->requestContext;
    r->cancelRequest = [ctx] { ctx.Cancel(); };
    r->readyAt = pipelineClock::now();
    r->result.task = task;
    return r;
}

void queuedResponse::sendErrorAndClose(const platform::Error& err) {
    segments.send(spoolItem{spoolSegment(), false, err});
    segments.close();
}

bool queuedResponse::claim() {
    std::lock_guard lock(mu);
    if (finished || processing) return false;
    processing = true;
    started = pipelineClock::now();
    return true;
}

std::optional<processingResult> queuedResponse::finishResponse(processingResult r) {
    std::lock_guard lock(mu);
    processing = false;
    finished = true;
    r.task = task;
    if (started) r.queueWait = *started - readyAt;
    result = std::move(r);
    return completeLocked();
}

std::optional<processingResult> queuedResponse::fail(const platform::Error& err) {
    std::lock_guard lock(mu);
    if (!result.fatal) result.fatal = err;
    finished = true;
    segments.cancel();
    return completeLocked();
}

std::optional<processingResult> queuedResponse::completeLocked() {
    if (!finished || processing || completed) return std::nullopt;
    completed = true;
    if (started) result.responseDuration = pipelineClock::now() - *started;
    processingResult out = result;
    std::vector<platform::Error>().swap(result.errors);
    return out;
}

// ---- reader over the segments ----

void queuedResponseReader::recordOutcome(const spoolItem& item) {
    if (item.err) downloadFailed = true;
}

void queuedResponseReader::finishCurrent() {
    current = false;
    currentPos = 0;
    if (!segment.empty()) {
        pipeline.spool->release(segment);
        spoolSegment().swap(segment);
    }
}

platform::io::IOResult queuedResponseReader::Read(char* buf, size_t len) {
    if (len == 0) return {0, platform::Error()};
    if (err) return {0, err};
    for (;;) {
        if (current) {
            size_t avail = segment.size() - currentPos;
            if (avail > 0) {
                size_t n = std::min(avail, len);
                std::memcpy(buf, segment.data() + currentPos, n);
                currentPos += n;
                return {n, platform::Error()};
            }
            finishCurrent();
        }
        auto item = response.segments.next();
        if (!item) {
            err = errSpoolClosedBeforeCompletion;
            return {0, err};
        }
        if (item->err) {
            recordOutcome(*item);
            err = item->err;
            return {0, err};
        }
        if (item->done) {
            done = true;
            err = platform::io::ErrEOF;
            return {0, err};
        }
        if (pipeline.databaseTurn && !holdsTurn) {
            pipeline.databaseTurn->acquire();
            holdsTurn = true;
        }
        segment = std::move(item->segment);
        currentPos = 0;
        current = true;
    }
}

platform::Error queuedResponseReader::Close() {
    finishCurrent();
    while (!done) {
        auto item = response.segments.next();
        if (!item) break;
        pipeline.spool->release(item->segment);
        if (item->done) done = true;
        recordOutcome(*item);
    }
    return platform::Error();
}

// ---- database worker ----

void dataPipeline::processingWorker(int n, databaseSetupState& state) {
    for (;;) {
        workers.databaseWaiting(n);
        auto next = queuedResponses.next();
        if (!next) break;
        std::shared_ptr<queuedResponse> response = std::move(*next);
        const std::shared_ptr<pipelineTask>& task = response->task;
        Job* job = task->job;
        workers.databaseSettingUp(n, job->Table, task->pathForLog());
        if (auto err = state.prepare(*job)) {
            if (auto released = response->fail(err)) completeResponse(response, std::move(*released));
            continue;
        }
        if (!response->claim()) continue;
        workers.inserting(n, job->Table, task->pathForLog());
        logStart("[%d:%s] Inserting %s/%s from spool queue", n, job->Table, job->Table, task->pathForLog());
        processingResult result = insertQueuedResponse(n, response);
        if (auto released = response->finishResponse(std::move(result))) {
            completeResponse(response, std::move(*released));
        }
    }
    processingWG.Done();
}

void dataPipeline::completeResponse(const std::shared_ptr<queuedResponse>& response, processingResult result) {
    if (result.fatal) discardQueuedResponse(*response);
    processingResults.Send(std::move(result));
}

// ---- insert of one response ----

processingResult dataPipeline::insertQueuedResponse(int n, const std::shared_ptr<queuedResponse>& response) {
    processingResult res;
    const auto start = pipelineClock::now();
    metrics.startDatabaseWrite(start);
    Job* job = response->task->job;

    queuedResponseReader reader(*this, *response);
    bool committed = false;
    bool downloadFailure = false;
    int64_t countedBytes = 0;
    bool counted = false;

    // Once the parser has ended (or never started), the database work of
    // this response is over.
    auto endTurn = [&] {
        if (reader.holdsTurn) {
            reader.holdsTurn = false;
            databaseTurn->release();
        }
    };

    std::unique_ptr<platform::io::ReadCloser> source = std::make_unique<nopCloser>(reader);
    auto decoded = twc::DecodeStream(source, response->contentEncoding);
    if (!decoded.ok()) {
        downloadFailure = true;
        res.fatal = decoded.error();
        endTurn();
        discardQueuedResponse(*response);
    } else {
        std::unique_ptr<platform::io::ReadCloser> decoder = std::move(decoded.value());
        countingReader counter(*decoder);
        counted = true;
        {
            platform::io::BufferedReader buffered(counter, 4096);
            auto trr = twc::NewTerminationRecordReader(buffered);
            twc::ParseResult parse = twc::ParseObjectStream(*trr, timezone, *job);

            std::unique_ptr<platform::sql::Tx> tx;
            std::unique_ptr<db::sqlBatchWriter> writer;
            int64_t txRecords = 0, txInserted = 0, decodedBytes = 0;

            auto dropTransaction = [&](bool rollback) {
                // The response has failed already; a failed rollback only
                // costs the pool that connection.
                if (rollback && tx) platform::IgnoreError(tx->Rollback());
                writer.reset();
                tx.reset();
            };
            auto flushAndCommit = [&]() -> platform::Error {
                if (!writer) return platform::Error();
                db::BatchResult flushed = writer->Flush();
                txInserted += flushed.rows;
                res.addErrors(flushed.rowErrors);
                res.sqlDuration += writer->sqlDuration;
                res.statements += static_cast<int>(writer->statements);
                if (flushed.err) {
                    dropTransaction(true);
                    return flushed.err;
                }
                if (auto err = tx->Commit()) {
                    dropTransaction(false);
                    return err;
                }
                committed = true;
                res.inserts += txInserted;
                workers.databaseProgress(n, 0, txRecords, 1);
                runProgress.addInserted(0, txInserted);
                dropTransaction(false);
                return platform::Error();
            };

            twc::Object record;
            while (parse.Objects->ReceiveInto(record)) {
                res.warningCount += record.WarningCount;
                if (res.fatal) continue;
                if (!writer) {
                    auto begun = db->Begin();
                    if (!begun.ok()) {
                        res.fatal = begun.error();
                        discardQueuedResponse(*response);
                        continue;
                    }
                    tx = std::move(begun.value());
                    writer = db::newSQLBatchWriter(*db, *tx, cfg.DatabaseBatchRows, job->upsert, *job);
                    txRecords = 0;
                    txInserted = 0;
                    decodedBytes = 0;
                }
                txRecords += 1;
                decodedBytes += record.DecodedBytes;
                res.addErrors(record.Errors);
                res.addErrors(db->Validate(*job, record));
                db::BatchResult added = writer->Add(std::move(record.Values));
                // The parser fills the next record into storage it already has.
                record.Values = writer->takeSpareRow();
                txInserted += added.rows;
                res.addErrors(added.rowErrors);
                if (added.err) {
                    res.fatal = added.err;
                    dropTransaction(true);
                    discardQueuedResponse(*response);
                    continue;
                }
                if (decodedBytes >= cfg.QueueSegmentMaxBytes) {
                    if (auto err = flushAndCommit()) {
                        res.fatal = err;
                        discardQueuedResponse(*response);
                    }
                }
            }

            // The reader's state is read only after the parser task has ended.
            platform::Error parseErr = parse.Wait();
            if (!res.fatal && parseErr) {
                res.fatal = parseErr;
                downloadFailure = reader.downloadFailed && reader.err && platform::Is(parseErr, reader.err);
                discardQueuedResponse(*response);
            }
            if (!res.fatal) {
                if (auto err = flushAndCommit()) {
                    res.fatal = err;
                    discardQueuedResponse(*response);
                }
            }
            if (res.fatal && writer) dropTransaction(true);
            endTurn();
        }
        // Closing the decoder only ends decompression over the spool, read
        // to its end or given up already.
        platform::IgnoreError(decoder->Close());
        countedBytes = counter.bytes;
    }

    // Closing drains what is left of the spool; its outcome is in reader.
    platform::IgnoreError(reader.Close());
    if (counted) res.bytes = countedBytes;
    workers.databaseProgress(n, res.bytes, 0, 0);
    runProgress.addInserted(res.bytes, 0);
    res.retryable = downloadFailure && !committed;

    const auto end = pipelineClock::now();
    res.workerDuration = end - start;
    metrics.finishDatabaseWrite(end);
    return res;
}

}  // namespace kestrum
