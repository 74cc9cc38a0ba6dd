// A bounded blocking first-in-first-out queue from one producing thread to
// one consuming thread, with close: what the record parser hands its records
// through.
//
// Send waits while the queue is full; Receive waits while it is empty and
// not closed, and reports no item once it is closed and empty. Items sent
// before Close are still received after it.
//
// SendRecycling and ReceiveInto swap items instead of moving them, so that
// an item's storage goes back to the producer once the consumer is done
// with it; the most recently returned items are reused first, while they
// are still in the caches.
//
// Thread-safety: Send and Close belong to one producing thread (Close may
// also come from elsewhere, to stop a waiting producer), Receive to one
// consuming thread (each side may change threads only with a
// happens-before hand-over between them); Len and Cap may be called from
// anywhere.
//
// The hand-over of an item is lock-free. A side that finds the queue empty
// (or full) spins briefly and then sleeps; the other side wakes it when it
// sees the sleeper's flag. The flag is read without a full fence (that fence
// would cost every item a round trip between the cores), so a wake-up can
// be missed in a race; sleepers therefore look again every millisecond,
// which bounds the delay of such a race. A producer that found the queue
// full is woken once an eighth of the capacity is free again, so that a slow
// consumer does not pay a wake-up per item; it takes any room it finds on
// its own millisecond look. Likewise a consumer that found the queue empty
// is woken once an eighth of the capacity is filled (or at Close), and takes
// any item it finds on its own look.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace twc {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity)
        : items_(capacity < 1 ? 1 : capacity),
          wakeRoom_(items_.size() >= 8 ? items_.size() / 8 : 1),
          wakeItems_(wakeRoom_) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room and appends v. Returns false (dropping v) when the
    // queue is closed.
    bool Send(T v) { return SendRecycling(v); }

    // Like Send, but swaps v into the queue: afterwards v holds an item that
    // the consumer handed back through ReceiveInto (or a moved-from or
    // default item), so its storage can be reused. On false v is unchanged.
    bool SendRecycling(T& v) {
        const size_t cap = items_.size();
        size_t t = tail_.load(std::memory_order_relaxed);
        if (closed_.load(std::memory_order_relaxed)) return false;
        if (t - headCache_ == cap) {
            headCache_ = head_.load(std::memory_order_acquire);
            if (t - headCache_ == cap && !waitForRoom(t)) return false;
        }
        using std::swap;
        swap(items_[t % cap].v, v);
        tail_.store(t + 1, std::memory_order_release);
        if (receiverSleeps_.load(std::memory_order_relaxed) &&
            t + 1 - head_.load(std::memory_order_acquire) >= wakeItems_) {
            wake(notEmpty_);
        }
        size_t bh = backHead_.load(std::memory_order_relaxed);
        if (bh == backTailCache_) backTailCache_ = backTail_.load(std::memory_order_acquire);
        if (bh != backTailCache_) {
            v = std::move(back_[bh % kBack].v);
            backHead_.store(bh + 1, std::memory_order_release);
        }
        return true;
    }

    // Waits for an item; none once the queue is closed and empty.
    std::optional<T> Receive() {
        std::optional<T> v(std::in_place);
        if (!ReceiveInto(*v)) return std::nullopt;
        return v;
    }

    // Waits for an item and swaps it into out: the previous content of out
    // goes back to the producer for reuse (see SendRecycling). False, with
    // out unchanged, once the queue is closed and empty.
    bool ReceiveInto(T& out) {
        const size_t cap = items_.size();
        size_t h = head_.load(std::memory_order_relaxed);
        if (h == tailCache_) {
            tailCache_ = tail_.load(std::memory_order_acquire);
            if (h == tailCache_ && !waitForItem(h)) return false;
        }
        using std::swap;
        T& slot = items_[h % cap].v;
        size_t bt = backTail_.load(std::memory_order_relaxed);
        if (bt - backHeadCache_ == kBack) backHeadCache_ = backHead_.load(std::memory_order_acquire);
        if (bt - backHeadCache_ < kBack) {
            back_[bt % kBack].v = std::move(out);
            backTail_.store(bt + 1, std::memory_order_release);
            out = std::move(slot);
        } else {
            using std::swap;
            swap(slot, out);
        }
        head_.store(h + 1, std::memory_order_release);
        if (senderSleeps_.load(std::memory_order_relaxed) &&
            tail_.load(std::memory_order_acquire) - (h + 1) <= cap - wakeRoom_) {
            wake(notFull_);
        }
        return true;
    }

    // Refuses further sends and wakes both sides. Closing twice is harmless.
    void Close() {
        closed_.store(true, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        {
            platform::MutexLock lock(&mu_);
        }
        notEmpty_.NotifyAll();
        notFull_.NotifyAll();
    }

    // Items waiting now.
    size_t Len() const {
        size_t h = head_.load(std::memory_order_acquire);
        size_t t = tail_.load(std::memory_order_acquire);
        return t >= h ? t - h : 0;
    }
    size_t Cap() const { return items_.size(); }

private:
    static constexpr int kSpins = 2000;
    static constexpr std::chrono::milliseconds kRecheck{1};

    void wake(platform::CondVar& cv) {
        // Taking the lock orders the wake after the sleeper's last check.
        { platform::MutexLock lock(&mu_); }
        cv.NotifyOne();
    }

    // Producer: waits until enough room is free (or the queue is closed).
    bool waitForRoom(size_t t) {
        const size_t cap = items_.size();
        // A full queue means a slower consumer: spin only a little before
        // sleeping until a slice of room is free.
        for (int i = 0; i < kSpins / 20; ++i) {
            if (closed_.load(std::memory_order_acquire)) return false;
            headCache_ = head_.load(std::memory_order_acquire);
            if (t - headCache_ < cap) return true;
            pause(i);
        }
        platform::MutexLock lock(&mu_);
        senderSleeps_.store(true, std::memory_order_seq_cst);
        // The consumer wakes us once a slice is free; a look of our own
        // after each wait takes any room, so that a consumer that stops
        // taking for a while still finds the queue refilled.
        for (bool waited = false;; waited = true) {
            if (closed_.load(std::memory_order_acquire)) break;
            headCache_ = head_.load(std::memory_order_seq_cst);
            size_t count = t - headCache_;
            if (count <= cap - wakeRoom_ || (waited && count < cap)) break;
            notFull_.WaitFor(mu_, kRecheck);
        }
        senderSleeps_.store(false, std::memory_order_relaxed);
        return !closed_.load(std::memory_order_acquire);
    }

    // Consumer: waits until an item is there; false when closed and empty.
    bool waitForItem(size_t h) {
        // An empty queue means a slower producer: spin only a little before
        // sleeping until a slice of items is there, so that the waiting
        // side neither burns a core nor pays a wake-up per item.
        for (int i = 0; i < kSpins / 20; ++i) {
            bool closed = closed_.load(std::memory_order_acquire);
            tailCache_ = tail_.load(std::memory_order_acquire);
            if (tailCache_ != h) return true;
            if (closed) return false;
            pause(i);
        }
        platform::MutexLock lock(&mu_);
        receiverSleeps_.store(true, std::memory_order_seq_cst);
        bool got = false;
        // The producer wakes us once a slice is there (or at Close); a look
        // of our own after each wait takes any item, so that a producer that
        // stalls still hands over what it has.
        for (bool waited = false;; waited = true) {
            bool closed = closed_.load(std::memory_order_acquire);
            tailCache_ = tail_.load(std::memory_order_seq_cst);
            if (tailCache_ - h >= wakeItems_ || (tailCache_ != h && (waited || closed))) {
                got = true;
                break;
            }
            if (closed) break;
            notEmpty_.WaitFor(mu_, kRecheck);
        }
        receiverSleeps_.store(false, std::memory_order_relaxed);
        return got;
    }

    // Polls sparsely, so that the other side's writes do not keep losing
    // their cache line to this side's reads.
    static void pause(int i) {
        if (i < kSpins / 2) {
            for (int k = 0; k < 16; ++k) _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }

    // One item per cache-line pair, so that the two sides working on
    // neighbouring slots do not share a line.
    struct alignas(128) cell {
        T v;
    };
    std::vector<cell> items_;
    static constexpr size_t kBack = 16;
    cell back_[kBack];
    alignas(64) std::atomic<size_t> backHead_{0};
    size_t backTailCache_ = 0;
    alignas(64) std::atomic<size_t> backTail_{0};
    size_t backHeadCache_ = 0;
    const size_t wakeRoom_;
    const size_t wakeItems_;
    alignas(64) std::atomic<size_t> head_{0};  // next item to take; written by the consumer
    size_t tailCache_ = 0;                     // consumer's last view of tail_
    alignas(64) std::atomic<size_t> tail_{0};  // next free slot; written by the producer
    size_t headCache_ = 0;                     // producer's last view of head_
    alignas(64) std::atomic<bool> closed_{false};
    std::atomic<bool> senderSleeps_{false};
    std::atomic<bool> receiverSleeps_{false};
    // Guards no data (the indices are atomics): the sleepers wait under it,
    // and a waker takes it so that its wake cannot fall between a sleeper's
    // last look and its wait.
    platform::Mutex mu_;
    platform::CondVar notEmpty_;
    platform::CondVar notFull_;
};

}  // namespace twc
