// The queues that carry values between threads, side by side so that their
// differences show. All three are first in, first out. Chan and
// BoundedQueue name their operations alike: Send, Receive, Close, Len;
// unboundedQueue, the pipeline's own queue, keeps the lower-case names the
// pipeline code calls it by: send, next, close, cancel, cancelAndDrain,
// size. Receiving (Receive, next) waits for the next value and gives an
// empty optional at the end: once the queue is closed (an unboundedQueue
// also when cancelled) and holds nothing more.
//
// Which one to use:
// - Chan: the general channel. Any number of senders and receivers, a
//   buffer of fixed capacity or a hand-off (capacity 0, where Send waits for
//   the receiver), sends and receives that a Signal cancels, and the two-way
//   wait SendOrReceive. The pipeline's task and result queues.
// - unboundedQueue: when a sender must never wait. send only appends; cancel
//   refuses further items while the queued ones are still delivered, and
//   cancelAndDrain takes them back out. The pipeline's responses and each
//   response's spool segments.
// - BoundedQueue: one producing thread and one consuming thread on a hot
//   road. An item is handed over without a lock, and SendRecycling with
//   ReceiveInto gives each item's storage back to the producer. No cancel:
//   Close stops both sides. The record parser's records.
//
// Each type below says who may call what from which thread.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/sync.h"

namespace platform {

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

enum class Selected { Sent, Received, SendClosed, ReceiveClosed, Cancelled };

// The two-way wait: sends value on out or receives from in, whichever can
// happen first (a ready receive wins). On Received, got holds the value and
// value is untouched; on Sent, value has been moved out. SendClosed and
// ReceiveClosed report a closed channel (in only once it is drained),
// Cancelled a closed cancel signal. A hand-off partner must use the
// blocking Send or Receive: two two-way waits never meet on a hand-off.
template <class T, class U>
Selected SendOrReceive(Chan<T>& out, T& value, Chan<U>& in, std::optional<U>& got, const Signal* cancel = nullptr);

// A typed channel. Capacity 0 is a hand-off: Send returns only once a
// receiver has taken the value. Capacity n > 0 buffers up to n values.
// After Close, Send fails, and receivers drain what is buffered and then
// see the end (an empty optional).
//
// Thread-safety: every operation may be called from any thread.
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
    std::optional<T> Receive() { return receiveImpl(nullptr); }
    // Like Receive, but gives up when cancel closes first (empty then; check
    // cancel to tell the two apart).
    std::optional<T> Receive(const Signal& cancel) { return receiveImpl(&cancel); }
    // A value when one is ready now.
    std::optional<T> TryReceive() {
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
    friend Selected SendOrReceive(Chan<A>&, A&, Chan<B>&, std::optional<B>&, const Signal*);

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

    std::optional<T> receiveImpl(const Signal* cancel) {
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
Selected SendOrReceive(Chan<T>& out, T& value, Chan<U>& in, std::optional<U>& got, const Signal* cancel) {
    auto n = std::make_shared<detail::Notifier>();
    out.watch(n);
    in.watch(n);
    uint64_t id = cancel ? cancel->OnClose([n] { n->Notify(); }) : 0;
    Selected result;
    for (;;) {
        uint64_t seen = n->Gen();
        if (auto v = in.TryReceive()) {
            got = std::move(v);
            result = Selected::Received;
            break;
        }
        if (in.drainedAndClosed()) {
            result = Selected::ReceiveClosed;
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

// A first-in-first-out queue without bound, with close and cancel.
//
// send wakes one waiting reader; close, cancel and cancelAndDrain wake them
// all. After close or cancel every send is refused and the waiting items are
// still delivered, unless cancelAndDrain took them out. cancel does what
// close does; the two names let a caller say whether the queue ended because
// its producer finished or because the work was called off. The storage is
// dropped whenever the queue becomes empty, and compacted once a consumed
// prefix of at least 1024 slots is at least half of it.
//
// Thread-safety: every operation may be called from any thread.
template <class T>
class unboundedQueue {
public:
    unboundedQueue() = default;
    unboundedQueue(const unboundedQueue&) = delete;
    unboundedQueue& operator=(const unboundedQueue&) = delete;

    // Appends the item; false (the item dropped) once closed or cancelled.
    bool send(T item) {
        {
            MutexLock lock(&mu);
            if (closed) return false;
            items.push_back(std::move(item));
        }
        cond.NotifyOne();
        return true;
    }

    // The next item, waiting while none is queued; none once the queue is
    // empty and closed or cancelled.
    std::optional<T> next() {
        MutexLock lock(&mu);
        while (head >= items.size()) {
            if (closed) return std::nullopt;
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
            MutexLock lock(&mu);
            closed = true;
        }
        cond.NotifyAll();
    }

    // The same as close, for a queue whose work is called off.
    void cancel() { close(); }

    // Cancels the queue and takes out the waiting items, in order.
    std::vector<T> cancelAndDrain() {
        std::vector<T> out;
        {
            MutexLock lock(&mu);
            closed = true;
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
        MutexLock lock(&mu);
        return items.size() - head;
    }
    // Slots held by the storage, consumed ones included (for tests).
    size_t storageSlots() const {
        MutexLock lock(&mu);
        return items.size();
    }

    static constexpr size_t kCompactHead = 1024;

private:
    mutable Mutex mu;
    CondVar cond;
    std::vector<T> items GUARDED_BY(mu);
    size_t head GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;  // set by close, cancel and cancelAndDrain
};

// A bounded blocking first-in-first-out queue from one producing thread to
// one consuming thread, with close.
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
            MutexLock lock(&mu_);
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

    void wake(CondVar& cv) {
        // Taking the lock orders the wake after the sleeper's last check.
        { MutexLock lock(&mu_); }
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
        MutexLock lock(&mu_);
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
        MutexLock lock(&mu_);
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
    Mutex mu_;
    CondVar notEmpty_;
    CondVar notFull_;
};

}  // namespace platform
