// Concurrency vocabulary: signals, cancellable contexts, channels, wait
// groups and once-guards.
//
// Every type here is safe for concurrent use unless its comment says
// otherwise. Signal and Context are handles: copies share one state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// A one-shot event: open until Close, closed for ever after. Waiters wake
// when it closes; callbacks registered with OnClose run once at that moment.
class Signal {
public:
    Signal();

    // Closes the signal; later calls do nothing. Returns true for the call
    // that closed it.
    bool Close() const;
    bool Closed() const;

    void Wait() const;
    // Waits until the signal closes or the deadline passes; true when closed.
    bool WaitUntil(Clock::time_point deadline) const;
    template <class Rep, class Period>
    bool WaitFor(std::chrono::duration<Rep, Period> d) const {
        return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    }

    // Runs fn once when the signal closes, on the closing thread (at once, on
    // this thread, when it is already closed). fn must not block for long.
    // The id removes the callback again; Remove waits for a callback that is
    // running on another thread, so that after it returns fn never runs.
    uint64_t OnClose(std::function<void()> fn) const;
    void RemoveOnClose(uint64_t id) const;

    friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Waits until one of the signals closes, or the deadline passes. Returns the
// index of the first closed signal (in list order), or -1 at the deadline.
int WaitAny(const std::vector<Signal>& signals,
            std::optional<Clock::time_point> deadline = std::nullopt);

// The errors of a finished context.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A cancellable scope for work: a done signal, the reason it closed, and an
// optional deadline. Cancelling a context cancels every context derived from
// it; a derived context never cancels its parent. Cancel a derived context
// once its work is over: until then its parent keeps a link to it.
class Context {
public:
    // A context that is never cancelled and has no deadline.
    static Context Background();

    // The signal that closes when the context is cancelled or its deadline
    // passes.
    Signal Done() const;
    // No error while the context is live; ErrCanceled or ErrDeadlineExceeded
    // (or the cause given to Cancel) after.
    Error Err() const;
    std::optional<Clock::time_point> Deadline() const;

    // Cancels the context and its children with the given cause (ErrCanceled
    // when none). Only the first cancel counts.
    void Cancel(Error cause = Error()) const;

    // A child that ends with this context or by its own Cancel.
    Context WithCancel() const;
    // A child that also ends at the deadline (the earlier of its own and the
    // parent's).
    Context WithDeadline(Clock::time_point deadline) const;
    template <class Rep, class Period>
    Context WithTimeout(std::chrono::duration<Rep, Period> d) const {
        return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    }

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// Counts outstanding work; Wait returns when the count is zero.
class WaitGroup {
public:
    void Add(int n = 1);
    void Done() { Add(-1); }
    void Wait();

private:
    Mutex mu_;
    CondVar cv_;
    int64_t count_ GUARDED_BY(mu_) = 0;
};

// Runs a function at most once. Concurrent callers wait until the one
// running call has finished. Not copyable; share it by pointer.
class Once {
public:
    Once() = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    // Runs fn when no call has run yet; returns true for the call that ran.
    bool Do(const std::function<void()>& fn);
    bool Done() const;

private:
    mutable Mutex mu_;
    bool done_ GUARDED_BY(mu_) = false;
};

namespace detail {
// Wakes a waiter that watches several channels when any of them changes.
struct Notifier {
    Mutex mu;
    CondVar cv;
    uint64_t gen GUARDED_BY(mu) = 0;
    void Notify() {
        MutexLock lk(&mu);
        ++gen;
        cv.NotifyAll();
    }
    uint64_t Gen() {
        MutexLock lk(&mu);
        return gen;
    }
    void WaitChange(uint64_t seen) {
        MutexLock lk(&mu);
        while (gen == seen) cv.Wait(mu);
    }
};
}  // namespace detail

template <class T>
class Chan;

enum class Selected { Sent, Received, SendClosed, RecvClosed, Cancelled };

// The two-way wait: sends value on out or receives from in, whichever can
// happen first (a ready receive wins). On Received, got holds the value and
// value is untouched; on Sent, value has been moved out. SendClosed and
// RecvClosed report a closed channel (in only once it is drained),
// Cancelled a closed cancel signal. A hand-off partner must use the
// blocking Send or Recv: two two-way waits never meet on a hand-off.
template <class T, class U>
Selected SendOrRecv(Chan<T>& out, T& value, Chan<U>& in, std::optional<U>& got, const Signal* cancel = nullptr);

// A typed channel. Capacity 0 is a hand-off: Send returns only once a
// receiver has taken the value. Capacity n > 0 buffers up to n values.
// After Close, Send fails, and receivers drain what is buffered and then
// see the end (an empty optional).
template <class T>
class Chan {
public:
    explicit Chan(size_t capacity = 0) : cap_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    // Sends v; false when the channel is closed (before or while waiting).
    bool Send(T v) { return sendImpl(std::move(v), nullptr); }
    // Like Send, but gives up when cancel closes first; false then.
    bool Send(T v, const Signal& cancel) { return sendImpl(std::move(v), &cancel); }
    // Sends only when that needs no waiting (a free buffer slot, or for a
    // hand-off a receiver already waiting).
    bool TrySend(T& v) {
        MutexLock lk(&mu_);
        if (closed_) return false;
        if (cap_ > 0 ? buf_.size() >= cap_ : waitingReceivers_ <= buf_.size()) return false;
        push(std::move(v));
        return true;
    }

    // Receives a value; empty once the channel is closed and drained.
    std::optional<T> Recv() { return recvImpl(nullptr); }
    // Like Recv, but gives up when cancel closes first (empty then; check
    // cancel to tell the two apart).
    std::optional<T> Recv(const Signal& cancel) { return recvImpl(&cancel); }
    // A value when one is ready now.
    std::optional<T> TryRecv() {
        MutexLock lk(&mu_);
        if (buf_.empty()) return std::nullopt;
        return pop();
    }

    void Close() {
        MutexLock lk(&mu_);
        closed_ = true;
        changed();
    }
    bool Closed() const {
        MutexLock lk(&mu_);
        return closed_;
    }
    // Values waiting in the buffer.
    size_t Len() const {
        MutexLock lk(&mu_);
        return cap_ > 0 ? buf_.size() : 0;
    }
    size_t Cap() const { return cap_; }

private:
    struct Item {
        uint64_t seq;
        T value;
    };

    template <class A, class B>
    friend Selected SendOrRecv(Chan<A>&, A&, Chan<B>&, std::optional<B>&, const Signal*);

    void push(T v) REQUIRES(mu_) {
        buf_.push_back(Item{nextSeq_++, std::move(v)});
        changed();
    }
    T pop() REQUIRES(mu_) {
        Item it = std::move(buf_.front());
        buf_.pop_front();
        taken_ = it.seq + 1;
        changed();
        return std::move(it.value);
    }
    // Wakes this channel's waiters and its watchers.
    void changed() REQUIRES(mu_) {
        cv_.NotifyAll();
        for (auto& w : watchers_) w->Notify();
    }
    void watch(const std::shared_ptr<detail::Notifier>& n) {
        MutexLock lk(&mu_);
        watchers_.push_back(n);
    }
    void unwatch(const std::shared_ptr<detail::Notifier>& n) {
        MutexLock lk(&mu_);
        std::erase(watchers_, n);
    }
    bool drainedAndClosed() {
        MutexLock lk(&mu_);
        return closed_ && buf_.empty();
    }

    // Wakes this channel's waiters when cancel closes.
    uint64_t watch(const Signal* cancel) {
        if (!cancel) return 0;
        return cancel->OnClose([this] {
            MutexLock lk(&mu_);
            cv_.NotifyAll();
        });
    }

    bool sendImpl(T v, const Signal* cancel) {
        uint64_t id = watch(cancel);
        bool ok = false;
        {
            MutexLock lk(&mu_);
            auto cancelled = [&] { return cancel && cancel->Closed(); };
            if (cap_ > 0) {
                cv_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || buf_.size() < cap_ || cancelled(); });
                if (!closed_ && buf_.size() < cap_) {
                    push(std::move(v));
                    ok = true;
                }
            } else if (!closed_ && !cancelled()) {
                uint64_t seq = nextSeq_;
                push(std::move(v));
                cv_.Wait(mu_, [&]() REQUIRES(mu_) { return taken_ > seq || closed_ || cancelled(); });
                if (taken_ > seq) {
                    ok = true;
                } else {
                    // Not taken: withdraw it, so that no one receives a value
                    // whose sender was told it failed.
                    for (auto it = buf_.begin(); it != buf_.end(); ++it) {
                        if (it->seq == seq) {
                            buf_.erase(it);
                            break;
                        }
                    }
                }
            }
        }
        if (cancel) cancel->RemoveOnClose(id);
        return ok;
    }

    std::optional<T> recvImpl(const Signal* cancel) {
        uint64_t id = watch(cancel);
        std::optional<T> out;
        {
            MutexLock lk(&mu_);
            ++waitingReceivers_;
            changed();
            cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !buf_.empty() || closed_ || (cancel && cancel->Closed()); });
            --waitingReceivers_;
            if (!buf_.empty()) out = pop();
        }
        if (cancel) cancel->RemoveOnClose(id);
        return out;
    }

    const size_t cap_;
    mutable Mutex mu_;
    CondVar cv_;
    std::deque<Item> buf_ GUARDED_BY(mu_);
    uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
    uint64_t taken_ GUARDED_BY(mu_) = 0;  // every seq below it has been received
    size_t waitingReceivers_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    std::vector<std::shared_ptr<detail::Notifier>> watchers_ GUARDED_BY(mu_);
};

template <class T, class U>
Selected SendOrRecv(Chan<T>& out, T& value, Chan<U>& in, std::optional<U>& got, const Signal* cancel) {
    auto n = std::make_shared<detail::Notifier>();
    out.watch(n);
    in.watch(n);
    uint64_t id = cancel ? cancel->OnClose([n] { n->Notify(); }) : 0;
    Selected result;
    for (;;) {
        uint64_t seen = n->Gen();
        if (auto v = in.TryRecv()) {
            got = std::move(v);
            result = Selected::Received;
            break;
        }
        if (in.drainedAndClosed()) {
            result = Selected::RecvClosed;
            break;
        }
        if (out.TrySend(value)) {
            result = Selected::Sent;
            break;
        }
        if (out.Closed()) {
            result = Selected::SendClosed;
            break;
        }
        if (cancel && cancel->Closed()) {
            result = Selected::Cancelled;
            break;
        }
        n->WaitChange(seen);
    }
    if (cancel) cancel->RemoveOnClose(id);
    out.unwatch(n);
    in.unwatch(n);
    return result;
}

}  // namespace platform
