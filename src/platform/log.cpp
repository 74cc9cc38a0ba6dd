#include "platform/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/time.h"
#include "platform/time_text.h"

namespace platform::log {

namespace {

using Clock = std::chrono::steady_clock;

// A batch waiting this long is handed over at once, without waiting for the
// window to end.
constexpr size_t kFlushBytes = 64 * 1024;
// Loggers wait while this much is waiting for the writer thread, so that a
// destination slower than the lines cannot grow the logger without bound.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;

// Consecutive lines for one writer, handed over in one Write.
struct segment {
    io::Writer* to;
    std::string bytes;
};

// The logger's state. It is never destroyed: detached threads may log while
// the process exits, and the writer thread runs until the process ends.
struct logger {
    Mutex mu;
    io::Writer* output GUARDED_BY(mu) = nullptr;
    bool batched GUARDED_BY(mu) = false;
    bool writerStarted GUARDED_BY(mu) = false;
    std::vector<segment> pending GUARDED_BY(mu);
    size_t pendingBytes GUARDED_BY(mu) = 0;
    Clock::time_point firstPendingAt GUARDED_BY(mu);
    CondVar wake;  // the writer thread: lines are waiting
    CondVar room;  // loggers: the pending lines were taken

    // Held while a taken batch is written. Batches are taken under it, so
    // they are written in the order they were taken.
    Mutex writeMu;

    io::Writer& destination() REQUIRES(mu) { return output ? *output : io::Stderr(); }
};

logger& state() {
    static logger* l = std::make_unique<logger>().release();
    return *l;
}

// Takes every pending line and writes it, after any batch being written.
void writePending(logger& l) {
    MutexLock writing(&l.writeMu);
    std::vector<segment> batch;
    {
        MutexLock lock(&l.mu);
        batch.swap(l.pending);
        l.pendingBytes = 0;
    }
    l.room.NotifyAll();
    // The logger ignores write errors, as it does for direct lines.
    for (segment& s : batch) (void)s.to->Write(s.bytes);
}

void writerLoop(logger& l) {
    for (;;) {
        {
            MutexLock lock(&l.mu);
            while (l.pending.empty()) l.wake.Wait(l.mu);
            // Gather what follows the first line for the rest of its window.
            l.wake.WaitUntil(l.mu, l.firstPendingAt + kBatchWindow,
                             [&]() REQUIRES(l.mu) { return l.pendingBytes >= kFlushBytes; });
        }
        writePending(l);
    }
}

void startWriter(logger& l) {
    // Built before the exit handler is registered, so that they are still
    // alive when it runs.
    (void)io::Stdout();
    (void)io::Stderr();
    std::atexit(Flush);
    std::thread([&l] { writerLoop(l); }).detach();
}

// Queues a line for the writer thread.
void enqueue(logger& l, io::Writer& to, std::string_view line) REQUIRES(l.mu) {
    while (l.pendingBytes >= kMaxPendingBytes) l.room.Wait(l.mu);
    const bool first = l.pending.empty();
    if (first || l.pending.back().to != &to) l.pending.push_back(segment{&to, std::string()});
    l.pending.back().bytes.append(line);
    const size_t before = l.pendingBytes;
    l.pendingBytes += line.size();
    if (first) {
        l.firstPendingAt = Clock::now();
        l.wake.NotifyOne();
    } else if (before < kFlushBytes && l.pendingBytes >= kFlushBytes) {
        l.wake.NotifyOne();
    }
}

// The local zone, looked up once (Zone::Local() hands out a copy each call)
// and never destroyed, like the logger.
const Zone& localZone() {
    static const Zone* z = std::make_unique<Zone>(Zone::Local()).release();
    return *z;
}

// Appends the prefix for the current instant. Lines come in bursts within
// one second, so each thread keeps the text of the last second it wrote.
void appendPrefixNow(std::string& line) {
    constexpr size_t kPrefixLen = 20;  // "2006/01/02 15:04:05 "
    thread_local int64_t lastLocalSecond = INT64_MIN;
    thread_local char lastText[kPrefixLen];
    const auto now = std::chrono::system_clock::now();
    const int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const int offset = localZone().OffsetAt(sec);
    if (sec + offset != lastLocalSecond) {
        std::string text = Prefix(Time(sec, 0, localZone()));
        if (text.size() != kPrefixLen) {  // a year beyond four digits
            line.append(text);
            return;
        }
        text.copy(lastText, kPrefixLen);
        lastLocalSecond = sec + offset;
    }
    line.append(lastText, kPrefixLen);
}

enum class Escapes { Harmless, Verbatim };

std::string makeLine(std::string_view text, Escapes escapes = Escapes::Harmless) {
    std::string line;
    line.reserve(text.size() + 24);
    appendPrefixNow(line);
    // Every line leaves through here: an outside text that a message took in
    // unescaped still cannot drive the terminal or return over the line.
    if (escapes == Escapes::Verbatim) line.append(text);
    else AppendHarmless(line, text);
    if (line.back() != '\n') line += '\n';
    return line;
}

void deliver(logger& l, io::Writer* to, std::string_view line) {
    MutexLock lock(&l.mu);
    io::Writer& w = to ? *to : l.destination();
    if (l.batched) {
        enqueue(l, w, line);
        return;
    }
    (void)w.Write(line);
}

}  // namespace

void SetOutput(io::Writer* w, Delivery delivery) {
    logger& l = state();
    // Under writeMu nothing else writes: the lines taken here for the old
    // destination are written before the new one takes over.
    MutexLock writing(&l.writeMu);
    std::vector<segment> batch;
    bool start = false;
    {
        MutexLock lock(&l.mu);
        batch.swap(l.pending);
        l.pendingBytes = 0;
        l.output = w;
        l.batched = delivery == Delivery::Batched;
        if (l.batched && !l.writerStarted) start = l.writerStarted = true;
    }
    l.room.NotifyAll();
    for (segment& s : batch) (void)s.to->Write(s.bytes);
    if (start) startWriter(l);
}

io::Writer& Output() {
    logger& l = state();
    MutexLock lock(&l.mu);
    return l.destination();
}

std::string Prefix(const Time& t) {
    Civil c = t.Fields();
    char buf[timetext::kMaxStamp];
    char* p = timetext::Put4(buf, c.year);
    *p++ = '/';
    p = timetext::Put2(p, c.month);
    *p++ = '/';
    p = timetext::Put2(p, c.day);
    *p++ = ' ';
    p = timetext::Clock(p, c);
    *p++ = ' ';
    return std::string(buf, p);
}

void Print(std::string_view text) { deliver(state(), nullptr, makeLine(text)); }

void PrintVerbatim(std::string_view text) { deliver(state(), nullptr, makeLine(text, Escapes::Verbatim)); }

void PrintTo(io::Writer& w, std::string_view text) { deliver(state(), &w, makeLine(text)); }

void Flush() {
    logger& l = state();
    {
        // Without the writer thread every line was written when logged.
        MutexLock lock(&l.mu);
        if (!l.writerStarted) return;
    }
    // Also waits for a batch the writer thread has taken and not yet written.
    writePending(l);
}

void FlushAndExit(int status, std::string_view lastWords) {
    Flush();
    std::fflush(nullptr);
    // The process ends next: a failed write has no one left to tell.
    if (!lastWords.empty()) IgnoreError(io::Stderr().Write(HarmlessLines(lastWords)).err);
    std::_Exit(status);
}

}  // namespace platform::log
