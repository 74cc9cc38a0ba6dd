// Concurrency vocabulary: signals, cancellable contexts, wait groups and
// once-guards. The queues, the channel among them, are in platform/queues.h.
//
// Every type here is safe for concurrent use unless its comment says
// otherwise. Signal and Context are handles: copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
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

}  // namespace platform
