#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "testing/child_test_run.h"
#include "testing/gate_writer.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A real file in a temporary directory, written through io::FdWriter.
class TempLog {
public:
    TempLog() {
        std::string tmpl = (fs::temp_directory_path() / "kestrum-logger-XXXXXX").string();
        fd_ = ::mkstemp(tmpl.data());
        path_ = tmpl;
    }
    ~TempLog() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    std::string Text() const { return readFile(path_); }

private:
    int fd_ = -1;
    std::string path_;
};

// Puts the logger back on standard error, direct, when a test ends. Made
// after the writer it guards, so that it is destroyed first: the logger lets
// go of the writer (and its writer thread has finished with it) before the
// writer and its file are gone.
struct RestoreLogger {
    ~RestoreLogger() { SetOutput(nullptr); }
};

bool hasPrefix(const std::string& line) {
    return line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':' && line[19] == ' ';
}

TEST(BatchedLogger, ABurstCostsAFewWritesAndKeepsEveryLineInOrder) {
    TempLog file;
    io::FdWriter fileWriter(file.Fd());
    testsupport::GateWriter out(fileWriter);
    RestoreLogger restore;
    SetOutput(&out, Delivery::Batched);

    // The first line's write is held, so that everything logged meanwhile
    // waits for the writer thread: no logger writes anything itself.
    out.Hold();
    Print("first");
    out.WaitHeld();
    constexpr int kThreads = 4, kLines = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) Printf("thread %d line %d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(out.Writes(), 1);
    out.Release();
    Flush();

    // The held line, then all the others in one more write.
    EXPECT_EQ(out.Writes(), 2);
    std::vector<std::string> lines = linesOf(file.Text());
    ASSERT_EQ(lines.size(), size_t(1 + kThreads * kLines));
    EXPECT_TRUE(hasPrefix(lines[0]) && lines[0].substr(20) == "first") << lines[0];
    std::vector<int> next(kThreads, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(hasPrefix(lines[i])) << lines[i];
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str() + 20, "thread %d line %d", &t, &n), 2) << lines[i];
        ASSERT_EQ(n, next[size_t(t)]) << "thread " << t << " out of order";
        ++next[size_t(t)];
    }
}

TEST(BatchedLogger, ALoneLineArrivesWithoutAFlush) {
    TempLog file;
    io::FdWriter out(file.Fd());
    RestoreLogger restore;
    SetOutput(&out, Delivery::Batched);
    Print("quiet line");
    // Nothing else is logged and nobody flushes: the writer thread hands the
    // line over once its window has passed.
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        text = file.Text();
        if (!text.empty()) break;
        std::this_thread::sleep_for(kBatchWindow / 5);
    }
    EXPECT_EQ(linesOf(text).size(), 1u) << text;
    EXPECT_NE(text.find(" quiet line\n"), std::string::npos) << text;
}

// Records the writes of several writers in one sequence.
class Recorder {
public:
    class To : public io::Writer {
    public:
        To(Recorder& r, std::string name) : r_(r), name_(std::move(name)) {}
        io::IOResult Write(std::string_view data) override {
            MutexLock lock(&r_.mu);
            for (const std::string& l : linesOf(std::string(data))) r_.seen.push_back(name_ + ":" + l.substr(20));
            return {data.size(), Error()};
        }

    private:
        Recorder& r_;
        std::string name_;
    };
    Mutex mu;
    std::vector<std::string> seen GUARDED_BY(mu);
};

TEST(BatchedLogger, LinesForOtherWritersAndSwitchesKeepTheirOrder) {
    for (Delivery d : {Delivery::Direct, Delivery::Batched}) {
        Recorder rec;
        Recorder::To main(rec, "main"), side(rec, "side"), next(rec, "next");
        RestoreLogger restore;
        SetOutput(&main, d);
        Print("one");
        PrintTo(side, "two");
        PrintTo(side, "three");
        Print("four");
        // The switch hands what was logged before it to the old writer.
        SetOutput(&next, d);
        {
            MutexLock lock(&rec.mu);
            EXPECT_EQ(rec.seen, (std::vector<std::string>{"main:one", "side:two", "side:three", "main:four"}));
        }
        Print("five");
        Flush();
        MutexLock lock(&rec.mu);
        EXPECT_EQ(rec.seen.back(), "next:five");
        EXPECT_EQ(rec.seen.size(), 5u);
    }
}

// ---- the exit roads, in a child process of this test binary ----

// The child's part: logs from another thread and leaves by the road named
// in the environment. Skipped unless a parent test runs it.
TEST(BatchedLoggerChild, DISABLED_LogsAndExits) {
    const char* road = std::getenv("KESTRUM_LOG_EXIT_ROAD");
    const char* path = std::getenv("KESTRUM_LOG_EXIT_FILE");
    ASSERT_TRUE(road && path);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Never freed: the logger uses it until the process is gone.
    auto* out = std::make_unique<io::FdWriter>(fd).release();
    SetOutput(out, Delivery::Batched);
    std::thread worker([] {
        for (int i = 0; i < 2000; ++i) Printf("worker line %d", i);
        Print("last worker line");
    });
    // Joined, so that the only thread left running at the exit is the
    // logger's own.
    worker.join();
    Print("main line before exit");
    if (std::string(road) == "exit") std::exit(0);
    // What the failure routine and the interrupt exit do.
    Flush();
    std::fflush(nullptr);
    std::_Exit(3);
}

TEST(BatchedLogger, NothingIsLostOnTheWaysOut) {
    struct Case {
        const char* road;
        int status;
    };
    for (const Case& c : {Case{"exit", 0}, Case{"flush-then-_Exit", 3}}) {
        TempLog file;
        int status = testsupport::RunTestInChild(
            "BatchedLoggerChild.DISABLED_LogsAndExits",
            {std::string("KESTRUM_LOG_EXIT_ROAD=") + c.road, "KESTRUM_LOG_EXIT_FILE=" + file.Path()});
        ASSERT_TRUE(WIFEXITED(status)) << c.road;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.road;
        std::vector<std::string> lines = linesOf(file.Text());
        ASSERT_EQ(lines.size(), 2002u) << c.road;
        for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[size_t(i)].substr(20), "worker line " + std::to_string(i));
        EXPECT_EQ(lines[2000].substr(20), "last worker line") << c.road;
        EXPECT_EQ(lines[2001].substr(20), "main line before exit") << c.road;
    }
}

}  // namespace
}  // namespace platform::log
