/*
 * Turns a Report's fields into the Dutch run report and writes it to a file whose name may hold a
 * date placeholder. Job errors are kept one per call, while record errors are grouped per exact
 * table name, with a cap on the texts kept but not on the count. Render emits fixed sections split
 * by separator lines, and every line passes through one helper. WriteFile renders first, then
 * resolves the path, opens, writes and closes, and returns the path it wrote.
 */
#include "kestrum/run/report.h"

#include <fcntl.h>

#include "kestrum/config/version.h"
#include "platform/file.h"
#include "platform/text.h"
#include "strtext/strtext.h"

namespace kestrum {

using platform::Error;
using platform::FormatDuration;
using platform::Sprintf;

// Ten copies of the nine-character "---- ----" with nothing between them, so the line is 90
// characters long and each join reads "--------".
std::string reportSeparator() {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "---- ----";
    return s;
}

// Formats the time once; Render prints StartedAt unchanged, so the report shows the wall-clock
// time in whatever zone t carries.
void Report::SetStartedAt(const platform::Time& t) { StartedAt = t.FormatDateTime(); }

// Job errors have no cap: one entry per call, in call order, holding only the error's message
// text.
void Report::JobError(const std::string& table, const std::string& path, const Error& err) {
    JobErrors.push_back(kestrum::JobError{table, path, err.Message()});
}

// Linear search by exact, case-sensitive table name; a table's entry keeps the position of its
// first error. The count always grows, but a text is added only while fewer than errorSampleLimit
// are kept: the 26th error of a table raises errcount to 26 and leaves 25 texts.
void Report::ResourceError(const std::string& table, const Error& err) {
    for (auto& re : ResourceErrors) {
        if (re.Resource != table) continue;
        if (static_cast<int>(re.Errors.size()) < errorSampleLimit) re.Errors.push_back(err.Message());
        re.errcount++;
        return;
    }
    // First error of this table: a new entry holding its text and a count of 1.
    ResourceErrors.push_back(kestrum::ResourceErrors{table, {err.Message()}, 1});
}

// Sums the counts, not the kept texts, so errors past the sample limit still count.
int Report::TotalResourceErrorCount() const {
    int n = 0;
    for (const auto& re : ResourceErrors) n += re.errcount;
    return n;
}

// StartupError is not counted, so a stopped start can give zero here while Successful is false.
int Report::ErrorCount() const { return TotalResourceErrorCount() + static_cast<int>(JobErrors.size()); }

bool Report::Successful() const { return StartupError.empty() && JobErrors.empty() && TotalResourceErrorCount() == 0; }

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// An empty period bound prints as "onbegrensd" rather than as an empty field.
std::string orUnbounded(const std::string& s) { return s.empty() ? "onbegrensd" : s; }

}  // namespace

// Sections come in a fixed order: header, optional acknowledgement, start-up error and advisories,
// settings, optional performance, failed jobs, the record-error summary with per-table samples,
// and the footer. Nothing here fails, so the result always holds the text.
platform::Result<std::string> Report::Render() const {
    const std::string sep = reportSeparator();
    std::string t;
    // Every line of the report passes here: whatever outside text reached
    // it (a table name, a record error, a database's message) cannot drive
    // a terminal that shows the file; the line ends of joined errors stay.
    auto line = [&t](const std::string& s) {
        platform::AppendHarmless(t, s);
        t += '\n';
    };

    line("Hierbij het verslag van de volgende Kestrum-download:");
    if (!AcknowledgementMessage.empty()) {
        line("");
        line(AcknowledgementMessage);
    }
    line("");
    if (!StartupError.empty()) line("Download afgebroken tijdens opstarten: " + StartupError);
    if (!Advisories.empty()) {
        line("Kestrum client version check:");
        for (const auto& a : Advisories) line("- [" + a.Level + "] " + a.PlainMessage());
    }
    line("Klantcode: " + CustomerCode);
    line("Gestart op: " + StartedAt);
    line("Duur: " + FormatDuration(Duration));
    line("");
    line("Periode: " + orUnbounded(Config.Start) + " t/m " + orUnbounded(Config.End));
    if (!Config.Include.empty()) line("Include: " + Config.Include);
    if (!Config.Exclude.empty()) line("Exclude: " + Config.Exclude);
    line("Schema version: " + Config.SchemaVersion);
    line(Sprintf("Download workers: %d", Config.DownloadWorkers));
    line(Sprintf("Database workers: %d", Config.DatabaseWorkers));
    line(Sprintf("Database batch rows: %d", Config.DatabaseBatchRows));
    line(Sprintf("Keep existing records: %s", boolText(Config.KeepExistingRecords)));
    line(Sprintf("Drop unselected tables: %s", boolText(Config.DropUnselectedTables)));
    line("");
    line(Sprintf("Totaal aantal jobs: %d", TotalJobs));

    const PerformanceReport& p = Performance;
    // The performance block appears only when HasData holds; the blank line after it is written
    // either way, so the next separator always has a blank line before it.
    if (p.HasData()) {
        line(sep);
        line("");
        line("Performance:");
        line(Sprintf("Download van tidewell: %s in %s wandkloktijd (%s totaal), %d responses, %d spoolsegmenten",
                     strtext::Bytes(p.DownloadBytes), FormatDuration(p.DownloadWallDuration), p.DownloadRate(),
                     p.DownloadTasks, p.DownloadSegments));
        line(Sprintf("Cumulatieve download-worker-tijd: %s (%s)", FormatDuration(p.DownloadWorkerDuration),
                     p.DownloadWorkerRate()));
        line("Cumulatieve spool-wachttijd: " + FormatDuration(p.SpoolWaitDuration));
        line("Maximale spool queue-grootte: " + strtext::Bytes(p.SpoolPeakBytes));
        line(Sprintf("Schrijven naar database: %d records in %s wandkloktijd (%s totaal, %s totaal)", p.DBRecords,
                     FormatDuration(p.DBWallDuration), p.DatabaseRecordRate(), p.DatabasePayloadRate()));
        line(Sprintf("Cumulatieve database-worker-tijd: %s (%s, %s), SQL-tijd %s, SQL-statements %d",
                     FormatDuration(p.DBWorkerDuration), p.DatabaseWorkerRecordRate(), p.DatabaseWorkerPayloadRate(),
                     FormatDuration(p.DBSQLDuration), p.DBStatements));
    }
    line("");

    line(sep);
    line("");
    line(Sprintf("Aantal jobs mislukt: %d", JobErrors.size()));
    for (const auto& je : JobErrors) line("- " + je.Resource + "/" + je.Path + ": " + je.Error);
    line("");
    line(sep);
    line("");

    // The summary counts every record error, while the per-table blocks below list only the kept
    // texts.
    line(Sprintf("Aantal records met ongeldige data: %d", TotalResourceErrorCount()));
    for (const auto& re : ResourceErrors)
        line("- " + re.Resource + ": " + pluralize(re.ErrorCount(), "record", "records"));
    line("");
    for (const auto& re : ResourceErrors) {
        line(re.Resource + ":");
        for (const auto& e : re.Errors) line("- " + e);
        // A rest line appears only past the cap: 26 errors keep 25 texts and add "en nog 1 fout".
        if (re.MaxErrorsExceeded() > 0) {
            line("- (en nog " + pluralize(re.MaxErrorsExceeded(), "fout", "fouten") + " hier niet weergegeven).");
        }
        line("");
    }
    line(sep);
    line("");
    line(Sprintf("Dit verslag is automatisch gegenereerd door Kestrum %s.", Version));
    return t;
}

platform::Result<std::string> Report::WriteFile(const std::string& path, const platform::Time& start) const {
    // An empty path returns before rendering, so nothing is created and the caller gets "".
    if (path.empty()) return std::string();
    auto text = Render();
    if (!text.ok()) return text.error();

    const std::string date = start.FormatDate();
    std::string target;
    // Scans left to right and swaps each literal "{date}" for the date; inserted text is not
    // rescanned, and a compare that runs past the end simply fails, so a trailing partial "{dat"
    // is copied as it is.
    for (size_t i = 0; i < path.size();) {
        if (path.compare(i, 6, "{date}") == 0) {
            target += date;
            i += 6;
        } else {
            target += path[i++];
        }
    }

    // A new file has 0600 less the process's file-creation mask; an existing
    // one is truncated and keeps its mode.
    auto file = platform::File::Open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file.ok()) return file.error();
    // Both write and close errors are returned; the resolved path is returned only after a
    // successful close.
    if (Error err = file->Write(text.value()).err) return err;
    if (Error err = file->Close()) return err;
    return target;
}

}  // namespace kestrum
