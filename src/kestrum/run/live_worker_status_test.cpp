#include "kestrum/run/live_worker_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrum/run/live_run_progress.h"
#include "kestrum/run/spool.h"
#include "kestrum/run/worker_status.h"
#include "platform/term/pty_test_support.h"
#include "testing/wait.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using platform::term::testing::PseudoTerminal;
using platform::term::testing::Replayed;
using testsupport::Scaled;
using testsupport::WaitUntil;
using Screen = std::vector<std::string>;

// A clock that stands still, so that every time on the screen reads "0s".
statusClock::time_point stoppedClock() { return statusClock::time_point{} + std::chrono::hours(1000); }

// What the area shows: a spool of a 1 GB threshold, the workers and the run
// totals, all on the stopped clock.
struct stoppedRun {
    stoppedRun(int downloadWorkers, int databaseWorkers) : workers(downloadWorkers, databaseWorkers) {
        workers.now = &stoppedClock;
        progress.now = &stoppedClock;
        progress.reset();
    }

    memorySpool spool{int64_t{1} << 30, 64 << 20};
    workerStatus workers;
    liveRunProgress progress;
};

const std::string totals = "total runtime: 0s; downloaded: 0 B, 0 records; inserted: 0 B, 0 records";

TEST(LiveWorkerStatus, ShortTerminalKeepsTheFirstLinesAndTheTotals) {
    // Eight rows: six for the area, one for the last log line above it and
    // one for the cursor below.
    const int rows = 8;
    PseudoTerminal pty(120, rows);
    stoppedRun run(4, 4);
    liveWorkerStatus live(pty.Writer(), run.workers, run.spool, run.progress);
    EXPECT_FALSE(live.Write("log line\n").err);

    Replayed seen;
    auto shows = [&](const Screen& all) {
        seen = pty.Replay();
        return seen.lines == all && seen.Screen().size() == std::min(all.size(), size_t{rows - 1});
    };
    // Eleven lines: the blank one, four download workers, the spool, four
    // database workers and the totals.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return shows({"log line", "", "download worker 1: waiting for a task",
                          "download worker 2: waiting for a task", "download worker 3: waiting for a task",
                          "… and 6 more lines", totals});
        },
        Scaled(5s), 10ms))
        << seen.Dump();

    // Without the download workers the spool line and the first database
    // workers move up into the rows they left.
    live.hideDownloadWorkers();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return shows({"log line", "", "spool queue: [------------------] 0 B / 1.00 GB threshold (0%)",
                          "database worker 1: waiting for database setup",
                          "database worker 2: waiting for database setup", "… and 2 more lines", totals});
        },
        Scaled(5s), 10ms))
        << seen.Dump();

    // Closing takes the whole area away and leaves no copy of it behind.
    live.Close();
    pty.Writer().Write("after\n");
    EXPECT_TRUE(WaitUntil([&] { return shows({"log line", "after"}); }, Scaled(5s), 10ms)) << seen.Dump();
}

TEST(LiveWorkerStatus, WideResourceNamesLeaveNoCopiesBehind) {
    // Two download workers on resources named in 20 CJK characters, in an
    // 80x24 terminal: their lines are 81 columns wide in 61 code points.
    PseudoTerminal pty(80, 24);
    stoppedRun run(2, 1);
    std::string name;
    for (int i = 0; i < 20; ++i) name += "資";
    run.workers.downloading(1, name, "data");
    run.workers.downloading(2, name, "data");
    liveWorkerStatus live(pty.Writer(), run.workers, run.spool, run.progress);

    const Screen area = {"",
                         "download worker 1: downloading " + name + "/data (0…",
                         "download worker 2: downloading " + name + "/data (0…",
                         "spool queue: [------------------] 0 B / 1.00 GB threshold (0%)",
                         "database worker 1: waiting for database setup",
                         totals};
    Replayed seen;
    auto shows = [&](const Screen& all) {
        seen = pty.Replay();
        return seen.lines == all;
    };
    // Each log line shows only after a redraw: a few of them, one after the
    // other, span as many redraws.
    Screen logged;
    for (int n = 1; n <= 5; ++n) {
        const std::string line = "log line " + std::to_string(n);
        EXPECT_FALSE(live.Write(line + "\n").err);
        logged.push_back(line);
        Screen want = logged;
        want.insert(want.end(), area.begin(), area.end());
        ASSERT_TRUE(WaitUntil([&] { return shows(want); }, Scaled(5s), 10ms)) << seen.Dump();
    }

    live.Close();
    pty.Writer().Write("after\n");
    logged.push_back("after");
    EXPECT_TRUE(WaitUntil([&] { return shows(logged); }, Scaled(5s), 10ms)) << seen.Dump();
}

}  // namespace
}  // namespace kestrum
