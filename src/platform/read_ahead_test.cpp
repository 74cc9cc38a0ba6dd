#include "platform/read_ahead.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/queues.h"
#include "platform/sync.h"
#include "testing/wait.h"

using namespace platform;
using namespace platform::io;
using namespace std::chrono_literals;

namespace {

// Bytes that differ from one position to the next, so that a chunk handed
// over twice, skipped or reordered shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// Gives its text in reads of varying short lengths, then the end error (or
// the given one); with bytesWithError, the last bytes come together with the
// error, as a Go-shaped reader may give them.
class scriptedSource : public Reader {
public:
    scriptedSource(std::string data, Error end, bool bytesWithError = false)
        : data_(std::move(data)), end_(std::move(end)), bytesWithError_(bytesWithError) {}

    IOResult Read(char* buf, size_t len) override {
        reads.fetch_add(1);
        if (ended_) {
            readsAfterError.fetch_add(1);
            return {0, end_};
        }
        size_t step = 1 + (calls_++ * 7919) % 5000;
        size_t n = std::min({len, step, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        if (pos_ == data_.size() && (n == 0 || bytesWithError_)) {
            ended_ = true;
            return {n, end_};
        }
        return {n, Error()};
    }

    std::atomic<int> reads{0};
    std::atomic<int> readsAfterError{0};

private:
    std::string data_;
    Error end_;
    bool bytesWithError_;
    size_t pos_ = 0;
    size_t calls_ = 0;
    bool ended_ = false;
};

// Never ends; counts what it gave.
class endlessSource : public Reader {
public:
    IOResult Read(char* buf, size_t len) override {
        std::memset(buf, 'x', len);
        given.fetch_add(len);
        return {len, Error()};
    }
    std::atomic<size_t> given{0};
};

// Each read waits until the test lets it through with a byte, or fails
// once the gate closes: the stand-in for a download that has not sent its
// next segment yet.
class gatedSource : public Reader {
public:
    IOResult Read(char* buf, size_t len) override {
        if (len == 0) return {};
        entered.Close();
        auto b = gate.Receive();
        if (!b) return {0, gateClosed};
        buf[0] = *b;
        return {1, Error()};
    }
    const Error gateClosed = New("gate closed");
    Chan<char> gate{0};
    Signal entered;
};

// Reads everything in reads of at most step bytes; returns the bytes and
// the error that ended them.
std::pair<std::string, Error> drain(Reader& r, size_t step) {
    std::string out;
    std::string buf(step, '\0');
    for (;;) {
        IOResult res = r.Read(buf.data(), buf.size());
        out.append(buf.data(), res.n);
        if (res.err) return {out, res.err};
    }
}

}  // namespace

TEST(ReadAheadReader, GivesEveryByteInOrderThenTheSourcesEnd) {
    const Error downloadFailed = New("download failed");
    struct testCase {
        const char* name;
        size_t size;
        size_t chunkSize;
        size_t chunks;
        size_t readStep;
        Error end;
        bool bytesWithError;
    };
    const testCase cases[] = {
        {"empty", 0, 64, 2, 16, ErrEOF, false},
        {"one byte", 1, 64, 2, 16, ErrEOF, false},
        {"one chunk less one", 63, 64, 2, 16, ErrEOF, false},
        {"exactly one chunk", 64, 64, 2, 64, ErrEOF, false},
        {"one chunk and one", 65, 64, 2, 7, ErrEOF, false},
        {"many chunks, byte reads", 10000, 64, 2, 1, ErrEOF, false},
        {"many chunks, one chunk", 200000, 4096, 1, 333, ErrEOF, false},
        {"default chunks, big reads", 3 << 20, ReadAheadReader::kDefaultChunkSize, ReadAheadReader::kDefaultChunks,
         1 << 20, ErrEOF, false},
        {"cut-off stream", 5000, 64, 3, 100, ErrUnexpectedEOF, false},
        {"source failure after bytes", 70000, 4096, 2, 4096, downloadFailed, false},
        {"source failure with the last bytes", 70000, 4096, 2, 4096, downloadFailed, true},
        {"end with the last bytes", 9999, 128, 2, 50, ErrEOF, true},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = pattern(c.size);
        scriptedSource source(data, c.end, c.bytesWithError);
        ReadAheadReader r(source, c.chunkSize, c.chunks);
        auto [got, err] = drain(r, c.readStep);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        // The very same value, so that matching by identity still finds it.
        EXPECT_TRUE(err == c.end) << err.Message();
        EXPECT_TRUE(r.PassedOn() == c.end);
        // And again on every later read; the source is not asked again.
        char b[8];
        EXPECT_TRUE(r.Read(b, sizeof b).err == c.end);
        r.Close();
        EXPECT_EQ(source.readsAfterError.load(), 0);
    }
}

TEST(ReadAheadReader, ReadsAheadOnlyAsFarAsItsChunks) {
    endlessSource source;
    const size_t chunkSize = 1000, chunks = 3;
    ReadAheadReader r(source, chunkSize, chunks);
    char buf[10];
    ASSERT_EQ(r.Read(buf, sizeof buf).n, sizeof buf);
    // The thread fills what it may and then waits; wait as long as a loaded
    // machine may need for it to fill, then check it stopped at the bound.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return source.given.load() >= chunkSize * chunks; },
                                       testsupport::Scaled(60s)));
    // It must NOT read on: no condition shows that something does not
    // happen, so the test gives it a while to go wrong.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.given.load(), chunkSize * chunks);
    EXPECT_FALSE(r.PassedOn());
}

TEST(ReadAheadReader, StopsWhenTheConsumerStopsEarly) {
    struct testCase {
        const char* name;
        size_t readBeforeStop;
        bool destroyOnly;
    };
    const testCase cases[] = {
        {"nothing read, closed", 0, false},
        {"part read, closed", 12345, false},
        {"part read, destroyed", 12345, true},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        endlessSource source;
        {
            auto r = std::make_unique<ReadAheadReader>(source, 4096, 2);
            std::string buf(c.readBeforeStop, '\0');
            if (!buf.empty()) {
                ASSERT_FALSE(ReadFull(*r, buf.data(), buf.size()).err);
            }
            if (c.destroyOnly) {
                r.reset();
            } else {
                r->Close();
                r->Close();
                char b[4];
                EXPECT_TRUE(r->Read(b, sizeof b).err == ErrClosed);
            }
        }
        // Joined: the source is not read any more. That something does NOT
        // happen shows only over a while.
        size_t given = source.given.load();
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(source.given.load(), given);
        EXPECT_LE(given, c.readBeforeStop + 2 * 4096 + 4096);
    }
}

TEST(ReadAheadReader, CloseWaitsForTheSourceReadInProgress) {
    gatedSource source;
    ReadAheadReader r(source, 16, 2);
    ASSERT_TRUE(source.entered.WaitFor(60s));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        r.Close();
        closed = true;
    });
    // Close cannot return while the thread is inside the source's read.
    // That it does NOT return shows only over a while.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed.load());
    source.gate.Close();
    closer.join();
    EXPECT_TRUE(closed.load());
}

TEST(ReadAheadReader, CloseWakesAConsumerThatWaits) {
    gatedSource source;
    ReadAheadReader r(source, 16, 2);
    std::atomic<bool> returned{false};
    IOResult res;
    std::thread consumer([&] {
        char b[4];
        res = r.Read(b, sizeof b);
        returned = true;
    });
    ASSERT_TRUE(source.entered.WaitFor(60s));
    std::thread closer([&] { r.Close(); });
    // The consumer is told the reader closed even though the source read
    // still waits; Close itself returns once that read has.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return returned.load(); }, testsupport::Scaled(10s)));
    source.gate.Close();
    consumer.join();
    closer.join();
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(res.err == ErrClosed);
}

TEST(ReadAheadReader, HandsOverWhatThereIsWhileTheSourceIsSlow) {
    // A consumer waiting for bytes gets each one as the source gives it, not
    // after a whole chunk: the source here gives the next byte only after
    // the consumer has read the one before.
    gatedSource source;
    ReadAheadReader r(source, 1 << 16, 2);
    for (char want : std::string("abc")) {
        std::thread feeder([&] { source.gate.Send(want); });
        char b[8];
        IOResult res = r.Read(b, sizeof b);
        feeder.join();
        ASSERT_EQ(res.n, 1u);
        EXPECT_EQ(b[0], want);
    }
    source.gate.Close();
    char b[8];
    IOResult res = r.Read(b, sizeof b);
    EXPECT_TRUE(res.err == source.gateClosed);
}
