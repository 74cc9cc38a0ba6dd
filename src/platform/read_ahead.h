// A reader that reads its source ahead on a thread of its own, so that the
// work of producing the bytes (decompressing them, say) runs beside the work
// of consuming them instead of before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"
#include "platform/mutex.h"

namespace platform::io {

// ReadAheadReader holds at most `chunks` chunks of `chunkSize` bytes read
// from its source and not yet taken by its consumer; the thread waits (it
// does not spin) while they are full. Each chunk is one source read, and a
// consumer's read never spans two: the consumer sees the bytes cut where
// the source cut them (or finer), whatever the timing. A source error
// reaches the consumer as that very value, after every byte the source gave
// before it, and every later Read returns it again; the source is not read
// after its first error.
//
// Threads: from construction until Close returns, the source is read only
// by the reader's own thread, so whatever the source's reads change may be
// looked at by others only after Close (or once PassedOn is set, see there).
// Read belongs to one consumer thread. Close may come from any thread, also
// while the consumer waits in Read (that Read then returns ErrClosed).
class ReadAheadReader : public Reader {
public:
    static constexpr size_t kDefaultChunkSize = 128 * 1024;
    static constexpr size_t kDefaultChunks = 2;

    explicit ReadAheadReader(Reader& source, size_t chunkSize = kDefaultChunkSize,
                             size_t chunks = kDefaultChunks);
    ReadAheadReader(const ReadAheadReader&) = delete;
    ReadAheadReader& operator=(const ReadAheadReader&) = delete;
    // Closes.
    ~ReadAheadReader() override;

    IOResult Read(char* buf, size_t len) override;

    // Stops the thread and waits for it. A source read in progress is not
    // interrupted: Close returns once it has. The source is not read again;
    // Read returns ErrClosed from now on. Closing twice is harmless.
    void Close();

    // The source's error once the consumer has been given it, or none. Its
    // thread had stopped reading the source before it handed the error on,
    // so after seeing it set the consumer (or a thread the consumer has
    // ended before) may look at the source's state without waiting for Close.
    const Error& PassedOn() const { return passedOn_; }

private:
    struct chunk {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        Error err;
    };

    void run();
    // Fills one chunk with one source read.
    void fill(chunk& c);

    Reader& source_;
    const size_t chunkSize_;
    std::vector<chunk> chunks_;

    Mutex mu_;
    CondVar filled_;   // a chunk became ready, or Close
    CondVar emptied_;  // a chunk became free, or Close
    // The ready chunks are [first_, first_ + ready_) modulo the number of
    // chunks; the consumer holds chunks_[first_] while it reads from it, so
    // the thread fills only the others.
    size_t first_ GUARDED_BY(mu_) = 0;
    size_t ready_ GUARDED_BY(mu_) = 0;
    bool closing_ GUARDED_BY(mu_) = false;
    // closing_ for the consumer's reads without mu_; set under mu_ with it.
    std::atomic<bool> stop_{false};

    // The consumer's own: whether it holds a chunk, which one (first_ when
    // it took it), the position in it, and the error it was handed.
    bool holding_ = false;
    size_t heldSlot_ = 0;
    size_t pos_ = 0;
    Error passedOn_;

    Mutex closeMu_;  // one Close joins
    std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace platform::io
