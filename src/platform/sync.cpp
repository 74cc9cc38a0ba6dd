/*
 * Implements one-shot signals, cancellable contexts, wait groups and once-guards on standard
 * mutexes and condition variables. A Signal's shared State holds its closed flag and a queue of
 * close callbacks, which Close runs one at a time on the closing thread; WaitAny and Context are
 * built on those callbacks. A context's cancel records the first error and then closes its done
 * signal, whose callbacks cancel the contexts derived from it in turn. Deadlines go to one
 * process-wide timer thread that holds only weak references to contexts, so an entry whose context
 * is gone is dropped without firing.
 */
#include "platform/sync.h"

#include <algorithm>
#include <thread>

namespace platform {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

// ---- Signal ----------------------------------------------------------------

struct Signal::State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    // Ids start at 1 so that 0 can mean no callback: OnClose returns 0 when it ran fn at once, and
    // RemoveOnClose ignores 0.
    uint64_t nextId = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    // The callback the closing thread runs right now (0 for none), and that
    // thread, so that a callback may remove itself without waiting.
    uint64_t running = 0;
    std::thread::id closer;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

bool Signal::Close() const {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    std::unique_lock lk(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    s_->closer = std::this_thread::get_id();
    s_->cv.notify_all();
    // Callbacks run outside the lock, one by one; a callback removed while
    // waiting its turn does not run.
    while (!s_->callbacks.empty()) {
        // Taking the front entry out before unlocking lets a concurrent RemoveOnClose drop any
        // callback still queued, so that callback never runs.
        auto cb = std::move(s_->callbacks.front());
        s_->callbacks.erase(s_->callbacks.begin());
        // Marks the running callback so that RemoveOnClose on another thread blocks until it
        // returns; the reset and notify after each callback release such waiters.
        s_->running = cb.first;
        lk.unlock();
        cb.second();
        lk.lock();
        s_->running = 0;
        s_->cv.notify_all();
    }
    return true;
}

bool Signal::Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
}

void Signal::Wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed; });
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_until(lk, deadline, [&] { return s_->closed; });
}

uint64_t Signal::OnClose(std::function<void()> fn) const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->closed) {
            uint64_t id = s_->nextId++;
            s_->callbacks.emplace_back(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Signal::RemoveOnClose(uint64_t id) const {
    if (id == 0) return;
    std::unique_lock lk(s_->mu);
    auto& cbs = s_->callbacks;
    cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](auto& c) { return c.first == id; }),
              cbs.end());
    // The closing thread does not wait, since a callback removing itself would otherwise wait for
    // its own return for ever.
    if (s_->closer != std::this_thread::get_id()) {
        s_->cv.wait(lk, [&] { return s_->running != id; });
    }
}

// One callback per signal sets a shared woken flag; a signal that is already closed runs it at
// once, so the wait ends immediately. After waking or the deadline, every callback is removed and
// the signals are scanned in list order: with signals 0 and 2 closed, the result is 0.
int WaitAny(const std::vector<Signal>& signals, std::optional<Clock::time_point> deadline) {
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    auto w = std::make_shared<Waiter>();
    auto first = [&]() -> int {
        for (size_t i = 0; i < signals.size(); ++i) {
            if (signals[i].Closed()) return static_cast<int>(i);
        }
        return -1;
    };
    std::vector<uint64_t> ids;
    ids.reserve(signals.size());
    for (const Signal& s : signals) {
        ids.push_back(s.OnClose([w] {
            std::lock_guard lk(w->mu);
            w->woken = true;
            w->cv.notify_all();
        }));
    }
    {
        std::unique_lock lk(w->mu);
        if (deadline) {
            w->cv.wait_until(lk, *deadline, [&] { return w->woken; });
        } else {
            w->cv.wait(lk, [&] { return w->woken; });
        }
    }
    for (size_t i = 0; i < signals.size(); ++i) signals[i].RemoveOnClose(ids[i]);
    return first();
}

// ---- Context ---------------------------------------------------------------

struct Context::State {
    Signal done;
    std::mutex mu;
    Error err;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
    uint64_t parentWatch = 0;
    bool background = false;

    // Only the first cause is kept, and a null cause becomes ErrCanceled; the signal closes
    // outside mu so that child-link callbacks can lock mu to read err.
    void cancel(Error cause) {
        {
            std::lock_guard lk(mu);
            if (err) return;
            err = cause ? cause : ErrCanceled;
        }
        done.Close();
    }
};

namespace {

// One thread serves every context deadline: it sleeps until the earliest one
// and cancels the contexts whose time has come.
class DeadlineTimer {
public:
    static DeadlineTimer& Get() {
        // The detached timer thread uses this object for the rest of the process, so it is never
        // destroyed.
        static DeadlineTimer* t = std::make_unique<DeadlineTimer>().release();  // lives for the process
        return *t;
    }

    void Add(Clock::time_point at, std::weak_ptr<void> owner, std::function<void()> fire) {
        std::lock_guard lk(mu_);
        entries_.push_back(Entry{at, std::move(owner), std::move(fire)});
        // With later as the comparison, the heap's front is the earliest deadline.
        std::push_heap(entries_.begin(), entries_.end(), later);
        cv_.notify_all();
        if (!started_) {
            started_ = true;
            // The thread starts with the first deadline added.
            std::thread([this] { loop(); }).detach();
        }
    }

private:
    struct Entry {
        Clock::time_point at;
        std::weak_ptr<void> owner;
        std::function<void()> fire;
    };
    static bool later(const Entry& a, const Entry& b) { return a.at > b.at; }

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto at = entries_.front().at;
            if (Clock::now() < at) {
                // Wakes at the earliest deadline or when Add notifies about a new entry; the loop
                // reads the front again either way.
                cv_.wait_until(lk, at);
                continue;
            }
            std::pop_heap(entries_.begin(), entries_.end(), later);
            Entry e = std::move(entries_.back());
            entries_.pop_back();
            // An expired owner means the context is gone: the entry is dropped unfired. Holding
            // alive keeps the state alive while fire runs.
            if (auto alive = e.owner.lock()) {
                lk.unlock();
                e.fire();
                lk.lock();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    bool started_ = false;
};

}  // namespace

Context Context::Background() {
    // Marked background, this state is ignored by Cancel and never linked by WithCancel, so its
    // children end only by their own cancel or deadline.
    static std::shared_ptr<State> bg = [] {
        auto s = std::make_shared<State>();
        s->background = true;
        return s;
    }();
    return Context(bg);
}

Signal Context::Done() const { return s_->done; }

Error Context::Err() const {
    std::lock_guard lk(s_->mu);
    return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
}

void Context::Cancel(Error cause) const {
    if (s_->background) return;
    s_->cancel(std::move(cause));
}

Context Context::WithCancel() const {
    auto child = std::make_shared<State>();
    child->deadline = Deadline();
    if (!s_->background) {
        std::weak_ptr<State> weak = child;
        std::shared_ptr<State> parent = s_;
        std::weak_ptr<State> weakParent = parent;
        // The parent's cancel reaches the child; the child's end removes the
        // link so that long-lived parents do not collect dead children.
        uint64_t id = parent->done.OnClose([weak, weakParent] {
            // The parent's error passes down, so a parent ended by its deadline ends its children
            // with ErrDeadlineExceeded.
            Error cause = ErrCanceled;
            if (auto p = weakParent.lock()) {
                std::lock_guard lk(p->mu);
                if (p->err) cause = p->err;
            }
            if (auto c = weak.lock()) c->cancel(cause);
        });
        child->parent = parent;
        child->parentWatch = id;
        // An id of 0 means the parent was already closed and its callback has already cancelled
        // the child: there is no link to remove.
        if (id != 0) {
            child->done.OnClose([weak_parent = std::weak_ptr<State>(parent), id] {
                if (auto p = weak_parent.lock()) p->done.RemoveOnClose(id);
            });
        }
    }
    return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
    auto parentDeadline = Deadline();
    // A parent deadline no later than the requested one already ends the child through the cancel
    // link, and the child reports the parent's deadline.
    if (parentDeadline && *parentDeadline <= deadline) return WithCancel();
    Context c = WithCancel();
    {
        std::lock_guard lk(c.s_->mu);
        c.s_->deadline = deadline;
    }
    // A deadline already passed cancels the child at once, with no timer entry.
    if (Clock::now() >= deadline) {
        c.s_->cancel(ErrDeadlineExceeded);
        return c;
    }
    std::weak_ptr<State> weak = c.s_;
    DeadlineTimer::Get().Add(deadline, std::weak_ptr<void>(c.s_), [weak] {
        if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
    });
    return c;
}

// ---- WaitGroup, Once -------------------------------------------------------

void WaitGroup::Add(int n) {
    std::lock_guard lk(mu_);
    count_ += n;
    // The count stops at zero, so extra Done calls do not leave it negative.
    if (count_ < 0) count_ = 0;
    if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
}

bool Once::Do(const std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    if (done_) return false;
    // done_ is set before fn runs, so a fn that throws still counts as the one call; fn runs under
    // the lock, which makes concurrent callers wait for it.
    done_ = true;
    fn();
    return true;
}

bool Once::Done() const {
    std::lock_guard lk(mu_);
    return done_;
}

}  // namespace platform
