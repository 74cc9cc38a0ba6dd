/*
 * A background thread fills a ring of fixed-size chunks from the source, one read per chunk, while
 * Read copies bytes out of the oldest filled chunk. Under mu_, first_ and ready_ describe the
 * ring: the ready_ slots starting at first_ hold filled chunks. The thread waits on emptied_ when
 * every slot is filled, and Read waits on filled_ when none is. A chunk carrying an error ends the
 * thread, and Read returns that error on every later call. Close wakes both sides and joins the
 * thread.
 */
#include "platform/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace platform::io {

ReadAheadReader::ReadAheadReader(Reader& source, size_t chunkSize, size_t chunks)
    : source_(source), chunkSize_(std::max<size_t>(chunkSize, 1)), chunks_(std::max<size_t>(chunks, 1)) {
    for (chunk& c : chunks_) c.data = std::make_unique<char[]>(chunkSize_);
    thread_ = std::thread([this] { run(); });
}

ReadAheadReader::~ReadAheadReader() { Close(); }

void ReadAheadReader::Close() {
    // closeMu_ makes a second Close wait until the first has joined, so it then finds the thread
    // not joinable.
    MutexLock closing(&closeMu_);
    {
        MutexLock lock(&mu_);
        closing_ = true;
        stop_ = true;
    }
    filled_.NotifyAll();
    emptied_.NotifyAll();
    if (thread_.joinable()) thread_.join();
}

void ReadAheadReader::fill(chunk& c) {
    // One source read per chunk, always of the whole chunk: where the bytes
    // are cut then depends on the source alone, never on how fast the two
    // threads went, and the consumer never gets two source reads in one.
    IOResult r = source_.Read(c.data.get(), chunkSize_);
    c.size = r.n;
    c.err = r.err;
}

void ReadAheadReader::run() {
    const size_t count = chunks_.size();
    for (;;) {
        size_t slot;
        {
            MutexLock lock(&mu_);
            while (!closing_ && ready_ >= count) emptied_.Wait(mu_);
            if (closing_) return;
            // The slot to fill sits just past the filled ones; with count 4, first_ 3 and ready_ 2
            // it is slot 1.
            slot = (first_ + ready_) % count;
        }
        chunk& c = chunks_[slot];
        // Filling runs without the lock, so Read can consume other slots meanwhile.
        fill(c);
        const bool last = static_cast<bool>(c.err);
        {
            MutexLock lock(&mu_);
            if (closing_) return;
            ++ready_;
        }
        filled_.NotifyOne();
        if (last) return;
    }
}

IOResult ReadAheadReader::Read(char* buf, size_t len) {
    if (len == 0) return {0, Error()};
    if (passedOn_) return {0, passedOn_};
    const size_t count = chunks_.size();
    for (;;) {
        // Checking stop_ without the lock lets Read end quickly after Close.
        if (stop_.load(std::memory_order_relaxed)) return {0, ErrClosed};
        if (holding_) {
            chunk& c = chunks_[heldSlot_];
            if (pos_ < c.size) {
                size_t n = std::min(len, c.size - pos_);
                std::memcpy(buf, c.data.get() + pos_, n);
                pos_ += n;
                return {n, Error()};
            }
            if (c.err) {
                // The thread has ended; the chunk stays in hand.
                passedOn_ = c.err;
                return {0, passedOn_};
            }
            {
                // Handing the slot back lets the thread refill it.
                MutexLock lock(&mu_);
                first_ = (first_ + 1) % count;
                --ready_;
            }
            holding_ = false;
            pos_ = 0;
            emptied_.NotifyOne();
        }
        MutexLock lock(&mu_);
        while (!closing_ && ready_ == 0) filled_.Wait(mu_);
        if (closing_) return {0, ErrClosed};
        heldSlot_ = first_;
        holding_ = true;
    }
}

}  // namespace platform::io
