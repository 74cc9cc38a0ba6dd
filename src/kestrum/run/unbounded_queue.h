// A first-in-first-out queue without bound, with close and cancel: the
// pipeline's queue of responses and each response's queue of spool items.
//
// send wakes one waiting reader; close, cancel and cancelAndDrain wake them
// all. After close or cancel every send is refused; after close the waiting
// items are still delivered, and so they are after cancel, unless
// cancelAndDrain took them out. The storage is dropped whenever the queue
// becomes empty, and compacted once a consumed prefix of at least 1024 slots
// is at least half of it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace kestrum {

template <class T>
class unboundedQueue {
public:
    unboundedQueue() = default;
    unboundedQueue(const unboundedQueue&) = delete;
    unboundedQueue& operator=(const unboundedQueue&) = delete;

    // Appends the item; false (the item dropped) once closed or canceled.
    bool send(T item) {
        {
            platform::MutexLock lock(&mu);
            if (closed || canceled) return false;
            items.push_back(std::move(item));
        }
        cond.NotifyOne();
        return true;
    }

    // The next item, waiting while none is queued; none once the queue is
    // empty and closed or canceled.
    std::optional<T> next() {
        platform::MutexLock lock(&mu);
        while (head >= items.size()) {
            if (closed || canceled) return std::nullopt;
            cond.Wait(mu);
        }
        std::optional<T> out(std::move(items[head]));
        items[head] = T{};
        ++head;
        if (head >= items.size()) {
            std::vector<T>().swap(items);
            head = 0;
        } else if (head >= kCompactHead && items.size() <= 2 * head) {
            std::vector<T> rest;
            rest.reserve(items.size() - head);
            for (size_t i = head; i < items.size(); ++i) rest.push_back(std::move(items[i]));
            items.swap(rest);
            head = 0;
        }
        return out;
    }

    // No more items are accepted; the queued ones are still delivered.
    void close() {
        {
            platform::MutexLock lock(&mu);
            closed = true;
        }
        cond.NotifyAll();
    }

    // No more items are accepted; the queued ones are still delivered.
    void cancel() {
        {
            platform::MutexLock lock(&mu);
            canceled = true;
        }
        cond.NotifyAll();
    }

    // Cancels the queue and takes out the waiting items, in order.
    std::vector<T> cancelAndDrain() {
        std::vector<T> out;
        {
            platform::MutexLock lock(&mu);
            canceled = true;
            out.reserve(items.size() - head);
            for (size_t i = head; i < items.size(); ++i) out.push_back(std::move(items[i]));
            std::vector<T>().swap(items);
            head = 0;
        }
        cond.NotifyAll();
        return out;
    }

    // Items waiting to be delivered.
    size_t size() const {
        platform::MutexLock lock(&mu);
        return items.size() - head;
    }
    // Slots held by the storage, consumed ones included (for tests).
    size_t storageSlots() const {
        platform::MutexLock lock(&mu);
        return items.size();
    }

    static constexpr size_t kCompactHead = 1024;

private:
    mutable platform::Mutex mu;
    platform::CondVar cond;
    std::vector<T> items GUARDED_BY(mu);
    size_t head GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    bool canceled GUARDED_BY(mu) = false;
};

template <class T>
std::unique_ptr<unboundedQueue<T>> newUnboundedQueue() {
    return std::make_unique<unboundedQueue<T>>();
}

}  // namespace kestrum
