// The pipeline core on the thread of Run: task numbering and pages, display
// paths, and the handling of results (error samples, fatal errors, retries,
// cancellation of later pages).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrum/run/pipeline.h"
#include "kestrum/run/pipeline_test_support.h"
#include "testing/time_scale.h"
#include "testing/wait.h"

namespace kestrum {
namespace {

using namespace pipelinetest;
using peer = pipelineTestPeer;

TEST(StreamPageDisplayPath, DropsTheCursorAndSortsTheQuery) {
    struct testCase {
        std::string path;
        int page;
        std::string want;
    };
    for (auto tc : {
             testCase{"stream?limit=1000", 1, "stream?limit=1000 (page 1)"},
             testCase{"stream?cursor=p%2F100%2B%3D&limit=1000", 2, "stream?limit=1000 (page 2)"},
             testCase{"stream?cursor=x&from=2024-01-01&limit=5&to=2024-02-01", 3,
                      "stream?from=2024-01-01&limit=5&to=2024-02-01 (page 3)"},
             testCase{"stream?cursor=abc", 4, "stream (page 4)"},
             testCase{"stream?b=2&a=1&a=0", 5, "stream?a=1&a=0&b=2 (page 5)"},
             testCase{"stream?q=a+b&r=%2F&cursor=1", 6, "stream?q=a+b&r=%2F (page 6)"},
             testCase{"stream?limit=1%zz&to=x", 7, "stream?to=x (page 7)"},
             testCase{"str\x01" "eam?limit=1", 8, "stream (page 8)"},
             testCase{"bad%zzpath?limit=1", 9, "stream (page 9)"},
             // Queries no data server sends.
             testCase{"stream?=v&cursor=a", 1, "stream?=v (page 1)"},
             testCase{"stream?a=1&cursor=a&a=2&b", 1, "stream?a=1&a=2&b= (page 1)"},
             testCase{"stream?x=a+b%2B&cursor=c", 1, "stream?x=a+b%2B (page 1)"},
             testCase{"stream?%zz=1&b=%4&c=1", 1, "stream?c=1 (page 1)"},
             testCase{"stream?&&a=1&&cursor=c&", 1, "stream?a=1 (page 1)"},
             testCase{"stream?a;b=1&c=2", 1, "stream?c=2 (page 1)"},
             testCase{"stream?cursor&a=1", 1, "stream?a=1 (page 1)"},
             testCase{"stream?a==b", 1, "stream?a=%3Db (page 1)"},
             testCase{"stream?cur%73or=x&a=1", 1, "stream?a=1 (page 1)"},
             testCase{"stream?CURSOR=x", 1, "stream?CURSOR=x (page 1)"},
             testCase{"stream?cursor=%zz&a=1", 1, "stream?a=1 (page 1)"},
             testCase{"stream?b=1#f", 1, "stream?b=1#f (page 1)"},
         }) {
        EXPECT_EQ(streamPageDisplayPath(tc.path, tc.page), tc.want) << tc.path;
    }
}

// A pipeline without threads: the test plays the scheduler by taking what
// is handed to the scheduling queue.
struct Core {
    std::unique_ptr<twc::Client> client = idleClient();
    std::unique_ptr<dataPipeline> p;
    std::unique_ptr<Job> job;

    explicit Core(int pageSize = 0, PipelineConfig pipelineCfg = testConfig()) {
        p = std::move(newDataPipeline(*client, nullptr, std::nullopt, pipelineCfg).value());
        twc::Resource r;
        r.Table = "accounts";
        ResourceConfig cfg;
        cfg.PageSize = pageSize;
        job = NewJob(r, cfg);
    }
    // Schedules the task as the first-task thread does and takes it from
    // the scheduling queue.
    std::shared_ptr<pipelineTask> scheduled(std::shared_ptr<pipelineTask> t = nullptr) {
        std::shared_ptr<pipelineTask> got;
        std::thread taker([&] { got = peer::takeScheduled(*p).value(); });
        if (t) {
            peer::scheduleTask(*p, t);
        } else {
            peer::scheduleInitialTask(*p, job.get());
        }
        taker.join();
        return got;
    }
    // A successor of parent, scheduled as the download side does.
    std::shared_ptr<pipelineTask> successor(const std::shared_ptr<pipelineTask>& parent, const std::string& cursor) {
        std::shared_ptr<pipelineTask> got;
        std::thread taker([&] { got = peer::takeScheduled(*p).value(); });
        peer::scheduleNextStreamCursorPage(*p, parent, cursor);
        taker.join();
        return got;
    }
    processingResult result(const std::shared_ptr<pipelineTask>& t) {
        processingResult r;
        r.task = t;
        return r;
    }
    // A response of the task that a database worker claimed and finished
    // with the given number of inserts; gives the response and its result.
    static std::pair<std::shared_ptr<queuedResponse>, processingResult> processed(
        const std::shared_ptr<pipelineTask>& t, int64_t inserts) {
        auto response = newQueuedResponse(t);
        EXPECT_TRUE(t->attachResponse(response));
        EXPECT_TRUE(response->claim());
        processingResult r;
        r.inserts = inserts;
        auto released = response->finishResponse(r);
        EXPECT_TRUE(released.has_value());
        return {response, released.value_or(processingResult{})};
    }
};

std::vector<platform::Error> errorsNamed(int n, const std::string& prefix) {
    std::vector<platform::Error> out;
    for (int i = 0; i < n; ++i) out.push_back(platform::New(prefix + std::to_string(i)));
    return out;
}

TEST(Tasks, NumbersPagesAndDisplayPaths) {
    Core c(1000);
    auto first = c.scheduled();
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->page, 1);
    EXPECT_EQ(first->path, "stream?limit=1000");
    EXPECT_EQ(first->displayPath, "stream?limit=1000 (page 1)");
    auto second = c.successor(first, "p/100+=");
    EXPECT_EQ(second->id, 2);
    EXPECT_EQ(second->page, 2);
    EXPECT_EQ(second->path, "stream?cursor=p%2F100%2B%3D&limit=1000");
    EXPECT_EQ(second->displayPath, "stream?limit=1000 (page 2)");
    {
        platform::MutexLock lock(&first->mu);
        EXPECT_EQ(first->child, second);
    }
    EXPECT_EQ(c.job->pendingTasks.load(), 2);

    // A canceled parent drops its successor uncounted, though it drew a number.
    second->cancel();
    peer::scheduleNextStreamCursorPage(*c.p, second, "p/200+=");
    EXPECT_EQ(c.job->pendingTasks.load(), 2);
    EXPECT_EQ(peer::newTask(*c.p, c.job.get(), "x")->id, 4);

    Core unpaged(0);
    auto only = unpaged.scheduled();
    EXPECT_EQ(only->page, 0);
    EXPECT_EQ(only->displayPath, "stream");
    EXPECT_EQ(only->pathForLog(), "stream");
}

TEST(Results, ErrorSamplesAndOmittedCounts) {
    LogCapture log;
    Core c;
    auto t1 = c.scheduled(peer::newTask(*c.p, c.job.get(), "stream"));
    auto t2 = c.scheduled(peer::newTask(*c.p, c.job.get(), "stream"));
    auto r1 = c.result(t1);
    r1.inserts = 5;
    r1.errors = errorsNamed(25, "bad ");
    r1.errorCount = 100;
    r1.warningCount = 2;
    peer::handleProcessingResult(*c.p, r1);
    EXPECT_EQ(log.Matching("[accounts] Error: bad ").size(), 25u);
    EXPECT_EQ(log.Matching("[accounts] 75 additional record errors omitted (sample limit: 25)").size(), 1u);
    EXPECT_EQ(log.Matching("[accounts] Processed 5 records from stream in 1ms (5000 records/sec, ").size(), 1u);
    EXPECT_TRUE(log.Matching("Resource").empty());  // t2 is still pending

    auto r2 = c.result(t2);
    r2.errors = errorsNamed(10, "worse ");
    r2.errorCount = 10;
    peer::handleProcessingResult(*c.p, r2);
    EXPECT_TRUE(log.Matching("Error: worse").empty());
    EXPECT_EQ(log.Matching("[accounts] 10 additional record errors omitted (sample limit: 25)").size(), 1u);
    EXPECT_EQ(c.job->errorCount, 110);
    EXPECT_EQ(c.job->errors.size(), 25u);
    EXPECT_EQ(c.job->inserts, 5);
    auto summary = log.Matching("[accounts] Resource ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("[accounts] Resource completed with errors: 5 records written, 2 warnings, 110 errors; "
                               "0 B compressed, 0 B uncompressed; download 0s, processing 0s (cumulative worker time)",
                               0),
              0u)
        << summary[0];
    EXPECT_EQ(c.p->performanceReport().DBTasks, 2);
}

TEST(Results, FirstFatalErrorStays) {
    LogCapture log;
    Core c;
    auto t1 = c.scheduled(peer::newTask(*c.p, c.job.get(), "stream"));
    auto t2 = c.scheduled(peer::newTask(*c.p, c.job.get(), "stream"));
    auto r1 = c.result(t1);
    r1.fatal = platform::New("first failure");
    peer::handleProcessingResult(*c.p, r1);
    auto r2 = c.result(t2);
    r2.fatal = platform::New("second failure");
    peer::handleProcessingResult(*c.p, r2);
    EXPECT_EQ(c.job->fatal.Message(), "first failure");
    EXPECT_EQ(log.Matching("Error: ").size(), 1u);
    EXPECT_EQ(log.Matching("[accounts] Resource failed: 0 records written; ").size(), 1u);
    EXPECT_EQ(c.job->pendingTasks.load(), 0);
}

TEST(Results, RetryableFailuresAreScheduledAgainUpToTheLimit) {
    LogCapture log;
    Core c;
    auto t = c.scheduled(peer::newTask(*c.p, c.job.get(), "stream"));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto r = c.result(t);
        r.fatal = platform::New("connection reset");
        r.retryable = true;
        r.inserts = 99;  // not kept
        peer::handleProcessingResult(*c.p, r);
        auto again = peer::takeScheduled(*c.p);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, t);
        EXPECT_EQ(t->attempt, attempt);
        EXPECT_EQ(c.job->pendingTasks.load(), 1);
    }
    auto last = c.result(t);
    last.fatal = platform::New("connection reset");
    last.retryable = true;
    peer::handleProcessingResult(*c.p, last);
    EXPECT_EQ(c.job->fatal, last.fatal);
    EXPECT_EQ(c.job->warningCount, 5);
    EXPECT_EQ(c.job->inserts, 0);
    EXPECT_EQ(c.job->pendingTasks.load(), 0);
    auto warnings = log.Matching("WARNING");
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[4], "[accounts] WARNING: Download failed for accounts/stream, retrying attempt 5/5 after 20ms");
    EXPECT_EQ(c.p->performanceReport().DBTasks, 1);

    // Once the download part is completed, a retryable result is final.
    Core done;
    auto u = done.scheduled(peer::newTask(*done.p, done.job.get(), "stream"));
    peer::completeDownloadTask(*done.p, u);
    auto r = done.result(u);
    r.fatal = platform::New("decoder");
    r.retryable = true;
    peer::handleProcessingResult(*done.p, r);
    EXPECT_EQ(done.job->fatal, r.fatal);
    EXPECT_EQ(done.job->pendingTasks.load(), 0);
}

TEST(Results, CanceledRetryCompletesTheTask) {
    PipelineConfig cfg = testConfig();
    cfg.RetryPause = testsupport::Scaled(300ms);  // the cancel comes well within the pause
    Core c(0, cfg);
    auto t = c.scheduled(peer::newTask(*c.p, c.job.get(), "stream"));
    auto r = c.result(t);
    r.fatal = platform::New("connection reset");
    r.retryable = true;
    peer::handleProcessingResult(*c.p, r);
    t->cancel();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return c.job->pendingTasks.load() == 0; }, testsupport::Scaled(1s)));
    EXPECT_EQ(c.job->pendingTasks.load(), 0);
}

// A fatal result cancels the later pages: a queued response yields its zero
// result at once (its spool bytes returned), a page still waiting in the
// scheduler is completed without result, and the chain ends there.
TEST(Results, FatalResultCancelsLaterPages) {
    LogCapture log;
    Core c(10);
    auto page1 = c.scheduled();
    auto page2 = c.successor(page1, "p/10+=");
    auto page3 = c.successor(page2, "p/20+=");
    auto response = newQueuedResponse(page2);
    ASSERT_TRUE(page2->attachResponse(response));
    peer::spool(*c.p).bytes->Add(100);
    response->send(spoolItem{spoolSegment(100, 'x'), false, platform::Error()});

    auto r = c.result(page1);
    r.fatal = platform::New("parse failure");
    peer::handleProcessingResult(*c.p, r);

    EXPECT_TRUE(page2->isCanceled());
    EXPECT_TRUE(page3->isCanceled());
    EXPECT_TRUE(page2->cancelCh.Closed());
    EXPECT_TRUE(response->requestContext.Err());
    EXPECT_EQ(c.p->spoolQueue().usage().first, 0);
    EXPECT_FALSE(response->claim());
    EXPECT_EQ(log.Matching("[accounts] Processed 0 records from stream?limit=10 (page 2) in 1ms (0 records/sec, 0 B/sec, "
                           "SQL time 0s, queue wait 0s)")
                  .size(),
              1u);
    EXPECT_EQ(log.Matching("Error: parse failure").size(), 1u);
    EXPECT_EQ(c.job->pendingTasks.load(), 0);
    EXPECT_EQ(log.Matching("[accounts] Resource failed: 0 records written; ").size(), 1u);
    // No successor of a canceled page is ever counted.
    peer::scheduleNextStreamCursorPage(*c.p, page3, "p/30+=");
    EXPECT_EQ(c.job->pendingTasks.load(), 0);
}

// Tasks and responses hold no cycle: once the last thread working on them
// lets go, both are freed, whether or not Run drives the pipeline.
TEST(Tasks, TasksAndResponsesAreFreedByTheirLastHolder) {
    Core c(10);
    auto page1 = c.scheduled();
    auto page2 = c.successor(page1, "p/10+=");
    auto response = Core::processed(page2, 0).first;
    std::weak_ptr<pipelineTask> first = page1, second = page2;
    std::weak_ptr<queuedResponse> queued = response;
    response.reset();
    page2.reset();
    EXPECT_TRUE(queued.expired());
    EXPECT_FALSE(second.expired());  // the first page still links to it
    page1.reset();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());

    // A long chain of pages is freed without a recursion as deep as the chain.
    auto head = peer::newTask(*c.p, c.job.get(), "stream");
    pipelineTask* last = head.get();
    for (int i = 0; i < 200000; ++i) {
        auto next = peer::newTask(*c.p, c.job.get(), "stream");
        pipelineTask* page = next.get();
        {
            platform::MutexLock lock(&last->mu);
            last->child = std::move(next);
        }
        last = page;
    }
    std::weak_ptr<pipelineTask> tail;
    {
        platform::MutexLock lock(&last->mu);
        tail = last->child = peer::newTask(*c.p, c.job.get(), "stream");
    }
    head.reset();
    EXPECT_TRUE(tail.expired());
}

// A page canceled and let go on one thread while another frees its parent:
// the parent's thread frees the page too, and must see the cancel's reads of
// the page before it takes the page's child link. The signal between the two
// threads is a relaxed flag, which orders nothing, so the thread sanitizer
// sees only the order the freeing itself makes.
TEST(Tasks, APageCanceledOnOneThreadIsFreedOnAnother) {
    Core c(10);
    auto link = [](const std::shared_ptr<pipelineTask>& parent, std::shared_ptr<pipelineTask> child) {
        platform::MutexLock lock(&parent->mu);
        parent->child = std::move(child);
    };
    auto parent = peer::newTask(*c.p, c.job.get(), "stream");
    auto page = peer::newTask(*c.p, c.job.get(), "stream");
    auto later = peer::newTask(*c.p, c.job.get(), "stream");
    std::weak_ptr<pipelineTask> laterGone = later;
    link(page, std::move(later));
    link(parent, page);

    std::atomic<bool> pageLetGo{false};
    std::thread freeing([&pageLetGo, parent = std::move(parent)]() mutable {
        while (!pageLetGo.load(std::memory_order_relaxed)) std::this_thread::yield();
        parent.reset();
    });
    EXPECT_TRUE(page->cancel().canceled);
    page.reset();
    pageLetGo.store(true, std::memory_order_relaxed);
    freeing.join();
    EXPECT_TRUE(laterGone.expired());
}

// A later page whose response has gone (its result released, on its way to
// the thread of Run) is canceled but left open: its result completes it, so
// the summary waits for its counts.
TEST(Results, CanceledPageWithReleasedResultWaitsForIt) {
    LogCapture log;
    Core c(10);
    auto page1 = c.scheduled();
    auto page2 = c.successor(page1, "p/10+=");
    auto [response, released] = Core::processed(page2, 7);
    response.reset();

    auto r = c.result(page1);
    r.fatal = platform::New("parse failure");
    peer::handleProcessingResult(*c.p, r);
    EXPECT_TRUE(page2->isCanceled());
    EXPECT_EQ(c.job->pendingTasks.load(), 1);
    EXPECT_TRUE(log.Matching("Resource").empty());

    peer::handleProcessingResult(*c.p, released);
    EXPECT_EQ(c.job->pendingTasks.load(), 0);
    EXPECT_EQ(log.Matching("[accounts] Resource failed: 7 records written; ").size(), 1u);
}

}  // namespace
}  // namespace kestrum
