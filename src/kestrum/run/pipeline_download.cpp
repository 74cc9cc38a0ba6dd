// The download side: download workers, the segment writer that spools each
// raw body, and the counting of records on a decoded copy of it.
#include <algorithm>
#include <cstring>

#include "kestrum/run/pipeline_internal.h"
#include "platform/bufio.h"
#include "strtext/strtext.h"
#include "twc/content_encoding.h"
#include "twc/termination_reader.h"

namespace kestrum {

namespace {

constexpr size_t drainBufferSize = 1048576;  // 1 MiB
// The first allocation of a segment buffer; it grows by doubling up to the
// segment size, so that a short last segment does not hold a whole
// segment's memory.
constexpr size_t initialSegmentCapacity = 65536;

// Every chunk read from the body is given to the segment writer first.
class teeReader : public platform::io::ReadCloser {
public:
    teeReader(platform::io::Reader& body, responseSpoolWriter& writer) : body(body), writer(writer) {}
    platform::io::IOResult Read(char* buf, size_t len) override {
        auto res = body.Read(buf, len);
        if (res.n > 0) {
            auto w = writer.Write(std::string_view(buf, res.n));
            if (w.err) return {w.n, w.err};
        }
        return res;
    }
    // The body is closed by its owner.
    platform::Error Close() override { return platform::Error(); }

private:
    platform::io::Reader& body;
    responseSpoolWriter& writer;
};

bool asciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// ---- segment writer ----

responseSpoolWriter::responseSpoolWriter(dataPipelineImpl& pipeline, queuedResponse& response, downloadStats& stats)
    : pipeline(pipeline), response(response), stats(stats) {}

void responseSpoolWriter::startBuffer() { buffer = spoolSegment(); }

platform::io::IOResult responseSpoolWriter::Write(std::string_view chunk) {
    const size_t segmentMax = static_cast<size_t>(pipeline.spool->segmentMaxBytes);
    size_t taken = 0;
    while (taken < chunk.size()) {
        size_t room = segmentMax - buffer.size();
        if (room == 0) {
            if (auto err = commit()) return {taken, err};
            room = segmentMax;
        }
        size_t n = std::min(room, chunk.size() - taken);
        size_t need = buffer.size() + n;
        if (need > buffer.capacity()) {
            size_t grown = std::max({need, buffer.capacity() * 2, initialSegmentCapacity});
            buffer.reserve(std::min(grown, segmentMax));
        }
        buffer.insert(buffer.end(), chunk.data() + taken, chunk.data() + taken + n);
        taken += n;
    }
    return {chunk.size(), platform::Error()};
}

platform::Error responseSpoolWriter::Finish() {
    if (buffer.empty()) return platform::Error();
    return commit();
}

platform::Error responseSpoolWriter::commit() {
    spoolSegment segment = std::move(buffer);
    startBuffer();
    const int64_t length = static_cast<int64_t>(segment.size());
    pipeline.spool->bytes->Add(length);
    stats.segments += 1;
    stats.bytes += length;
    if (response.send(spoolItem{std::move(segment), false, platform::Error()})) {
        pipeline.workers.downloadProgress(static_cast<int>(response.downloadWorkerID), length, 0, 1);
        pipeline.runProgress.addDownloaded(length, 0);
        return platform::Error();
    }
    pipeline.spool->bytes->Release(length);
    return errDownloadCanceledByProcessing;
}

// ---- record counting ----

namespace {

// A piece whose first bytes are all non-ASCII is only known to be blank or
// not once those bytes are read as characters; a long run of them is judged
// in parts so that a line of any length costs bounded memory.
constexpr size_t pendingCheckBytes = 256;

// Judges the whole characters at the front of pending: any that is not white
// space gives the piece content; white space is dropped. The bytes of a
// character that is not complete yet stay. A cut before a byte that starts a
// character reads the characters the same as the whole text would.
void settlePending(std::string& pending, bool& content) {
    size_t cut = pending.size();
    for (size_t back = 0; back < 4 && cut > 0; ++back) {
        --cut;
        if ((static_cast<unsigned char>(pending[cut]) & 0xC0) != 0x80) break;
    }
    if (cut == 0) return;
    if (!twc::isBlankLine(std::string_view(pending).substr(0, cut))) {
        content = true;
        pending.clear();
        return;
    }
    pending.erase(0, cut);
}

}  // namespace

platform::Result<int64_t> drainDecodedStream(platform::io::Reader& r) {
    std::vector<char> buf(drainBufferSize);
    int64_t records = 0;
    // The current piece holds a byte that is not white space.
    bool content = false;
    // The non-ASCII bytes of the current piece while it has no content; they
    // may all be Unicode white space.
    std::string pending;
    auto endPiece = [&] {
        if (content || (!pending.empty() && !twc::isBlankLine(pending))) ++records;
        content = false;
        pending.clear();
    };
    for (;;) {
        auto res = r.Read(buf.data(), buf.size());
        const char* p = buf.data();
        const char* end = p + res.n;
        while (p < end) {
            if (content) {
                const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
                if (!nl) {
                    p = end;
                    break;
                }
                p = static_cast<const char*>(nl) + 1;
                endPiece();
                continue;
            }
            unsigned char c = static_cast<unsigned char>(*p++);
            if (c == '\n') {
                endPiece();
            } else if (c >= 0x80) {
                pending.push_back(static_cast<char>(c));
                if (pending.size() >= pendingCheckBytes) settlePending(pending, content);
            } else if (!asciiSpace(c)) {
                content = true;
                pending.clear();
            }
        }
        if (res.err) {
            if (res.err == platform::io::ErrEOF) {
                endPiece();
                return records;
            }
            return res.err;
        }
    }
}

// ---- download worker ----

void dataPipelineImpl::downloadWorker(int n) {
    for (;;) {
        workers.downloadWaiting(n);
        auto next = tasks.Receive();
        if (!next) break;
        std::shared_ptr<pipelineTask> task = std::move(*next);
        Job* job = task->job;
        if (task->isCanceled()) {
            completeUnprocessedTask(task);
            continue;
        }
        workers.downloading(n, job->Table.String(), task->pathForLog());
        metrics.startDownload(pipelineClock::now());
        pipelineDuration spoolWait =
            spool->bytes->waitForDownload(task->cancelCh, [this, n] { workers.waitingForQueueThreshold(n); });
        workers.resumingDownload(n);
        if (task->isCanceled()) {
            metrics.finishDownload(pipelineClock::now());
            completeUnprocessedTask(task);
            continue;
        }
        logStart("[%d:%s] Downloading %s/%s", n, job->Table, job->Table, task->pathForLog());
        auto response = newQueuedResponse(task);
        response->downloadWorkerID = n;
        response->spoolWait = spoolWait;
        if (!task->attachResponse(response)) {
            metrics.finishDownload(pipelineClock::now());
            completeUnprocessedTask(task);
            continue;
        }
        openAndHandOver(task, response);
    }
    downloadWG.Done();
}

void dataPipelineImpl::openAndHandOver(const std::shared_ptr<pipelineTask>& task,
                                   const std::shared_ptr<queuedResponse>& response) {
    auto opened = client.OpenRawStream(response->requestContext, *task->job, task->path);
    if (!opened.ok()) {
        metrics.finishDownload(pipelineClock::now());
        if (queuedResponses.send(response)) {
            response->sendErrorAndClose(opened.error());
        } else {
            completeUnprocessedTask(task);
        }
        return;
    }
    twc::StreamResponse stream = std::move(opened.value());
    response->contentEncoding = stream.ContentEncoding;
    if (!queuedResponses.send(response)) {
        // The body is given up unread; closing it only frees the transfer.
        platform::IgnoreError(stream.Close());
        metrics.finishDownload(pipelineClock::now());
        completeUnprocessedTask(task);
        return;
    }
    auto stats = downloadResponse(stream, task, response);
    metrics.finishDownload(pipelineClock::now());
    if (stats.ok()) completeDownloadTask(task);
}

platform::Result<downloadStats> dataPipelineImpl::downloadResponse(twc::StreamResponse& stream,
                                                               const std::shared_ptr<pipelineTask>& task,
                                                               const std::shared_ptr<queuedResponse>& response) {
    Job* job = task->job;
    downloadStats stats;
    // The tee and the decoders over it, which hold the writer, end within
    // the block below.
    responseSpoolWriter writer(*this, *response, stats);
    platform::Error finalErr;
    {
        std::unique_ptr<platform::io::ReadCloser> tee = std::make_unique<teeReader>(*stream.Body, writer);
        auto decoded = twc::DecodeStream(tee, response->contentEncoding);
        if (!decoded.ok()) {
            finalErr = decoded.error();
        } else {
            std::unique_ptr<platform::io::ReadCloser> decoder = std::move(decoded.value());
            auto trr = twc::NewTerminationRecordReader(*decoder);
            auto records = drainDecodedStream(*trr);
            if (!records.ok()) {
                finalErr = records.error();
            } else {
                stats.records = *records;
                finalErr = writer.Finish();
                if (!finalErr) {
                    workers.downloadProgress(static_cast<int>(response->downloadWorkerID), 0, stats.records, 0);
                    runProgress.addDownloaded(0, stats.records);
                    if (task->page > 0 && !trr->NextCursor().empty()) {
                        scheduleNextStreamCursorPage(task, trr->NextCursor());
                    }
                }
            }
            trr.reset();
            // Closing the decoder ends decompression over the tee, which
            // closes nothing; the body is closed below.
            platform::IgnoreError(decoder->Close());
        }
    }

    // The end of the body.
    if (!finalErr) {
        pipelineDuration d = pipelineClock::now() - response->readyAt;
        metrics.addDownload(job->Table.Raw(), stats.segments, stats.bytes, d, response->spoolWait);
        logJobf("[%d:%s] Downloaded %s/%s to %d spool segments in %v (%s, %s, spool wait %v)",
                response->downloadWorkerID, job->Table, job->Table, task->pathForLog(), stats.segments,
                roundToMillisecond(d), strtext::Bytes(stats.bytes), bytesPerSecond(stats.bytes, d),
                roundToMillisecond(response->spoolWait));
    }
    if (!response->send(spoolItem{spoolSegment(), !finalErr, finalErr})) finalErr = errDownloadCanceledByProcessing;
    response->segments.close();
    // The body's outcome is finalErr; closing it only frees the transfer.
    platform::IgnoreError(stream.Close());
    if (finalErr) return finalErr;
    return stats;
}

}  // namespace kestrum
