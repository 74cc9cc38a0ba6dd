// Tasks: their numbering, pages, counting of outstanding work, cancel state,
// and the scheduler that feeds the download queue from a list without bound.
#include <algorithm>
#include <deque>
#include <map>

#include "kestrum/run/pipeline_internal.h"
#include "platform/query_escape.h"

namespace kestrum {

namespace {



// The path part of a relative reference is usable when it holds no control
// byte and every "%" starts a valid escape.
bool validPathPart(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '%') {
            if (i + 2 >= s.size() || platform::HexDigitValue(s[i + 1]) < 0 || platform::HexDigitValue(s[i + 2]) < 0) return false;
            i += 2;
        }
    }
    return true;
}

// The reference with the "cursor" key taken out of its query; the other
// pairs encoded again in key order. Empty optional when it does not parse.
std::optional<std::string> withoutCursor(std::string_view ref) {
    std::string_view fragment;
    if (auto hash = ref.find('#'); hash != std::string_view::npos) {
        fragment = ref.substr(hash);
        ref = ref.substr(0, hash);
    }
    std::string_view pathPart = ref, query;
    bool hasQuery = false;
    if (auto q = ref.find('?'); q != std::string_view::npos) {
        pathPart = ref.substr(0, q);
        query = ref.substr(q + 1);
        hasQuery = true;
    }
    if (!validPathPart(pathPart)) return std::nullopt;
    for (unsigned char c : query) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    for (unsigned char c : fragment) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    std::map<std::string, std::vector<std::string>> values;
    if (hasQuery) {
        size_t pos = 0;
        while (pos <= query.size()) {
            size_t amp = query.find('&', pos);
            std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
            pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
            if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
            std::string_view k = pair, v;
            if (auto eq = pair.find('='); eq != std::string_view::npos) {
                k = pair.substr(0, eq);
                v = pair.substr(eq + 1);
            }
            std::string key, value;
            if (!platform::QueryUnescape(k, key) || !platform::QueryUnescape(v, value)) continue;
            values[key].push_back(value);
        }
    }
    values.erase("cursor");
    std::string encoded;
    for (const auto& [k, vs] : values) {
        for (const auto& v : vs) {
            if (!encoded.empty()) encoded += '&';
            encoded += twc::queryEscape(k);
            encoded += '=';
            encoded += twc::queryEscape(v);
        }
    }
    std::string out(pathPart);
    if (!encoded.empty()) {
        out += '?';
        out += encoded;
    }
    out += fragment;
    return out;
}

}  // namespace

std::string streamPageDisplayPath(const twc::Path& path, int page) {
    auto ref = withoutCursor(path);
    if (!ref) return platform::Sprintf("stream (page %d)", page);
    return platform::Sprintf("%s (page %d)", *ref, page);
}

// ---- task state ----

pipelineTask::~pipelineTask() {
    std::shared_ptr<pipelineTask> next = std::move(child);
    while (next && next.use_count() == 1) next = std::move(next->child);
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
    auto child = newTask(job, twc::Stream(cursor, job->cfg.PageSize, job->cfg.Start, job->cfg.End));
    child->page = parent->page + 1;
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
