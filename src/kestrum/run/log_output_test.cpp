#include "kestrum/run/log_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "kestrum/run/kestrum.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/term/pty_test_support.h"
#include "testing/child_test_run.h"
#include "testing/files.h"
#include "testing/gate_writer.h"

namespace kestrum {
namespace {

using platform::term::testing::PseudoTerminal;
using Screen = std::vector<std::string>;

const int64_t gib = int64_t{1} << 30;

std::string Dump(const Screen& s) {
    std::string out;
    for (auto& l : s) out += "|" + l + "|\n";
    return out;
}

// A spool stand-in whose usage the test sets; the real spool implements the
// same interface.
class TestSpool : public spoolUsage {
public:
    std::pair<int64_t, int64_t> usage() const override { return {used.load(), threshold.load()}; }
    std::atomic<int64_t> used{0};
    std::atomic<int64_t> threshold{gib};
};

// A real file in a temporary directory, written through an FdWriter on its
// descriptor: so it also stands for standard output redirected to a file,
// since the terminal check looks at an FdWriter's descriptor.
class LogFile {
public:
    LogFile() : path_(dir_ / "kestrum.log"), file_(open(path_)), writer_(file_.Fd()) {}
    platform::io::FdWriter& Writer() { return writer_; }
    std::string Text() const { return testsupport::ReadFile(path_); }
    const std::string& Path() const { return path_; }

private:
    static platform::File open(const std::string& path) {
        auto file = platform::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!file.ok()) throw std::runtime_error(file.error().Message());
        return std::move(file).value();
    }

    const testsupport::TempDir dir_;
    const std::string path_;
    platform::File file_;
    platform::io::FdWriter writer_;
};

// Sets TERM for one test and puts the old value back; routes the
// process-wide logger to the output under test and back to standard error.
class Environment {
public:
    explicit Environment(const char* term) {
        if (const char* old = std::getenv("TERM")) old_ = old;
        if (term)
            ::setenv("TERM", term, 1);
        else
            ::unsetenv("TERM");
    }
    ~Environment() {
        platform::log::SetOutput(nullptr);
        if (old_)
            ::setenv("TERM", old_->c_str(), 1);
        else
            ::unsetenv("TERM");
    }

private:
    std::optional<std::string> old_;
};

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The line as the display cuts it to the width.
std::string Cut(const std::string& s, int width) {
    if (static_cast<int>(s.size()) <= width) return s;
    return s.substr(0, static_cast<size_t>(width - 1)) + "…";
}

// A clock that stands still, so that every time on the screen reads "0s"
// however long a loaded machine takes to draw it.
statusClock::time_point stoppedClock() { return statusClock::time_point{} + std::chrono::hours(1000); }

// Status and totals whose times are read from the stopped clock.
void stopClocks(workerStatus& workers, liveRunProgress& progress) {
    workers.now = &stoppedClock;
    progress.now = &stoppedClock;
    progress.reset();
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(LiveStatus, AreaOnARealTerminal) {
    Environment env("xterm");
    PseudoTerminal pty(140);
    LogFile logfile;
    // Made before the output, whose area thread reads them until the output
    // is gone, also when a failed assertion ends the test early.
    workerStatus workers(2, 2);
    TestSpool spool;
    spool.used = gib;
    liveRunProgress progress;
    stopClocks(workers, progress);
    kestrumLogOutput out(logfile.Writer(), pty.Writer());
    platform::log::SetOutput(&out);

    workers.downloading(1, "orders", "stream?limit=100 (page 1)");
    workers.downloadProgress(1, 2048, 3, 1);
    workers.inserting(2, "customers", "stream");

    out.enableWorkerStatus(workers, spool, progress);
    out.enableWorkerStatus(workers, spool, progress);  // keeps the area shown

    const std::string download1 =
        "download worker 1: downloading orders/stream?limit=100 (page 1) (0s, 2.00 KB, 3 records, 1 chunk)";
    const std::string download2 = "download worker 2: waiting for a task";
    const std::string fullSpool = "spool queue: [" + std::string(18, '=') + "] 1.00 GB / 1.00 GB threshold (100%)";
    const std::string halfSpool =
        "spool queue: [" + std::string(9, '=') + std::string(9, '-') + "] 512.00 MB / 1.00 GB threshold (50%)";
    const std::string database1 = "database worker 1: waiting for database setup";
    const std::string database2 = "database worker 2: inserting customers/stream (0s)";
    const std::string totals = "total runtime: 0s; downloaded: 0 B, 0 records; inserted: 0 B, 0 records";

    Screen screen;
    ASSERT_TRUE(pty.WaitFor(
        [&](const Screen& s) { return s == Screen{"", download1, download2, fullSpool, database1, database2, totals}; },
        &screen))
        << Dump(screen);

    spool.used = gib / 2;
    ASSERT_TRUE(pty.WaitFor(
        [&](const Screen& s) { return s == Screen{"", download1, download2, halfSpool, database1, database2, totals}; },
        &screen))
        << Dump(screen);

    // Log lines go above the area, and into the log file.
    platform::log::Print("first log line");
    platform::log::Printf("second %s", "log line");
    // Task-start lines reach the log file only while the area is shown.
    out.logStart("[%d:%s] Downloading %s/%s", 1, "orders", "orders", "stream (page 2)");
    ASSERT_TRUE(pty.WaitFor(
        [&](const Screen& s) {
            return s.size() == 9 && EndsWith(s[0], " first log line") && EndsWith(s[1], " second log line") &&
                   Screen(s.begin() + 2, s.end()) ==
                       Screen{"", download1, download2, halfSpool, database1, database2, totals};
        },
        &screen))
        << Dump(screen);

    // The download-worker lines go once; the rest move up.
    out.hideDownloadWorkerStatus();
    out.hideDownloadWorkerStatus();
    ASSERT_TRUE(pty.WaitFor(
        [&](const Screen& s) {
            return s.size() == 7 &&
                   Screen(s.begin() + 2, s.end()) == Screen{"", halfSpool, database1, database2, totals};
        },
        &screen))
        << Dump(screen);

    // Without the area the lines go straight to standard output.
    out.disableWorkerStatus();
    out.disableWorkerStatus();
    ASSERT_TRUE(pty.WaitFor([&](const Screen& s) { return s.size() == 2; }, &screen)) << Dump(screen);
    platform::log::Print("after the area");
    out.logStart("[%d:%s] Inserting %s/%s from spool queue", 2, "orders", "orders", "stream (page 2)");
    ASSERT_TRUE(pty.WaitFor(
        [&](const Screen& s) {
            return s.size() == 4 && EndsWith(s[2], " after the area") &&
                   EndsWith(s[3], " [2:orders] Inserting orders/stream (page 2) from spool queue");
        },
        &screen))
        << Dump(screen);
    EXPECT_EQ(Count(pty.Raw(), "Downloading"), 0u);

    const std::string file = logfile.Text();
    EXPECT_EQ(Count(file, "\n"), 5u) << file;
    EXPECT_EQ(Count(file, " first log line\n"), 1u);
    EXPECT_EQ(Count(file, " second log line\n"), 1u);
    EXPECT_EQ(Count(file, " [1:orders] Downloading orders/stream (page 2)\n"), 1u);
    EXPECT_EQ(Count(file, " after the area\n"), 1u);
    EXPECT_EQ(Count(file, " [2:orders] Inserting orders/stream (page 2) from spool queue\n"), 1u);
    // Every line of the log file has the logger's date and time prefix.
    std::istringstream lines(file);
    for (std::string l; std::getline(lines, l);) {
        EXPECT_EQ(l.size() > 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' && l[13] == ':' && l[19] == ' ', true)
            << l;
    }
}

TEST(LiveStatus, NarrowTerminalsCutLinesAndShrinkTheBar) {
    // "spool queue:" (12), two blanks and the 28-column label leave the
    // terminal width less 42 for the bar.
    struct Case {
        int width;
        std::string spoolLine;
    };
    const std::string label = "0 B / 1.00 GB threshold (0%)";
    Case cases[] = {
        {47, "spool queue: [---] " + label},
        {44, "spool queue: -- " + label},
        {43, "spool queue: - " + label},
        {42, "spool queue:  " + label},
    };
    for (const auto& c : cases) {
        Environment env("xterm-256color");
        PseudoTerminal pty(c.width);
        LogFile logfile;
        kestrumLogOutput out(logfile.Writer(), pty.Writer());
        workerStatus workers(1, 1);
        TestSpool spool;
        liveRunProgress progress;
        stopClocks(workers, progress);
        out.enableWorkerStatus(workers, spool, progress);
        const std::string totals = "total runtime: 0s; downloaded: 0 B, 0 records; inserted: 0 B, 0 records";
        const Screen want{"", Cut("download worker 1: waiting for a task", c.width), c.spoolLine,
                          Cut("database worker 1: waiting for database setup", c.width), Cut(totals, c.width)};
        EXPECT_EQ(want[4].size(), static_cast<size_t>(c.width - 1) + std::string("…").size());
        Screen screen;
        EXPECT_TRUE(pty.WaitFor([&](const Screen& s) { return s == want; }, &screen)) << c.width << "\n"
                                                                                      << Dump(screen);
        EXPECT_FALSE(out.Close());
        // Close takes the whole area away.
        EXPECT_TRUE(pty.WaitFor([](const Screen& s) { return s.empty(); }, &screen)) << Dump(screen);
    }
}

TEST(LiveStatus, NoAreaWithDumbTerminalOrRedirectedOutput) {
    struct Case {
        const char* term;
        bool redirected;
    };
    Case cases[] = {{"dumb", false}, {"xterm", true}, {nullptr, true}};
    for (const auto& c : cases) {
        Environment env(c.term);
        PseudoTerminal pty(100);
        LogFile logfile;
        LogFile redirected;
        platform::io::Writer& stdout_ =
            c.redirected ? static_cast<platform::io::Writer&>(redirected.Writer()) : pty.Writer();
        kestrumLogOutput out(logfile.Writer(), stdout_);
        platform::log::SetOutput(&out);
        workerStatus workers(1, 1);
        TestSpool spool;
        liveRunProgress progress;
        out.enableWorkerStatus(workers, spool, progress);
        platform::log::Print("plain line");
        out.logStart("[%d:%s] Downloading %s/%s", 1, "t", "t", "stream");
        out.hideDownloadWorkerStatus();
        out.disableWorkerStatus();

        if (!c.redirected) {
            Screen screen;
            EXPECT_TRUE(pty.WaitFor([](const Screen& s) { return s.size() == 2; }, &screen)) << Dump(screen);
        }
        const std::string shown = c.redirected ? redirected.Text() : pty.Raw();
        EXPECT_EQ(Count(shown, " plain line"), 1u) << shown;
        EXPECT_EQ(Count(shown, " [1:t] Downloading t/stream"), 1u) << shown;
        EXPECT_EQ(Count(shown, "\x1b["), 0u) << "no drawing without an area";
        EXPECT_EQ(Count(shown, "worker"), 0u);
        const std::string file = logfile.Text();
        EXPECT_EQ(Count(file, " plain line\n"), 1u);
        EXPECT_EQ(Count(file, " [1:t] Downloading t/stream\n"), 1u);
    }
}

TEST(LiveStatus, FailedLogFileWriteDropsTheLineFromTheConsole) {
    Environment env("xterm");
    LogFile backing;
    // A descriptor open for reading only: every write to it fails.
    int ro = ::open(backing.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    platform::io::FdWriter failing(ro);

    platform::io::StringWriter console;
    kestrumLogOutput out(failing, console);
    auto res = out.Write("2026/12/14 09:05:07 lost line\n");
    EXPECT_TRUE(res.err);
    EXPECT_EQ(console.Text(), "");

    // The same with the area shown on a terminal.
    PseudoTerminal pty(100);
    workerStatus workers(1, 1);
    TestSpool spool;
    liveRunProgress progress;
    kestrumLogOutput live(failing, pty.Writer());
    live.enableWorkerStatus(workers, spool, progress);
    EXPECT_TRUE(live.Write("2026/12/14 09:05:07 lost line\n").err);
    Screen screen;
    ASSERT_TRUE(pty.WaitFor([](const Screen& s) { return s.size() == 5; }, &screen)) << Dump(screen);
    live.disableWorkerStatus();
    EXPECT_EQ(Count(pty.Raw(), "lost line"), 0u);
    ::close(ro);
}

TEST(LiveStatus, WritesAfterTheAreaEndedAreRefused) {
    Environment env("xterm");
    PseudoTerminal pty(100);
    workerStatus workers(1, 1);
    TestSpool spool;
    liveRunProgress progress;
    liveWorkerStatus area(pty.Writer(), workers, spool, progress);
    EXPECT_FALSE(area.Write("before\n").err);
    area.Close();
    EXPECT_TRUE(area.Write("after\n").err);
    area.Close();
    Screen screen;
    EXPECT_TRUE(pty.WaitFor([](const Screen& s) { return s == Screen{"before"}; }, &screen)) << Dump(screen);
}


// ---- batched delivery, as the run uses it ----

using testsupport::GateWriter;

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The text of a logged line without its date and time prefix.
std::string Body(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// Checks that the lines "w<t> line <n>" of every writer thread appear in
// order, all of them, and returns how many there were.
size_t ExpectThreadLinesInOrder(const std::vector<std::string>& lines, int threads, int perThread) {
    std::vector<int> next(size_t(threads), 0);
    size_t seen = 0;
    for (const std::string& l : lines) {
        int t = -1, n = -1;
        if (std::sscanf(Body(l).c_str(), "w%d line %d", &t, &n) != 2) continue;
        EXPECT_EQ(n, next[size_t(t)]) << "thread " << t;
        next[size_t(t)] = n + 1;
        ++seen;
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[size_t(t)], perThread) << "thread " << t;
    return seen;
}

TEST(BatchedLogOutput, ABurstReachesTheFileAndTheAreaInOrderWithAFewWrites) {
    Environment env("xterm");
    PseudoTerminal pty(200);
    LogFile logfile;
    GateWriter file(logfile.Writer());
    kestrumLogOutput out(file, pty.Writer());
    platform::log::SetOutput(&out, platform::log::Delivery::Batched);
    workerStatus workers(1, 1);
    TestSpool spool;
    liveRunProgress progress;
    out.enableWorkerStatus(workers, spool, progress);

    // While the first line's write is held, the others wait for the
    // logger's writer thread: no thread writes a line of its own.
    file.Hold();
    platform::log::Print("held line");
    file.WaitHeld();
    constexpr int kThreads = 4, kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&out, t] {
            for (int i = 0; i < kLines; ++i) {
                platform::log::Printf("w%d line %d", t, i);
                if (t == 0 && i % 100 == 0) out.logStart("[%d:%s] Downloading %s/%s", 1, "t", "t", std::to_string(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(file.Writes(), 1);
    file.Release();
    out.disableWorkerStatus();
    // The held line, then the rest; a task-start line splits a batch in
    // three writes to the file at most.
    EXPECT_LE(file.Writes(), 1 + 3 * (kLines / 100));

    const std::vector<std::string> fileLines = LinesOf(logfile.Text());
    ASSERT_EQ(fileLines.size(), size_t(1 + kThreads * kLines + kLines / 100));
    EXPECT_EQ(Body(fileLines[0]), "held line");
    EXPECT_EQ(ExpectThreadLinesInOrder(fileLines, kThreads, kLines), size_t(kThreads * kLines));
    // Each task-start line sits right after the line its thread logged
    // before it.
    for (size_t i = 0; i < fileLines.size(); ++i) {
        int n = -1;
        if (std::sscanf(Body(fileLines[i]).c_str(), "[1:t] Downloading t/%d", &n) != 1) continue;
        bool found = false;
        for (size_t j = i; j-- > 0;) {
            if (Body(fileLines[j]).rfind("w0 line ", 0) == 0) {
                found = Body(fileLines[j]) == "w0 line " + std::to_string(n);
                break;
            }
        }
        EXPECT_TRUE(found) << Body(fileLines[i]);
    }

    // Above the area: every line but the task-start ones, in order.
    Screen screen;
    ASSERT_TRUE(pty.WaitFor([&](const Screen& s) { return s.size() == size_t(1 + kThreads * kLines); }, &screen))
        << screen.size();
    EXPECT_EQ(Body(screen[0]), "held line");
    EXPECT_EQ(ExpectThreadLinesInOrder(screen, kThreads, kLines), size_t(kThreads * kLines));
    EXPECT_EQ(Count(pty.Raw(), "Downloading"), 0u);
}

TEST(BatchedLogOutput, LinesTheFileDidNotTakeWholeStayOffTheConsole) {
    Environment env(nullptr);
    LogFile logfile;
    LogFile console;
    GateWriter file(logfile.Writer());
    kestrumLogOutput out(file, console.Writer());
    platform::log::SetOutput(&out, platform::log::Delivery::Batched);

    file.Hold();
    platform::log::Print("before the disk filled");
    file.WaitHeld();
    // The file takes 2.5 lines of the next batch and then refuses.
    for (int i = 0; i < 10; ++i) platform::log::Printf("batch line %d", i);
    const int64_t lineSize = int64_t(std::string("2026/12/16 13:00:00 batch line 0\n").size());
    file.Budget(int64_t(std::string("2026/12/16 13:00:00 before the disk filled\n").size()) + 2 * lineSize +
                lineSize / 2);
    file.Release();
    platform::log::Flush();
    platform::log::Print("after the disk filled");
    platform::log::Flush();

    const std::vector<std::string> shown = LinesOf(console.Text());
    ASSERT_EQ(shown.size(), 3u) << console.Text();
    EXPECT_EQ(Body(shown[0]), "before the disk filled");
    EXPECT_EQ(Body(shown[1]), "batch line 0");
    EXPECT_EQ(Body(shown[2]), "batch line 1");
    // The file holds those lines and the cut third one, nothing after.
    const std::string written = logfile.Text();
    EXPECT_EQ(Count(written, "\n"), 3u) << written;
    EXPECT_EQ(Count(written, "batch line 2"), 0u);
    EXPECT_EQ(Count(written, "after"), 0u);
}

// The child's part of the interrupt road: the run's output over a real log
// file and standard output, lines from another thread, then the interrupt
// action with the real exit.
TEST(BatchedLogOutputChild, DISABLED_InterruptAfterLinesFromAnotherThread) {
    const char* path = std::getenv("KESTRUM_TEST_LOG_FILE");
    ASSERT_NE(path, nullptr);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Never freed, as in the run: the logger points at them until the end.
    auto* file = std::make_unique<platform::io::FdWriter>(fd).release();
    auto* out = std::make_unique<kestrumLogOutput>(*file, platform::io::Stdout()).release();
    platform::log::SetOutput(out, platform::log::Delivery::Batched);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 3000; ++i) platform::log::Printf("w0 line %d", i);
        done = true;
    });
    while (!done) std::this_thread::yield();
    // As in the run: the process ends right after, with no one to tell.
    handleInterrupt([out] { platform::IgnoreError(out->Close()); },
                    [](int status) { platform::log::FlushAndExit(status); });
}

TEST(BatchedLogOutput, TheInterruptExitLosesNoLine) {
    LogFile logfile;
    LogFile console;
    int status = testsupport::RunTestInChild("BatchedLogOutputChild.DISABLED_InterruptAfterLinesFromAnotherThread",
                                             {"KESTRUM_TEST_LOG_FILE=" + logfile.Path(), "TERM=dumb"},
                                             console.Path());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<std::string> fileLines = LinesOf(logfile.Text());
    ASSERT_EQ(fileLines.size(), 3001u);
    EXPECT_EQ(ExpectThreadLinesInOrder(fileLines, 1, 3000), 3000u);
    EXPECT_EQ(Body(fileLines.back()), "CTRL+C received, shutting down...");
    // Standard output is shared with the test framework's own lines.
    std::vector<std::string> shown;
    for (const std::string& l : LinesOf(console.Text())) {
        if (l.size() > 20 && l[4] == '/' && l[19] == ' ') shown.push_back(l);
    }
    EXPECT_EQ(shown, fileLines);
}

}  // namespace
}  // namespace kestrum
