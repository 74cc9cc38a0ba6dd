#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds the mutex free at this moment.
bool freeForOthers(Mutex& mu) {
    bool got = false;
    std::thread([&] {
        if (mu.TryLock()) {
            got = true;
            mu.Unlock();
        }
    }).join();
    return got;
}

// A wait gives the mutex up while it blocks and holds it again when it
// returns, whichever way it returns.
TEST(CondVar, WaitsReleaseTheMutexAndReturnHoldingIt) {
    struct waitCase {
        const char* name;
        // Waits on cv under mu until ready (set by the notifier) or a short
        // deadline; gives what the wait returned (true for Wait).
        bool (*wait)(CondVar& cv, Mutex& mu, const bool& ready);
        bool notify;
        bool want;
    };
    const waitCase cases[] = {
        {"Wait in a loop",
         [](CondVar& cv, Mutex& mu, const bool& ready) REQUIRES(mu) {
             while (!ready) cv.Wait(mu);
             return true;
         },
         true, true},
        {"Wait with a predicate",
         [](CondVar& cv, Mutex& mu, const bool& ready) REQUIRES(mu) {
             cv.Wait(mu, [&] { return ready; });
             return true;
         },
         true, true},
        {"WaitFor with a predicate, notified",
         [](CondVar& cv, Mutex& mu, const bool& ready) REQUIRES(mu) {
             return cv.WaitFor(mu, 60s, [&] { return ready; });
         },
         true, true},
        {"WaitFor with a predicate, at the deadline",
         [](CondVar& cv, Mutex& mu, const bool& ready) REQUIRES(mu) {
             return cv.WaitFor(mu, 20ms, [&] { return ready; });
         },
         false, false},
        {"WaitUntil a deadline that has passed",
         [](CondVar& cv, Mutex& mu, const bool&) REQUIRES(mu) {
             return cv.WaitUntil(mu, std::chrono::steady_clock::now() - 1s);
         },
         false, false},
    };
    for (const waitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mutex mu;
        CondVar cv;
        bool ready = false;
        std::atomic<bool> waiting{false};
        std::thread notifier;
        if (c.notify) {
            notifier = std::thread([&] {
                while (!waiting) std::this_thread::yield();
                // Taking the mutex proves that the waiter gave it up.
                MutexLock lock(&mu);
                ready = true;
                cv.NotifyAll();
            });
        }
        {
            MutexLock lock(&mu);
            waiting = true;
            EXPECT_EQ(c.wait(cv, mu, ready), c.want);
            EXPECT_FALSE(freeForOthers(mu));
        }
        EXPECT_TRUE(freeForOthers(mu));
        if (notifier.joinable()) notifier.join();
    }
}

// A holder that let go of its mutex does not release it again at the end of
// its scope, and one that took it back does.
TEST(MutexLock, UnlockAndLockAgainWithinTheScope) {
    struct {
        Mutex mu;
        int value GUARDED_BY(mu) = 0;
    } s;
    {
        MutexLock lock(&s.mu);
        lock.Unlock();
        EXPECT_TRUE(freeForOthers(s.mu));
        std::thread([&] {
            MutexLock other(&s.mu);
            s.value = 1;
        }).join();
        lock.Lock();
        EXPECT_EQ(s.value, 1);
        EXPECT_FALSE(freeForOthers(s.mu));
    }
    EXPECT_TRUE(freeForOthers(s.mu));
    {
        MutexLock lock(&s.mu);
        lock.Unlock();
    }
    // Released once only: the mutex is free and works as before.
    EXPECT_TRUE(freeForOthers(s.mu));
    MutexLock lock(&s.mu);
    EXPECT_FALSE(freeForOthers(s.mu));
}

// Readers share a SharedMutex; a writer has it alone.
TEST(SharedMutex, ReadersShareAndAWriterWaitsForThem) {
    struct {
        SharedMutex mu;
        int value GUARDED_BY(mu) = 0;
    } s;
    std::atomic<bool> writerDone{false};
    std::thread writer;
    {
        ReaderMutexLock first(&s.mu);
        // A second reader gets in while the first holds it.
        std::thread([&] {
            ReaderMutexLock second(&s.mu);
            EXPECT_EQ(s.value, 0);
        }).join();
        writer = std::thread([&] {
            MutexLock lock(&s.mu);
            s.value = 1;
            writerDone = true;
        });
        // The writer cannot get in while this reader stays: however long it
        // is given, the value stays as it was.
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        EXPECT_FALSE(writerDone);
        EXPECT_EQ(s.value, 0);
    }
    writer.join();
    ReaderMutexLock lock(&s.mu);
    EXPECT_EQ(s.value, 1);
}

}  // namespace
}  // namespace platform
