// Tasks: their numbering, pages, counting of outstanding work, cancel state,
// and the scheduler that feeds the download queue from a list without bound.
#include <algorithm>
#include <deque>

#include "kestrum/run/pipeline_internal.h"
#include "twc/paths.h"

namespace kestrum {

// The path with the "cursor" key taken out of its query and the other pairs
// encoded again; "stream" for a path that does not read as a reference.
std::string streamPageDisplayPath(const twc::Path& path, int page) {
    std::string_view ref = path;
    if (!twc::readsAsURL(ref)) return platform::Sprintf("stream (page %d)", page);
    size_t hash = ref.find('#');
    std::string_view beforeFragment = ref.substr(0, hash);
    size_t q = beforeFragment.find('?');
    std::string shown(beforeFragment.substr(0, q));
    if (q != std::string_view::npos) {
        twc::cursorlessQuery rest = twc::withoutCursor(beforeFragment.substr(q + 1), twc::semicolonPairs::leaveOut);
        if (!rest.encoded.empty()) shown += "?" + rest.encoded;
    }
    if (hash != std::string_view::npos) shown += ref.substr(hash);
    return platform::Sprintf("%s (page %d)", shown, page);
}

// ---- task state ----

pipelineTask::~pipelineTask() {
    std::shared_ptr<pipelineTask> next = std::move(child);
    // use_count() is a relaxed read: it says that no one else holds the page,
    // but not that what its last other holder did to it (a cancel reading
    // its child link) is seen here. Taking the page's lock orders that.
    while (next && next.use_count() == 1) {
        std::shared_ptr<pipelineTask> later;
        {
            platform::MutexLock lock(&next->mu);
            later = std::move(next->child);
        }
        next = std::move(later);
    }
}

bool pipelineTask::publishUnlessCanceled(const std::function<void()>& step) {
    platform::MutexLock lock(&mu);
    if (canceled) return false;
    step();
    return true;
}

bool pipelineTask::attachResponse(const std::shared_ptr<queuedResponse>& r) {
    platform::MutexLock lock(&mu);
    if (canceled) return false;
    response = r;
    responseAttached = true;
    return true;
}

taskCancellation pipelineTask::cancel() {
    platform::MutexLock lock(&mu);
    if (canceled) return {};
    canceled = true;
    cancelOnce.Do([this] { cancelCh.Close(); });
    return {response.lock(), responseAttached, child, true};
}

bool pipelineTask::isCanceled() {
    platform::MutexLock lock(&mu);
    return canceled;
}

void pipelineTask::failContinuation(const platform::Error& err) {
    platform::MutexLock lock(&mu);
    continuationErr = err;
}

platform::Error pipelineTask::continuationError() {
    platform::MutexLock lock(&mu);
    return continuationErr;
}

// ---- building and scheduling ----

std::shared_ptr<pipelineTask> dataPipelineImpl::newTask(Job* job, const twc::Path& path) {
    auto task = std::make_shared<pipelineTask>();
    task->id = nextTaskID.fetch_add(1) + 1;
    task->job = job;
    task->path = path;
    task->displayPath = path;
    return task;
}

void dataPipelineImpl::scheduleInitialTask(Job* job) {
    auto task = newTask(job, job->path);
    if (job->cfg.PageSize > 0) {
        task->page = 1;
        task->displayPath = streamPageDisplayPath(task->path, 1);
    }
    scheduleTask(task);
}

void dataPipelineImpl::scheduleNextStreamCursorPage(const std::shared_ptr<pipelineTask>& parent,
                                                const std::string& cursor) {
    Job* job = parent->job;
    const int page = parent->page + 1;
    // A cursor met before would lead through the same pages again, and
    // again: the resource ends here. The error names the page, never the
    // cursor, which the server issued for its own use.
    platform::Result<bool> fresh = job->cursors.request(cursor, page);
    if (!fresh.ok()) {
        parent->failContinuation(fresh.error());
        return;
    }
    if (!fresh.value()) {
        parent->failContinuation(platform::Errorf(
            "tidewell response for %s names a next cursor already requested for this resource", parent->pathForLog()));
        return;
    }
    auto child = newTask(job, twc::Stream(cursor, job->cfg.PageSize, job->cfg.Start, job->cfg.End));
    child->page = page;
    child->displayPath = streamPageDisplayPath(child->path, child->page);
    scheduleSuccessor(parent, child);
}

void dataPipelineImpl::scheduleTask(const std::shared_ptr<pipelineTask>& task) {
    taskWG.Add(1);
    trackDownloadTask(task);
    if (!enqueueTask(task)) completeUnprocessedTask(task);
}

void dataPipelineImpl::scheduleSuccessor(const std::shared_ptr<pipelineTask>& parent,
                                     const std::shared_ptr<pipelineTask>& child) {
    platform::MutexLock lock(&parent->mu);
    if (parent->canceled) return;
    taskWG.Add(1);
    trackDownloadTask(child);
    parent->child = child;
    if (!enqueueTask(child)) completeUnprocessedTask(child);
}

bool dataPipelineImpl::enqueueTask(const std::shared_ptr<pipelineTask>& task) { return scheduledTasks.Send(task); }

void dataPipelineImpl::trackDownloadTask(const std::shared_ptr<pipelineTask>& task) {
    {
        platform::MutexLock lock(&task->mu);
        task->downloadTracked = true;
    }
    downloadTaskWG.Add(1);
    task->job->pendingTasks.fetch_add(1);
}

void dataPipelineImpl::completeDownloadTask(const std::shared_ptr<pipelineTask>& task) {
    bool tracked;
    {
        platform::MutexLock lock(&task->mu);
        tracked = task->downloadTracked;
    }
    if (!tracked) return;
    task->downloadDone.Do([this] { downloadTaskWG.Done(); });
}

void dataPipelineImpl::completeTask(const std::shared_ptr<pipelineTask>& task) {
    task->done.Do([&] {
        bool tracked;
        {
            platform::MutexLock lock(&task->mu);
            tracked = task->downloadTracked;
        }
        if (tracked) task->job->pendingTasks.fetch_sub(1);
        taskWG.Done();
    });
}

void dataPipelineImpl::completeUnprocessedTask(const std::shared_ptr<pipelineTask>& task) {
    completeDownloadTask(task);
    completeTask(task);
}

// ---- the scheduler ----

void dataPipelineImpl::taskScheduler() {
    std::deque<std::shared_ptr<pipelineTask>> list;
    bool inClosed = false;
    for (;;) {
        if (inClosed && list.empty()) break;
        if (inClosed) {
            if (!tasks.Send(list.front())) break;
            list.pop_front();
            continue;
        }
        if (list.empty()) {
            auto got = scheduledTasks.Receive();
            if (got) {
                list.push_back(std::move(*got));
            } else {
                inClosed = true;
            }
            continue;
        }
        std::shared_ptr<pipelineTask> head = list.front();
        std::optional<std::shared_ptr<pipelineTask>> got;
        switch (platform::SendOrReceive(tasks, head, scheduledTasks, got)) {
            case platform::Selected::Sent:
                list.pop_front();
                break;
            case platform::Selected::Received:
                list.push_back(std::move(*got));
                break;
            case platform::Selected::ReceiveClosed:
                inClosed = true;
                break;
            case platform::Selected::SendClosed:
            case platform::Selected::Cancelled:
                // The download queue is closed only here, below.
                inClosed = true;
                list.clear();
                break;
        }
    }
    tasks.Close();
    scheduleWG.Done();
}

}  // namespace kestrum
