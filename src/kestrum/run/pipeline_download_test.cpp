// The download side: the segment writer, the record count of a decoded
// body, and real downloads from testserver over loopback HTTP into a
// response's segment queue.
#include <gtest/gtest.h>

#include <thread>

#include "kestrum/run/pipeline.h"
#include "kestrum/run/pipeline_test_support.h"
#include "testing/wait.h"
#include "twc/content_encoding.h"
#include "twc/termination_reader.h"

namespace kestrum {
namespace {

using namespace pipelinetest;
using peer = pipelineTestPeer;

// Builds a pipeline with no database and no time zone around either the given client or, when that
// is null, an idle client it owns, plus one job whose table becomes "accounts" when the resource
// names none.
struct Fixture {
    std::unique_ptr<twc::Client> ownClient;
    // Points at a test server's client or at ownClient; either must outlive the pipeline, which
    // keeps a reference to it.
    twc::Client* client;
    std::unique_ptr<dataPipeline> pipeline;
    std::unique_ptr<Job> job;

    Fixture(twc::Client* c, PipelineConfig cfg, twc::Resource resource = twc::Resource{}) : client(c) {
        if (!client) {
            ownClient = idleClient();
            client = ownClient.get();
        }
        auto p = newDataPipeline(*client, nullptr, std::nullopt, cfg);
        EXPECT_TRUE(p.ok());
        pipeline = std::move(p.value());
        if (resource.Table.empty()) resource.Table = "accounts";
        job = NewJob(resource, ResourceConfig{});
    }
    // Each call makes a new task for the job's own path, made through the test peer as the
    // scheduler would.
    std::shared_ptr<pipelineTask> task() { return peer::newTask(*pipeline, job.get(), job->path); }

    // Every item left in the response's segment queue.
    static std::vector<spoolItem> items(queuedResponse& r) {
        // Callers close the queue before draining it (downloadResponse closes it itself), so the
        // loop ends once the last item is taken.
        std::vector<spoolItem> out;
        while (auto it = r.segments.next()) out.push_back(std::move(*it));
        return out;
    }
};

// Small segment sizes such as 10 or 100 make short bodies span several segments; 0 is not used
// here, since the pipeline would turn it into 64 MiB.
PipelineConfig segmentsOf(int64_t bytes) {
    PipelineConfig cfg = testConfig();
    cfg.QueueSegmentMaxBytes = bytes;
    return cfg;
}

// A full buffer is sent only when the next byte arrives or at Finish, so a body of exactly 10
// gives one segment and no empty one. For 21 bytes in chunks of 3, the fourth write fills the
// buffer to 10 with 2 bytes left over, commits it and starts the next; Finish then commits the
// trailing 1 byte.
TEST(SegmentWriter, CutsBodiesIntoSegmentsOfTheSegmentSize) {
    struct testCase {
        size_t body;
        std::vector<size_t> segments;
    };
    for (auto tc : {testCase{0, {}}, testCase{9, {9}}, testCase{10, {10}}, testCase{20, {10, 10}},
                    testCase{21, {10, 10, 1}}}) {
        for (size_t chunk : {size_t(1), size_t(3), size_t(64)}) {
            Fixture f(nullptr, segmentsOf(10));
            auto r = newQueuedResponse(f.task());
            r->downloadWorkerID = 1;
            downloadStats stats;
            responseSpoolWriter w(peer::impl(*f.pipeline), *r, stats);
            std::string body;
            // Letters cycle a to z, so the joined comparison catches reordered or dropped bytes as
            // well as wrong sizes.
            for (size_t i = 0; i < tc.body; ++i) body.push_back(static_cast<char>('a' + i % 26));
            for (size_t at = 0; at < body.size(); at += chunk) {
                auto res = w.Write(std::string_view(body).substr(at, chunk));
                ASSERT_FALSE(res.err);
            }
            ASSERT_FALSE(w.Finish());
            // The writer never closes the queue; the test does, so that items() stops.
            r->segments.close();
            auto items = Fixture::items(*r);
            std::vector<size_t> sizes;
            std::string joined;
            for (auto& it : items) {
                sizes.push_back(it.segment.size());
                joined.append(it.segment.begin(), it.segment.end());
            }
            EXPECT_EQ(sizes, tc.segments) << tc.body << " in chunks of " << chunk;
            EXPECT_EQ(joined, body);
            EXPECT_EQ(stats.segments, static_cast<int>(tc.segments.size()));
            EXPECT_EQ(stats.bytes, static_cast<int64_t>(tc.body));
            // The spool counts every committed byte and nothing here consumes or releases a
            // segment, so its usage equals the body length.
            EXPECT_EQ(f.pipeline->spoolQueue().usage().first, static_cast<int64_t>(tc.body));
        }
    }
}

// With the queue canceled, the first 10 bytes fill the buffer; at the 11th there is no room,
// commit's send is refused, those 10 bytes are released from the spool, and Write reports the 10
// bytes taken along with the error.
TEST(SegmentWriter, RefusedSegmentIsReleasedAndEndsTheDownload) {
    Fixture f(nullptr, segmentsOf(10));
    auto r = newQueuedResponse(f.task());
    downloadStats stats;
    responseSpoolWriter w(peer::impl(*f.pipeline), *r, stats);
    r->segments.cancel();
    auto res = w.Write(std::string(25, 'x'));
    EXPECT_EQ(res.err, errDownloadCanceledByProcessing);
    EXPECT_EQ(res.n, 10u);
    EXPECT_EQ(res.err.Message(), "download canceled by processing worker");
    EXPECT_EQ(f.pipeline->spoolQueue().usage().first, 0);
}

std::string repeat(std::string_view unit, size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) s.append(unit);
    return s;
}

// The empty text counts 0, and a last piece without a newline still counts at end of input. Blank
// lines of ASCII white space, or of U+00A0, count nothing, while a stray 0xFF byte makes its line
// count. The 3 MiB line spans several 1 MiB reads and is skipped by searching for its newline.
TEST(DrainDecodedStream, CountsNonBlankPieces) {
    struct testCase {
        std::string text;
        int64_t records;
    };
    // In the U+3000 run, 256 pending bytes end with a lone lead byte: settlePending stops the cut
    // at 255, drops the 85 whole blank characters and keeps that lead byte for the next part.
    for (auto tc : {testCase{"", 0}, testCase{"{}\n", 1}, testCase{"{}\n{}", 2}, testCase{"{}\n\n \t\n{}\n", 2},
                    testCase{"\xc2\xa0\n", 0}, testCase{"\xc2\xa0x\n", 1}, testCase{"\xff\n", 1},
                    testCase{std::string(3 << 20, 'a') + "\n" + "b", 2},
                    // Long runs of non-ASCII bytes, judged in parts: blank
                    // (U+3000, three bytes, cut anywhere), not blank, and
                    // blank up to a last character that is not.
                    testCase{repeat("\xe3\x80\x80", 100000) + "\n{}\n", 1},
                    testCase{repeat("\xc3\xa9", 1 << 20) + "\n", 1},
                    testCase{repeat("\xe3\x80\x80", 1000) + "\xc3\xa9\n" + repeat("\xc2\xa0", 1000), 1}}) {
        platform::io::StringReader in(tc.text);
        auto n = drainDecodedStream(in);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, tc.records) << tc.text.substr(0, 20);
    }
    // A reader that fails at once gives its own error back rather than a count.
    struct failing : platform::io::Reader {
        platform::Error err = platform::New("broken");
        platform::io::IOResult Read(char*, size_t) override { return {0, err}; }
    } broken;
    auto n = drainDecodedStream(broken);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), broken.err);
}

// Downloads one page from testserver into the segment queue, as a download
// worker does after its spool admission.
struct Download {
    std::shared_ptr<queuedResponse> response;
    // Starts as an error, so a Download looks successful only once downloadResponse has returned
    // stats.
    platform::Result<downloadStats> stats = platform::New("not run");
    std::vector<spoolItem> items;
};

// Follows the worker's path after spool admission, without putting the response on the pipeline's
// response queue. discardFirst discards the response before the body is read, so every send is
// refused.
Download download(Fixture& f, std::shared_ptr<pipelineTask> task, bool discardFirst = false) {
    Download d;
    d.response = newQueuedResponse(task);
    d.response->downloadWorkerID = 1;
    // Attaching fails for a task that is already canceled, and a fresh task is not.
    EXPECT_TRUE(task->attachResponse(d.response));
    auto opened = f.client->OpenRawStream(d.response->requestContext, *f.job, task->path);
    if (!opened.ok()) {
        d.stats = opened.error();
        return d;
    }
    twc::StreamResponse stream = std::move(opened.value());
    d.response->contentEncoding = stream.ContentEncoding;
    if (discardFirst) peer::discardQueuedResponse(*f.pipeline, *d.response);
    d.stats = peer::downloadResponse(*f.pipeline, stream, task, d.response);
    d.items = Fixture::items(*d.response);
    return d;
}

// For each encoding, every data segment but the last is full, and the final item carries no bytes
// and marks the end, so the count of segments is one less than the count of items. The spool keeps
// the bytes still encoded, which decoding them again shows.
TEST(Download, SpoolsTheRawBodyAndCountsItsRecords) {
    for (const char* encoding : {"identity", "gzip", "zstd"}) {
        SCOPED_TRACE(encoding);
        LogCapture log;
        Server s = startServer({"--records", "40", "--encoding", encoding});
        Fixture f(s.client.get(), segmentsOf(100), resourceOf(*s.client, "accounts"));
        Download d = download(f, f.task());
        ASSERT_TRUE(d.stats.ok()) << d.stats.error().Message();
        EXPECT_EQ(d.stats->records, 40);
        // At least one data segment plus the end item.
        ASSERT_GE(d.items.size(), 2u);
        EXPECT_TRUE(d.items.back().done);
        EXPECT_FALSE(d.items.back().err);
        std::string raw;
        for (size_t i = 0; i + 1 < d.items.size(); ++i) {
            if (i + 2 < d.items.size()) {
                EXPECT_EQ(d.items[i].segment.size(), 100u);
            }
            raw.append(d.items[i].segment.begin(), d.items[i].segment.end());
        }
        EXPECT_EQ(static_cast<int64_t>(raw.size()), d.stats->bytes);
        EXPECT_EQ(d.stats->segments, static_cast<int>(d.items.size() - 1));
        EXPECT_EQ(f.pipeline->spoolQueue().usage().first, d.stats->bytes);

        // The spool holds the body as sent: decoding it gives the 40 records.
        struct rawBody : platform::io::ReadCloser {
            platform::io::StringReader in;
            explicit rawBody(std::string s) : in(std::move(s)) {}
            platform::io::IOResult Read(char* b, size_t n) override { return in.Read(b, n); }
            platform::Error Close() override { return platform::Error(); }
        };
        std::unique_ptr<platform::io::ReadCloser> body = std::make_unique<rawBody>(raw);
        auto decoded = twc::DecodeStream(body, d.response->contentEncoding);
        ASSERT_TRUE(decoded.ok());
        auto trr = twc::NewTerminationRecordReader(**decoded);
        EXPECT_EQ(drainDecodedStream(*trr).value(), 40);

        auto lines = log.Matching("[1:accounts] Downloaded accounts/stream to ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(platform::Sprintf(" to %d spool segments in ", d.stats->segments)), std::string::npos)
            << lines[0];
        // download() sets no spool wait, so the log line shows 0s.
        EXPECT_NE(lines[0].find(", spool wait 0s)"), std::string::npos) << lines[0];
        auto m = f.pipeline->performanceReport();
        EXPECT_EQ(m.DownloadTasks, 1);
        EXPECT_EQ(m.DownloadBytes, d.stats->bytes);
    }
}

// A body that breaks off, stalls or lacks its termination record ends the
// download with an error item; nothing is logged as downloaded.
TEST(Download, BrokenBodiesEndWithTheError) {
    // A body cut mid-record, a gzip frame cut short, a stalling body and a body without its
    // termination record.
    for (const char* fault : {"path=/accounts/stream&cut=record", "path=/accounts/stream&cut=frame&encoding=gzip",
                              "path=/accounts/stream&stall=1500&after=300",
                              "path=/accounts/stream&termination=missing"}) {
        SCOPED_TRACE(fault);
        LogCapture log;
        Server s = startServer({"--records", "40", "--fault", fault});
        Fixture f(s.client.get(), segmentsOf(100), resourceOf(*s.client, "accounts"));
        Download d = download(f, f.task());
        ASSERT_FALSE(d.stats.ok());
        ASSERT_FALSE(d.items.empty());
        EXPECT_FALSE(d.items.back().done);
        EXPECT_EQ(d.items.back().err, d.stats.error());
        EXPECT_TRUE(log.Matching("Downloaded").empty());
        // Download metrics are added only after a clean end, so no task is counted.
        EXPECT_EQ(f.pipeline->performanceReport().DownloadTasks, 0);
    }
}

// Even the end item's send is refused, so no item reaches the queue, and each refused segment is
// released, so the spool is left empty.
TEST(Download, DiscardedResponseEndsTheDownloadAtOnce) {
    Server s = startServer({"--records", "200"});
    Fixture f(s.client.get(), segmentsOf(100), resourceOf(*s.client, "accounts"));
    Download d = download(f, f.task(), true);
    ASSERT_FALSE(d.stats.ok());
    EXPECT_EQ(d.stats.error(), errDownloadCanceledByProcessing);
    EXPECT_TRUE(d.items.empty());
    EXPECT_EQ(f.pipeline->spoolQueue().usage().first, 0);
}

// A download worker over a hand-filled download queue: it waits for spool
// room, a canceled task is never requested, a stream that does not open
// reaches the database side as one error item.
TEST(Download, WorkerWaitsForSpoolRoomAndSkipsCanceledTasks) {
    Server s = startServer({"--records", "10", "--fault", "path=/events/stream&status=500"});
    PipelineConfig cfg = testConfig();
    // The 10 bytes added below reach this threshold, which holds the worker in its spool wait
    // until they are released.
    cfg.QueueDownloadThresholdBytes = 10;
    Fixture f(s.client.get(), cfg, resourceOf(*s.client, "accounts"));
    auto events = NewJob(resourceOf(*s.client, "events"), ResourceConfig{});
    dataPipeline& p = *f.pipeline;
    auto enqueue = [&](const std::shared_ptr<pipelineTask>& t) {
        ASSERT_TRUE(peer::enqueueDownload(p, t));
    };
    peer::spool(p).bytes->Add(10);
    std::thread worker = peer::startDownloadWorker(p, 1);

    auto canceled = f.task();
    enqueue(canceled);
    auto waiting = f.task();
    enqueue(waiting);
    // The first task waits for room; cancel it there. The wait for its label
    // ends as soon as it shows, so its bound only needs to outlast a loaded machine.
    auto waitsForRoom = [&] {
        return p.workerSlots().downloadLabel(1).find("waiting for queue threshold") != std::string::npos;
    };
    EXPECT_TRUE(testsupport::WaitUntil(waitsForRoom, testsupport::Scaled(10s)));
    EXPECT_NE(p.workerSlots().downloadLabel(1).find("download worker 1: waiting for queue threshold accounts/stream"),
              std::string::npos)
        << p.workerSlots().downloadLabel(1);
    // The wait listens on the task's cancel channel, so cancelling ends it; the worker then
    // completes the task unrequested, taking the job's pending count from 2 to 1.
    canceled->cancel();
    // The second waits as well, until room is released. The worker first
    // leaves the waiting state and completes the canceled task, so the
    // waiting label seen after that completion is the second task's.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return f.job->pendingTasks.load() == 1; }, testsupport::Scaled(10s)));
    ASSERT_EQ(f.job->pendingTasks.load(), 1);
    EXPECT_TRUE(testsupport::WaitUntil(waitsForRoom, testsupport::Scaled(10s)));
    ASSERT_NE(p.workerSlots().downloadLabel(1).find("waiting for queue threshold"), std::string::npos);
    // While the worker waits for room, no response is handed to the database side.
    EXPECT_TRUE(peer::queuedResponses(p).size() == 0);
    peer::spool(p).bytes->Release(10);
    auto got = peer::queuedResponses(p).next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->task, waiting);
    EXPECT_GT((*got)->spoolWait.count(), 0);
    while (auto it = (*got)->segments.next()) peer::spool(p).release(it->segment);

    auto failing = peer::newTask(p, events.get(), events->path);
    enqueue(failing);
    auto failed = peer::queuedResponses(p).next();
    ASSERT_TRUE(failed.has_value());
    auto items = Fixture::items(**failed);
    ASSERT_EQ(items.size(), 1u);
    // A stream that fails to open still hands its response over, carrying exactly one error item.
    EXPECT_NE(items[0].err.Message().find("invalid HTTP response: 500"), std::string::npos) << items[0].err.Message();

    // Once the download queue is closed, Receive returns nothing and the worker leaves its loop.
    peer::closeDownloadQueue(p);
    worker.join();
    // Only the canceled task was completed by the worker; the others wait
    // for their results.
    EXPECT_EQ(f.job->pendingTasks.load(), 1);
    EXPECT_EQ(events->pendingTasks.load(), 1);
    // Only one accounts stream was requested, so the canceled task never reached the server.
    EXPECT_EQ(s.streamTargets("accounts").size(), 1u);
}

}  // namespace
}  // namespace kestrum
