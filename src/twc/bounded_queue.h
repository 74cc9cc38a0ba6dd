// A bounded blocking first-in-first-out queue between one or more producers
// and consumers, with close: what the record parser hands its records
// through.
//
// Send waits while the queue is full; Receive waits while it is empty and
// not closed, and reports no item once it is closed and empty. Items sent
// before Close are still received after it. All operations are safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace twc {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : items_(capacity < 1 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room and appends v. Returns false (dropping v) when the
    // queue is closed.
    bool Send(T v) {
        std::unique_lock<std::mutex> lock(mu_);
        while (count_ == items_.size() && !closed_) {
            ++sendWaiters_;
            notFull_.wait(lock);
            --sendWaiters_;
        }
        if (closed_) return false;
        items_[(head_ + count_) % items_.size()] = std::move(v);
        ++count_;
        bool wake = receiveWaiters_ > 0;
        lock.unlock();
        if (wake) notEmpty_.notify_one();
        return true;
    }

    // Waits for an item; none once the queue is closed and empty.
    std::optional<T> Receive() {
        std::unique_lock<std::mutex> lock(mu_);
        while (count_ == 0 && !closed_) {
            ++receiveWaiters_;
            notEmpty_.wait(lock);
            --receiveWaiters_;
        }
        if (count_ == 0) return std::nullopt;
        std::optional<T> v(std::move(items_[head_]));
        items_[head_] = T();
        head_ = (head_ + 1) % items_.size();
        --count_;
        bool wake = sendWaiters_ > 0;
        lock.unlock();
        if (wake) notFull_.notify_one();
        return v;
    }

    // Refuses further sends and wakes every waiter. Closing twice is harmless.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    size_t Len() const {
        std::lock_guard<std::mutex> lock(mu_);
        return count_;
    }
    size_t Cap() const { return items_.size(); }

private:
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::vector<T> items_;
    size_t head_ = 0;
    size_t count_ = 0;
    int sendWaiters_ = 0;
    int receiveWaiters_ = 0;
    bool closed_ = false;
};

}  // namespace twc
