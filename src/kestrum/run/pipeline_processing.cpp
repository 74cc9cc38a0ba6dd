// The processing side: the queued response and its states, the reader over
// its spool segments, the database worker loop and the insert of one
// response in batches and transactions.
#include <cstring>

#include "kestrum/db/batch.h"
#include "kestrum/run/pipeline_internal.h"
#include "kestrum/run/response_transaction.h"
#include "platform/bufio.h"
#include "platform/read_ahead.h"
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
    {
        platform::MutexLock lock(&r->mu);
        r->result.task = task;
    }
    return r;
}

void queuedResponse::sendErrorAndClose(const platform::Error& err) {
    segments.send(spoolItem{spoolSegment(), false, err});
    segments.close();
}

bool queuedResponse::claim() {
    platform::MutexLock lock(&mu);
    if (finished || processing) return false;
    processing = true;
    started = pipelineClock::now();
    return true;
}

std::optional<processingResult> queuedResponse::finishResponse(processingResult r) {
    platform::MutexLock lock(&mu);
    processing = false;
    finished = true;
    r.task = task;
    if (started) r.queueWait = *started - readyAt;
    result = std::move(r);
    return completeLocked();
}

std::optional<processingResult> queuedResponse::fail(const platform::Error& err) {
    platform::MutexLock lock(&mu);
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

void dataPipelineImpl::processingWorker(int n) {
    for (;;) {
        workers.databaseWaiting(n);
        auto next = queuedResponses.next();
        if (!next) break;
        std::shared_ptr<queuedResponse> response = std::move(*next);
        const std::shared_ptr<pipelineTask>& task = response->task;
        Job* job = task->job;
        workers.databaseSettingUp(n, job->Table.String(), task->pathForLog());
        platform::Result<bool> upsert = prepareTable(*job);
        if (!upsert.ok()) {
            if (auto released = response->fail(upsert.error())) completeResponse(response, std::move(*released));
            continue;
        }
        if (!response->claim()) continue;
        workers.inserting(n, job->Table.String(), task->pathForLog());
        logStart("[%d:%s] Inserting %s/%s from spool queue", n, job->Table, job->Table, task->pathForLog());
        processingResult result = insertQueuedResponse(n, response, upsert.value());
        if (auto released = response->finishResponse(std::move(result))) {
            completeResponse(response, std::move(*released));
        }
    }
    processingWG.Done();
}

platform::Result<bool> dataPipelineImpl::prepareTable(const twc::Resource& resource) {
    if (!setup) return false;
    return setup->prepare(resource);
}

void dataPipelineImpl::completeResponse(const std::shared_ptr<queuedResponse>& response, processingResult result) {
    if (result.fatal) discardQueuedResponse(*response);
    processingResults.Send(std::move(result));
}

// ---- insert of one response ----

namespace {

// The readers between a response's spool and its parser: the raw body
// decoded by its content encoding, read ahead on a thread of its own,
// counted, buffered and stripped of its termination record. Built in one
// place, so that a change to the chain stays there.
struct responseReaderChain {
    std::unique_ptr<platform::io::ReadCloser> decoder;
    // The spool reading and decoding run beside the parser, which is the
    // slower half, instead of between its records.
    std::unique_ptr<platform::io::ReadAheadReader> decoding;
    std::unique_ptr<countingReader> counter;
    std::unique_ptr<platform::io::BufferedReader> buffered;
    std::unique_ptr<twc::TerminationRecordReader> records;

    // Closes the decoded stream and gives the decoded bytes read.
    int64_t close() {
        records.reset();
        buffered.reset();
        decoding->Close();
        // The close of the decoded stream only ends the decompressor (the
        // spool reader below it is closed by the insert). The response's
        // result is decided by then and nothing that close could report
        // changes it, so it is dropped without a log line.
        platform::IgnoreError(decoder->Close());
        return counter->bytes;
    }
};

// The chain over the spool reader, or the error of the decoder that did not
// open.
platform::Result<responseReaderChain> openResponseReaderChain(queuedResponseReader& reader,
                                                              const std::string& contentEncoding) {
    std::unique_ptr<platform::io::ReadCloser> source = std::make_unique<nopCloser>(reader);
    auto decoded = twc::DecodeStream(source, contentEncoding);
    if (!decoded.ok()) return decoded.error();
    responseReaderChain chain;
    chain.decoder = std::move(decoded.value());
    chain.decoding = std::make_unique<platform::io::ReadAheadReader>(*chain.decoder);
    chain.counter = std::make_unique<countingReader>(*chain.decoding);
    chain.buffered = std::make_unique<platform::io::BufferedReader>(*chain.counter, 4096);
    chain.records = twc::NewTerminationRecordReader(*chain.buffered);
    return chain;
}

}  // namespace

// What one response's insert has found so far. Its failure is decided in
// fail alone: the first fatal error stays, the open transaction is rolled
// back and the response is discarded at once.
struct dataPipelineImpl::responseInsert {
    responseInsert(dataPipelineImpl& pipeline, int n, queuedResponse& response, bool upsert)
        : pipeline(pipeline), n(n), response(response), job(*response.task->job), upsert(upsert) {}

    dataPipelineImpl& pipeline;
    const int n;
    queuedResponse& response;
    Job& job;
    // The rows are written as upserts: the decision of the table's set-up.
    const bool upsert;
    processingResult res;
    // The open transaction, if any; the next record after a commit begins a
    // new one.
    std::unique_ptr<responseTransaction> tx;
    // At least one transaction of the response has been committed.
    bool committed = false;
    // The failure counts as a failure of the download.
    bool downloadFailure = false;

    void fail(platform::Error err) {
        if (res.fatal) return;
        res.fatal = std::move(err);
        rollback();
        pipeline.discardQueuedResponse(response);
    }

    void rollback() {
        if (!tx) return;
        // A failed rollback changes nothing for the response: the failure
        // that led here is its fatal error, and the access layer drops a
        // connection whose rollback failed. So it gives no log line and no
        // second error.
        platform::IgnoreError(tx->rollback());
        tx.reset();
    }

    // Adds one parsed record to the open transaction, beginning one when
    // none is open, and commits once the transaction holds a segment's worth
    // of decoded bytes. After a fatal error only the warnings count: the
    // records are taken only so that the parser can end.
    void add(twc::Object& record) {
        res.warningCount += record.WarningCount;
        if (res.fatal) return;
        if (!tx) {
            auto begun = beginResponseTransaction(*pipeline.db, pipeline.cfg.DatabaseBatchRows, upsert, job);
            if (!begun.ok()) {
                fail(begun.error());
                return;
            }
            tx = std::move(begun.value());
        }
        db::sqlBatchWriter& writer = tx->writer();
        tx->txRecords += 1;
        tx->decodedBytes += record.DecodedBytes;
        res.addErrors(record.Errors);
        res.addErrors(pipeline.db->Validate(job, record));
        db::BatchResult added = writer.Add(std::move(record.Values));
        // The parser fills the next record into storage it already has.
        record.Values = writer.takeSpareRow();
        tx->txInserted += added.rows;
        res.addErrors(added.rowErrors);
        if (added.err) {
            fail(added.err);
            return;
        }
        if (tx->decodedBytes >= pipeline.cfg.QueueSegmentMaxBytes) {
            if (auto err = flushAndCommit()) fail(err);
        }
    }

    // Writes the open transaction's queued rows and commits it; nothing to
    // do when none is open. The transaction has ended when it returns.
    platform::Error flushAndCommit() {
        if (!tx) return platform::Error();
        db::sqlBatchWriter& writer = tx->writer();
        db::BatchResult flushed = writer.Flush();
        tx->txInserted += flushed.rows;
        res.addErrors(flushed.rowErrors);
        res.sqlDuration += writer.sqlDuration;
        res.statements += static_cast<int>(writer.statements);
        if (flushed.err) {
            rollback();
            return flushed.err;
        }
        platform::Error err = tx->commit();
        std::unique_ptr<responseTransaction> ended = std::move(tx);
        if (err) return err;
        committed = true;
        res.inserts += ended->txInserted;
        pipeline.workers.databaseProgress(n, 0, ended->txRecords, 1);
        pipeline.runProgress.addInserted(0, ended->txInserted);
        return platform::Error();
    }

    // Parses the decoded body into the database, committing at the segment
    // size and at the end.
    void insertRecords(queuedResponseReader& reader, responseReaderChain& chain) {
        twc::ParseResult parse = twc::ParseObjectStream(*chain.records, pipeline.timezone, job);
        twc::Object record;
        while (parse.Objects->ReceiveInto(record)) add(record);

        // The reader's state is read only after the parser task has ended,
        // and only once the decoding thread no longer reads it: when the
        // parser was handed the reader's error, that thread had already
        // stopped; otherwise the error came from the data and the thread
        // may still wait for a segment, which the discard in fail ends.
        platform::Error parseErr = parse.Wait();
        if (!res.fatal && parseErr) {
            // A decoder that failed before its first byte of output gave the
            // parser nothing: the page is as one whose decoder did not open,
            // and is downloaded again, whether this side or the download side
            // came upon the failure first.
            downloadFailure = twc::FailedBeforeOutput(parseErr) ||
                              (chain.decoding->PassedOn() && reader.downloadFailed && reader.err &&
                               platform::Is(parseErr, reader.err));
            fail(parseErr);
        }
        chain.decoding->Close();
        if (!res.fatal) {
            if (auto err = flushAndCommit()) fail(err);
        }
    }
};

processingResult dataPipelineImpl::insertQueuedResponse(int n, const std::shared_ptr<queuedResponse>& response,
                                                        bool upsert) {
    const auto start = pipelineClock::now();
    metrics.startDatabaseWrite(start);
    responseInsert insert(*this, n, *response, upsert);
    processingResult& res = insert.res;

    queuedResponseReader reader(*this, *response);
    // Once the parser has ended (or never started), the database work of
    // this response is over.
    auto endTurn = [&] {
        if (reader.holdsTurn) {
            reader.holdsTurn = false;
            databaseTurn->release();
        }
    };

    {
        // The chain reads from the spool reader: it is gone before the
        // reader is closed.
        auto chain = openResponseReaderChain(reader, response->contentEncoding);
        if (!chain.ok()) {
            insert.downloadFailure = true;
            endTurn();
            insert.fail(chain.error());
        } else {
            insert.insertRecords(reader, *chain);
            endTurn();
            res.bytes = chain->close();
        }
    }

    // Close only drains what the download side still sends; it reports
    // nothing.
    platform::IgnoreError(reader.Close());
    workers.databaseProgress(n, res.bytes, 0, 0);
    runProgress.addInserted(res.bytes, 0);
    res.retryable = insert.downloadFailure && !insert.committed;

    const auto end = pipelineClock::now();
    res.workerDuration = end - start;
    metrics.finishDatabaseWrite(end);
    return std::move(res);
}

}  // namespace kestrum
