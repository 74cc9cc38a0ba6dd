// Locks that the compiler checks: a mutex, a reader-writer mutex, their
// scoped holders and a condition variable, all carrying clang's capability
// attributes, so that clang's -Wthread-safety proves that every member
// marked GUARDED_BY is touched only with its lock held and that REQUIRES
// and EXCLUDES hold at each call. The attributes are empty on other
// compilers; the types behave the same everywhere.
//
// Waiting on a condition: write the loop out where the analysis can see it,
//     MutexLock lock(&mu_);
//     while (queue_.empty()) cv_.Wait(mu_);
// or pass a predicate that names the lock it reads under,
//     cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define KESTRUM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRUM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRUM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRUM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRUM_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KESTRUM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRUM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTRUM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTRUM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KESTRUM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRUM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CondVar;

// A plain exclusive lock. Not recursive: locking it twice on one thread
// deadlocks.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    friend class CondVar;
    std::mutex mu_;
};

// A lock that many readers may hold at once, or one writer alone.
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu->Lock(); }
    explicit MutexLock(SharedMutex* mu) ACQUIRE(mu) : shared_(mu) { mu->Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) release();
    }

    // Lets go of the lock for a while (to call out, or to sleep) and takes it
    // again; the destructor releases it only when held.
    void Unlock() RELEASE() {
        release();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        if (mu_) mu_->Lock();
        else shared_->Lock();
        held_ = true;
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    // The holder stands for the mutex to the analysis, which therefore does
    // not see the mutex itself held in here.
    void release() NO_THREAD_SAFETY_ANALYSIS {
        if (mu_) mu_->Unlock();
        else shared_->Unlock();
    }

    Mutex* mu_ = nullptr;
    SharedMutex* shared_ = nullptr;
    bool held_ = true;
};

// Holds a SharedMutex as one of its readers for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
public:
    explicit ReaderMutexLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu->LockShared(); }
    ~ReaderMutexLock() RELEASE_GENERIC() { mu_->UnlockShared(); }
    ReaderMutexLock(const ReaderMutexLock&) = delete;
    ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

private:
    SharedMutex* mu_;
};

// A condition variable over a Mutex. Every wait names the mutex, which the
// caller holds; the wait releases it while blocked and holds it again when
// it returns. As with any condition variable, a wait may return without a
// notification, so the caller checks its condition in a loop. Everyone who
// waits on one CondVar at the same time uses the same Mutex.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }

    // Waits for a notification or the deadline; false when the deadline had
    // passed.
    template <class Clock, class Duration>
    bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    template <class Rep, class Period>
    bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
        return WaitUntil(mu, std::chrono::steady_clock::now() + d);
    }

    // The predicate forms wait until ready() gives true (WaitUntil: or the
    // deadline passes, giving ready()'s last answer). ready() runs with the
    // lock held: mark it REQUIRES(mu) so that its reads are checked. The
    // analysis cannot tie the predicate's lock to the mu parameter inside
    // this template, so the bodies are left unchecked; callers still are.
    template <class Pred>
    void Wait(Mutex& mu, Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
        while (!ready()) Wait(mu);
    }
    template <class Clock, class Duration, class Pred>
    bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred ready) REQUIRES(mu)
        NO_THREAD_SAFETY_ANALYSIS {
        while (!ready()) {
            if (!WaitUntil(mu, deadline)) return ready();
        }
        return true;
    }
    template <class Rep, class Period, class Pred>
    bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred ready) REQUIRES(mu)
        NO_THREAD_SAFETY_ANALYSIS {
        return WaitUntil(mu, std::chrono::steady_clock::now() + d, std::move(ready));
    }

    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace platform
