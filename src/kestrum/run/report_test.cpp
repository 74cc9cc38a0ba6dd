/*
 * Pins the report text byte for byte for a full run and for a start stopped early. Also checks the
 * sample cap and its rest line, the counts and the success rule, and file writing: date
 * placeholders resolved in the start's own zone, permissions under several masks, truncation that
 * keeps the mode, an empty path, a missing directory and a failed write. The process mask and
 * working directory are changed only around the call under test and restored before any assertion,
 * so a failing check leaves them as they were.
 */
#include "kestrum/run/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/files.h"

namespace kestrum {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

using namespace std::chrono_literals;
using platform::New;
using platform::Time;
using platform::Zone;

// The separator line, written out.
#define SEP "---- -------- -------- -------- -------- -------- -------- -------- -------- -------- ----"
// The literal is both spliced into expected texts through SEP and compared with reportSeparator,
// so a change to either shows up; ten nine-character pieces make 90 characters.
const std::string sep(SEP);


// The values make every rate come out round: 150 MB over 60 s wall time gives 2.50 MB/sec, over
// 150 s of worker time 1.00 MB/sec; 120000 records over 80 s give 1500 records/sec, over 240 s 500
// records/sec; 80 MB over 240 s is 341.33 KB/sec.
PerformanceReport FullPerformance() {
    PerformanceReport p;
    p.DownloadTasks = 12;
    p.DownloadSegments = 30;
    p.DownloadBytes = 150LL * 1048576;
    p.DownloadWallDuration = 60s;
    p.DownloadWorkerDuration = 150s;
    p.SpoolWaitDuration = 2500ms;
    p.SpoolPeakBytes = 512LL * 1048576;
    p.DBTasks = 12;
    p.DBRecords = 120000;
    p.DBBytes = 80LL * 1048576;
    p.DBWallDuration = 80s;
    p.DBWorkerDuration = 240s;
    p.DBSQLDuration = 90250ms;
    p.DBStatements = 150;
    p.Resources.push_back(ResourcePerformanceReport{"orders"});
    return p;
}

// Fills every section: 26 errors for orders go one past the sample limit and give one rest line,
// and two for customers bring the record-error total to 28. ReportConfig is built by position, so
// its values follow the field order.
Report FullReport() {
    Report r = NewReport();
    r.AcknowledgementMessage = "Certificaat verlengd voor ACME.";
    r.Advisories = {{"WARN", "Please upgrade", "https://example.com/upgrade"}, {"INFO", "Maintenance tonight", ""}};
    r.CustomerCode = "ACME01";
    // The zone is fixed at +01:00 and the text is formatted in that zone, so the expected
    // wall-clock time does not depend on the host's zone.
    r.SetStartedAt(Time::FromCivil(2026, 12, 14, 9, 5, 7, 0, Zone::Fixed(3600, "CET")));
    // 127 seconds renders as "2m7s" on the Duur line.
    r.Duration = 127s;
    r.RecordsCreated = 120000;
    r.TotalJobs = 3;
    r.Config =
        ReportConfig{"2026-01-01", "2026-12-31", "orders,customers,invoices", "audit", "42", 4, 8, 1000, true, false};
    r.JobError("invoices", "stream?end=2026-12-31&start=2026-01-01", New("HTTP status 500"));
    for (int i = 1; i <= 26; ++i) r.ResourceError("orders", New("row " + std::to_string(i) + ": bad date"));
    r.ResourceError("customers", New("row 3: name too long"));
    r.ResourceError("customers", New("row 9: missing key"));
    r.Performance = FullPerformance();
    return r;
}

TEST(Report, RendersAFullRunByteForByte) {
    const std::string want =
        "Hierbij het verslag van de volgende Kestrum-download:\n"
        "\n"
        "Certificaat verlengd voor ACME.\n"
        "\n"
        "Kestrum client version check:\n"
        "- [WARN] Please upgrade (https://example.com/upgrade)\n"
        "- [INFO] Maintenance tonight\n"
        "Klantcode: ACME01\n"
        "Gestart op: 2026-12-14 09:05:07\n"
        "Duur: 2m7s\n"
        "\n"
        "Periode: 2026-01-01 t/m 2026-12-31\n"
        "Include: orders,customers,invoices\n"
        "Exclude: audit\n"
        "Schema version: 42\n"
        "Download workers: 4\n"
        "Database workers: 8\n"
        "Database batch rows: 1000\n"
        "Keep existing records: true\n"
        "Drop unselected tables: false\n"
        "\n"
        "Totaal aantal jobs: 3\n"
        SEP "\n"
        "\n"
        "Performance:\n"
        "Download van tidewell: 150.00 MB in 1m0s wandkloktijd (2.50 MB/sec totaal), 12 responses, 30 "
        "spoolsegmenten\n"
        "Cumulatieve download-worker-tijd: 2m30s (1.00 MB/sec)\n"
        "Cumulatieve spool-wachttijd: 2.5s\n"
        "Maximale spool queue-grootte: 512.00 MB\n"
        "Schrijven naar database: 120000 records in 1m20s wandkloktijd (1500 records/sec totaal, 1.00 MB/sec "
        "totaal)\n"
        "Cumulatieve database-worker-tijd: 4m0s (500 records/sec, 341.33 KB/sec), SQL-tijd 1m30.25s, "
        "SQL-statements 150\n"
        "\n"
        SEP "\n"
        "\n"
        "Aantal jobs mislukt: 1\n"
        "- invoices/stream?end=2026-12-31&start=2026-01-01: HTTP status 500\n"
        "\n"
        SEP "\n"
        "\n"
        "Aantal records met ongeldige data: 28\n"
        "- orders: 26 records\n"
        "- customers: 2 records\n"
        "\n"
        "orders:\n"
        "- row 1: bad date\n"
        "- row 2: bad date\n"
        "- row 3: bad date\n"
        "- row 4: bad date\n"
        "- row 5: bad date\n"
        "- row 6: bad date\n"
        "- row 7: bad date\n"
        "- row 8: bad date\n"
        "- row 9: bad date\n"
        "- row 10: bad date\n"
        "- row 11: bad date\n"
        "- row 12: bad date\n"
        "- row 13: bad date\n"
        "- row 14: bad date\n"
        "- row 15: bad date\n"
        "- row 16: bad date\n"
        "- row 17: bad date\n"
        "- row 18: bad date\n"
        "- row 19: bad date\n"
        "- row 20: bad date\n"
        "- row 21: bad date\n"
        "- row 22: bad date\n"
        "- row 23: bad date\n"
        "- row 24: bad date\n"
        "- row 25: bad date\n"
        "- (en nog 1 fout hier niet weergegeven).\n"
        "\n"
        "customers:\n"
        "- row 3: name too long\n"
        "- row 9: missing key\n"
        "\n"
        SEP "\n"
        "\n"
        "Dit verslag is automatisch gegenereerd door Kestrum 5.0.0.\n";
    // A single mismatched byte anywhere fails the comparison, which pins both the order of the
    // sections and the blank lines between them.
    auto got = FullReport().Render();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got.value(), want);
    EXPECT_EQ(sep.size(), 90u);
    EXPECT_EQ(reportSeparator(), sep);
}

// No acknowledgement, configuration or performance data: the bounds print as "onbegrensd", the
// Include and Exclude lines and the performance block are left out, and only the blank line before
// the separator remains.
TEST(Report, RendersAStoppedStartByteForByte) {
    Report r = NewReport();
    r.Advisories = {{"ERROR", "Upgrade required", "https://example.com/u"}};
    r.StartupError =
        "startup stopped by client version check [ERROR]: Upgrade required (https://example.com/u) "
        "(version-check-stop-level=ERROR)";
    r.CustomerCode = "ACME01";
    r.SetStartedAt(Time::FromCivil(2026, 3, 1, 23, 59, 58, 0, Zone::Fixed(0)));
    r.Duration = 1s;
    const std::string want =
        "Hierbij het verslag van de volgende Kestrum-download:\n"
        "\n"
        "Download afgebroken tijdens opstarten: startup stopped by client version check [ERROR]: Upgrade "
        "required (https://example.com/u) (version-check-stop-level=ERROR)\n"
        "Kestrum client version check:\n"
        "- [ERROR] Upgrade required (https://example.com/u)\n"
        "Klantcode: ACME01\n"
        "Gestart op: 2026-03-01 23:59:58\n"
        "Duur: 1s\n"
        "\n"
        "Periode: onbegrensd t/m onbegrensd\n"
        "Schema version: \n"
        "Download workers: 0\n"
        "Database workers: 0\n"
        "Database batch rows: 0\n"
        "Keep existing records: false\n"
        "Drop unselected tables: false\n"
        "\n"
        "Totaal aantal jobs: 0\n"
        "\n"
        SEP "\n"
        "\n"
        "Aantal jobs mislukt: 0\n"
        "\n"
        SEP "\n"
        "\n"
        "Aantal records met ongeldige data: 0\n"
        "\n"
        SEP "\n"
        "\n"
        "Dit verslag is automatisch gegenereerd door Kestrum 5.0.0.\n";
    auto got = r.Render();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), want);
    // Fails only because of StartupError; there are no job or record errors.
    EXPECT_FALSE(r.Successful());
}

// Cases sit on both sides of the limit of 25 kept texts, including the first count that produces a
// rest line and a plural rest line.
TEST(Report, KeptErrorsAndTheRestLine) {
    struct Case {
        int errors;
        int kept;
        std::string restLine;  // empty: none
    };
    Case cases[] = {
        {1, 1, ""},
        {25, 25, ""},
        {26, 25, "- (en nog 1 fout hier niet weergegeven).\n"},
        {30, 25, "- (en nog 5 fouten hier niet weergegeven).\n"},
    };
    for (const auto& c : cases) {
        Report r = NewReport();
        for (int i = 0; i < c.errors; ++i) r.ResourceError("t", New("e" + std::to_string(i)));
        ASSERT_EQ(r.ResourceErrors.size(), 1u);
        const auto& re = r.ResourceErrors[0];
        EXPECT_EQ(static_cast<int>(re.Errors.size()), c.kept) << c.errors;
        EXPECT_EQ(re.ErrorCount(), c.errors);
        EXPECT_EQ(re.MaxErrorsExceeded(), c.errors > 25 ? c.errors - 25 : 0);
        // The last kept text is the one at index kept-1, so the earliest errors are kept and the
        // later ones are dropped.
        EXPECT_EQ(re.Errors.back(), "e" + std::to_string(c.kept - 1));
        std::string text = r.Render().value();
        std::string block = "t:\n";
        for (int i = 0; i < c.kept; ++i) block += "- e" + std::to_string(i) + "\n";
        // The block must end in the optional rest line, a blank line and a separator, so this is
        // the last table block and no extra text follows the kept errors.
        block += c.restLine + "\n" SEP "\n";
        EXPECT_NE(text.find(block), std::string::npos) << c.errors << "\n" << text;
        // The summary line uses the singular "record" only for a count of exactly one.
        EXPECT_NE(
            text.find("- t: " + std::string(c.errors == 1 ? "1 record\n" : std::to_string(c.errors) + " records\n")),
            std::string::npos);
    }
}

TEST(Report, CountsAndSuccess) {
    Report r = NewReport();
    EXPECT_TRUE(r.Successful());
    EXPECT_EQ(r.ErrorCount(), 0);
    r.ResourceError("a", New("x"));
    r.ResourceError("A", New("y"));  // names are exact: a second entry
    r.ResourceError("a", New("z"));
    EXPECT_EQ(r.ResourceErrors.size(), 2u);
    EXPECT_EQ(r.TotalResourceErrorCount(), 3);
    EXPECT_FALSE(r.Successful());
    r.JobError("b", "stream", New("boom"));
    EXPECT_EQ(r.ErrorCount(), 4);
    ASSERT_EQ(r.JobErrors.size(), 1u);
    EXPECT_EQ(r.JobErrors[0].Error, "boom");

    Report onlyJob = NewReport();
    onlyJob.JobError("b", "stream", New("boom"));
    EXPECT_FALSE(onlyJob.Successful());
    Report stopped = NewReport();
    stopped.StartupError = "stopped";
    EXPECT_FALSE(stopped.Successful());
    // A start-up error makes the run unsuccessful yet adds nothing to ErrorCount.
    EXPECT_EQ(stopped.ErrorCount(), 0);
}

TEST(ReportWriteFile, ReplacesEveryDatePlaceholderAndCreates0600LessTheMask) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    Report r = FullReport();
    // 23:30 UTC is already the next day at +01:00: the start's own zone counts.
    Time start = Time::FromCivil(2026, 12, 13, 23, 30, 0, 0, Zone::UTC()).In(Zone::Fixed(3600, "CET"));
    // Masks 0, 022 and 0277 give 0600, 0600 and 0400 on the new file; the mask is restored before
    // any assertion, so a failure leaves the process mask as it was.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        mode_t old = ::umask(mask);
        // Three placeholders in a single name, one of them in a directory part reached through
        // "/..", so every occurrence must be replaced; the dated directory is created first so
        // that the path resolves.
        std::string name = dir.Path() + "/{date}/../report-{date}-" + std::to_string(mask) + "-{date}.txt";
        std::filesystem::create_directory(dir.Path() + "/2026-12-14");
        auto got = r.WriteFile(name, start);
        ::umask(old);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        const std::string want =
            dir.Path() + "/2026-12-14/../report-2026-12-14-" + std::to_string(mask) + "-2026-12-14.txt";
        EXPECT_EQ(got.value(), want);
        EXPECT_EQ(ReadFile(want), r.Render().value());
        struct stat st {};
        ASSERT_EQ(::stat(want.c_str(), &st), 0);
        // 0600, 0600 and 0400: the mask applies to the created file.
        EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask) << "umask " << mask;
    }
}

TEST(ReportWriteFile, TruncatesAnExistingFileAndKeepsItsMode) {
    TempDir dir;
    std::string path = dir.Path() + "/report.txt";
    {
        // The 100000 bytes are far longer than an empty report, so any leftover bytes after the
        // write would break the equality below.
        std::ofstream out(path);
        out << std::string(100000, 'x');
    }
    // 0664 has bits that the 0277 mask would remove, so reading back 0664 shows the existing mode
    // was kept rather than set again.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    Report r = NewReport();
    mode_t old = ::umask(0277);
    auto got = r.WriteFile(path, Time::Now());
    ::umask(old);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(ReadFile(path), r.Render().value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(ReportWriteFile, EmptyPathWritesNothing) {
    TempDir dir;
    // Runs in the empty temporary directory, so any file created under an empty or relative name
    // would appear there; the old directory is restored before the checks.
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.Path());
    auto got = FullReport().WriteFile("", Time::Now());
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(ReportWriteFile, MissingDirectoryIsAnError) {
    TempDir dir;
    std::string path = dir.Path() + "/missing/report-{date}.txt";
    auto got = NewReport().WriteFile(path, Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, Zone::UTC()));
    ASSERT_FALSE(got.ok());
    // The message names the path with its placeholder already replaced, and opening the file does
    // not create the missing directory.
    EXPECT_EQ(got.error().Message(),
              "open " + dir.Path() + "/missing/report-2026-01-02.txt: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing"));
}

// A device that takes no data (a full disk) fails the write, named so.
TEST(ReportWriteFile, AFailedWriteIsAnError) {
    // Writes to /dev/full fail with no space left, which checks that a write error is returned
    // with the path it concerns.
    auto got = NewReport().WriteFile("/dev/full", Time::Now());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "write /dev/full: No space left on device");
}

}  // namespace
}  // namespace kestrum
