// Validation of the configuration: every key of [kestrum], [database],
// [queue] and [certificate], and the [resource.<name>] sections, read from the
// layered store into one KestrumConfig.
//
// The keys with their defaults, kinds, bounds and labels are the rows of
// settings.h; this is the order in which they are read and the rules that
// the kinds and the few texts with a rule of their own follow.
//
// loadConfig runs once on the main thread at start-up. Unknown keys are
// reported alone; otherwise every problem is collected and reported together,
// one per line, in the order of the checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/config/certificate_identifier.h"
#include "kestrum/config/config_reader.h"
#include "kestrum/config/resource_config.h"
#include "kestrum/config/url.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kestrum {

// The settings of the download pipeline.
struct PipelineConfig {
    int DownloadWorkers = 0;                  // 1 to 4
    int DatabaseWorkers = 0;                  // 1 to 64
    int DatabaseBatchRows = 0;                // 1 to 10000
    int64_t QueueDownloadThresholdBytes = 0;  // above 0
    int64_t QueueSegmentMaxBytes = 0;         // above 0
    int Retry = 0;                            // always 5
    std::chrono::nanoseconds RetryPause{0};   // always 30 s
    bool LogJobs = false;
};

// The validated configuration; built only by loadConfig and handed around
// by value.
struct KestrumConfig {
    std::string Stage;         // "local", "development", "staging" or "production"
    std::string CustomerCode;  // upper case
    std::string Driver;        // a name of dialectNames: "mssql", "mysql" or "sqlite3"
    std::string DSN;           // the dialect's connection string (holds the password)
    // Absent means unbounded; else 00:00 UTC of a day, not before minimumDate.
    std::optional<platform::Time> Start;
    std::optional<platform::Time> End;
    std::string Include;  // comma-separated table names, unparsed
    std::string Exclude;
    std::string ReportFile;         // empty: no report
    std::string AdvisoryStopLevel;  // "INFO", "WARN", "ERROR" or "NEVER"
    int PageSize = 0;               // 1 to 1000000
    bool KeepExistingRecords = false;
    bool DropUnselectedTables = false;
    std::map<std::string, ResourceConfigOverride> ResourceOverrides;  // by section name
    std::optional<platform::Zone> Timezone;
    PipelineConfig Pipeline;
    std::optional<URL> Proxy;
    std::string CertConnector;
    std::string CertId;
};

// A pattern that a whole text must match. Each is written as the regular
// expression it stands for and matched by a scanner of its own: the standard
// library's regex engine recurses once per character and overflows the stack
// on a long value.
struct textPattern {
    const char* expression;
    bool (*scan)(std::string_view text);
    bool Match(std::string_view text) const { return scan(text); }
};

extern const textPattern customerCodePattern;  // ^[A-Z]{2}[0-9]{4}(_[0-9]+)?$
extern const textPattern connectorPattern;     // ^[a-z0-9_]+$
extern const textPattern identifierPattern;    // ^\w*$
// 2000-01-01 00:00:00 UTC: no configured date lies before it.
extern const platform::Time minimumDate;

// Validates the whole store with the current time and the machine's host name.
platform::Result<KestrumConfig> loadConfig(const configuration& store);
// The same at a given current time (dates) and with a given host-name lookup.
platform::Result<KestrumConfig> loadConfigAt(const configuration& store, const platform::Time& now,
                                             const hostnameLookup& hostname);
// The validation pass itself: fills every field that it can, whatever the
// checks give, and returns the error that loadConfig returns.
platform::Error loadConfigInto(const configuration& store, const platform::Time& now,
                               const hostnameLookup& hostname, KestrumConfig& cfg);

// The cause of an integer outside its bounds: "waarde moet tussen 1 en 4
// liggen".
platform::Error outsideBounds(int min, int max);
// A decimal integer from min to max; the key's text or the default, unchanged.
platform::Result<int> parseConfigInt(const configuration& store, std::string_view key, std::string_view def,
                                     int min, int max);
// A boolean (1 t T true TRUE True / 0 f F false FALSE False) after trimming.
platform::Result<bool> parseConfigBool(const configuration& store, std::string_view key, std::string_view def);
// A byte size above 0: a number with an optional suffix B, K, KB, M, MB, G, GB
// (powers of 1024), in any case, blanks allowed before the suffix.
platform::Result<int64_t> parseByteSize(std::string_view text);
// A date bound: absent for a blank text, else parseDate's date, not before
// minimumDate.
platform::Result<std::optional<platform::Time>> parseOptionalDate(std::string_view text);
platform::Result<std::optional<platform::Time>> parseOptionalDateAt(std::string_view text, const platform::Time& now);

}  // namespace kestrum
