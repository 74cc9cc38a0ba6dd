// Instants to text and the run's log lines, each way side by side.
//
// Instants: one million values as the record parser makes them (a fixed
// offset per value, or the configured zone Europe/Amsterdam; fractions of
// whole milliseconds), turned into the text SQLite stores and into the
// time-of-day text of the MySQL and SQLite dialects: by the general formatter
// with a zone database search per value, as before, and by the direct
// writers with the cached zone stretches. Prints ns per value, best of five.
//
// Log lines: the per-record warning line of an over-long text, 114000 times
// (about 15 MB, as in a run of 800k rows), through the run's log output into
// a real log file and a console file: one write per line to each with the
// formatter's prefix, as before; direct delivery with the new prefix; and
// batched delivery. Prints the wall and CPU time and the writes that reached
// the file and the console, from one thread and from four.
//
//   text_bench [values, default 1000000] [lines, default 114000]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <date/tz.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/run/log_output.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/sql/drivers.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Civil;
using platform::Sprintf;
using platform::Time;
using platform::Zone;

// ---- the formatter's forms, as they were ----

struct zoneRef {
    Zone zone;
    const date::time_zone* tz = nullptr;  // null for a fixed offset
    int fixed = 0;
};

int offsetBefore(const zoneRef& z, int64_t sec) {
    if (!z.tz) return z.fixed;
    return static_cast<int>(z.tz->get_info(date::sys_seconds(std::chrono::seconds(sec))).offset.count());
}

Civil fieldsBefore(const zoneRef& z, const Time& t) {
    Civil c;
    int64_t local = t.UnixSeconds() + offsetBefore(z, t.UnixSeconds());
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t rem = local - days * 86400;
    platform::CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    c.nanosecond = t.Nanosecond();
    return c;
}

std::string sqliteTextBefore(const zoneRef& z, const Time& t) {
    Civil c = fieldsBefore(z, t);
    std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (c.nanosecond) {
        std::string frac = Sprintf("%09d", c.nanosecond);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    int off = offsetBefore(z, t.UnixSeconds());
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += Sprintf("%02d:%02d", off / 3600, off / 60 % 60);
    return out;
}

std::string clockBefore(const zoneRef& z, const Time& t) {
    Civil c = fieldsBefore(z, t);
    return Sprintf("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

std::string prefixBefore(const zoneRef& local) {
    Civil c = fieldsBefore(local, Time::Now());
    return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// ---- instants ----

template <class F>
double bestNsPerValue(size_t n, F&& f) {
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        f();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(n);
        best = std::min(best, ns);
    }
    return best;
}

void benchInstants(size_t n) {
    std::mt19937_64 rng(42);
    const int64_t from = Time::FromCivil(2015, 1, 1, 0, 0, 0, 0, Zone::UTC()).UnixSeconds();
    const int64_t to = Time::FromCivil(2026, 1, 1, 0, 0, 0, 0, Zone::UTC()).UnixSeconds();
    std::uniform_int_distribution<int64_t> secs(from, to);
    std::uniform_int_distribution<int> ms(0, 999);
    std::uniform_int_distribution<int> offs(-12, 14);

    zoneRef ams{Zone::Load("Europe/Amsterdam").value(), date::locate_zone("Europe/Amsterdam"), 0};
    struct value {
        Time t;
        zoneRef z;
    };
    std::vector<value> stamps, configured, clocks;
    stamps.reserve(n);
    configured.reserve(n);
    clocks.reserve(n);
    const int64_t year0 = platform::DaysFromCivil(0, 1, 1) * 86400;
    for (size_t i = 0; i < n; ++i) {
        int off = offs(rng) * 3600;
        zoneRef fixed{Zone::Fixed(off), nullptr, off};
        // Instants of one page lie close together.
        int64_t s = from + (secs(rng) - from) / 1000 + int64_t(i) * 17;
        stamps.push_back({Time(s, ms(rng) * 1000000, fixed.zone), fixed});
        configured.push_back({Time(s, ms(rng) * 1000000, ams.zone), ams});
        clocks.push_back({Time(year0 + int64_t(i % 86400), 0, Zone::UTC()), zoneRef{Zone::UTC(), nullptr, 0}});
    }

    size_t sink = 0;
    auto row = [&](const char* what, const std::vector<value>& vs, auto before, auto direct) {
        double b = bestNsPerValue(n, [&] {
            for (const value& v : vs) sink += before(v.z, v.t).size();
        });
        double d = bestNsPerValue(n, [&] {
            for (const value& v : vs) sink += direct(v.t).size();
        });
        std::printf("%-36s formatter %7.1f ns   direct %7.1f ns   %5.1fx\n", what, b, d, b / d);
    };
    std::printf("instants: %zu values, best of 5\n", n);
    row("sqlite text, offset of the record", stamps, sqliteTextBefore, platform::sql::SQLiteTimeText);
    row("sqlite text, zone Europe/Amsterdam", configured, sqliteTextBefore, platform::sql::SQLiteTimeText);
    row("time of day (dialect Validate)", clocks, clockBefore, [](const Time& t) { return t.FormatClock(); });
    if (sink == 42) std::printf(" ");
}

// ---- log lines ----

// Counts the writes that reach a writer.
class countingWriter : public platform::io::Writer {
public:
    explicit countingWriter(platform::io::Writer& to) : to_(to) {}
    platform::io::IOResult Write(std::string_view data) override {
        writes.fetch_add(1, std::memory_order_relaxed);
        return to_.Write(data);
    }
    std::atomic<long> writes{0};

private:
    platform::io::Writer& to_;
};

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

enum class road { before, direct, batched };

void benchLines(road r, int threads, long lines, const std::string& dir) {
    const std::string logPath = dir + "/bench.log", consolePath = dir + "/console.txt";
    auto logFile = platform::File::Open(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto console = platform::File::Open(consolePath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto* opened : {&logFile, &console}) {
        if (!opened->ok()) {
            std::fprintf(stderr, "%s\n", opened->error().Message().c_str());
            std::exit(1);
        }
    }
    countingWriter countedFile(logFile.value()), countedConsole(console.value());
    auto out = kestrum::newKestrumLogOutput(countedFile, countedConsole);
    zoneRef local{Zone::Local(), nullptr, 0};
    if (const char* tz = std::getenv("TZ"); tz == nullptr || *tz == 0) {
        try {
            local.tz = date::current_zone();
        } catch (...) {
        }
    }
    if (r != road::before) {
        platform::log::SetOutput(out.get(), r == road::batched ? platform::log::Delivery::Batched
                                                               : platform::log::Delivery::Direct);
    }
    platform::Mutex beforeMu;  // the old logger's lock, held while writing

    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            for (long i = t; i < lines; i += threads) {
                int bytes = 256 + int(i % 700);
                if (r == road::before) {
                    std::string line = prefixBefore(local);
                    line += Sprintf(
                        "WARNING: %s.%s exceeds the 255-byte string limit (%d bytes); truncating at a UTF-8 "
                        "character boundary",
                        "events", "payload", bytes);
                    line += '\n';
                    platform::MutexLock lock(&beforeMu);
                    (void)out->Write(line);
                } else {
                    platform::log::Printf(
                        "WARNING: %s.%s exceeds the 255-byte string limit (%d bytes); truncating at a UTF-8 "
                        "character boundary",
                        "events", "payload", bytes);
                }
            }
        });
    }
    for (auto& th : ts) th.join();
    const double logged = std::chrono::duration<double>(Clock::now() - start).count();
    platform::log::Flush();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    platform::log::SetOutput(nullptr);
    const auto size = std::filesystem::file_size(logPath);
    std::printf("%-28s %d thread%s  logged in %6.3f s, all written in %6.3f s, cpu %6.3f s, %7ld file writes, "
                "%7ld console writes, %.1f MB\n",
                r == road::before ? "one write per line, before" : r == road::direct ? "direct delivery" : "batched delivery",
                threads, threads == 1 ? " " : "s", logged, wall, cpu, countedFile.writes.load(),
                countedConsole.writes.load(), double(size) / 1e6);
    out.reset();
}

}  // namespace

int main(int argc, char** argv) {
    size_t values = argc > 1 ? size_t(std::atol(argv[1])) : 1000000;
    long lines = argc > 2 ? std::atol(argv[2]) : 114000;
    benchInstants(values);

    std::string dir = (std::filesystem::temp_directory_path() / "kestrum-text-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    std::printf("log lines: %ld warning lines to a log file and a console file\n", lines);
    for (int threads : {1, 4}) {
        for (road r : {road::before, road::direct, road::batched}) benchLines(r, threads, lines, dir);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
