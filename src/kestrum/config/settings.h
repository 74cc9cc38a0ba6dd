// The table of settings: every key that the configuration file may hold,
// written once, with the section it sits in, its name, the text it has when
// no layer sets it, what kind of text it holds and, for integers, its bounds.
//
// The table drives the rest of the configuration: the decoder takes exactly
// these keys and calls every other key unknown; the validation reads each
// key through its row, and its messages name the row's label; the options
// of a [resource.<name>] section and their environment variables come from
// the resource rows; the start-up listing masks the password of a URL row.
//
// Constants only; safe to read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The section names of the configuration file.
namespace sections {
inline constexpr std::string_view kestrum = "kestrum";
inline constexpr std::string_view database = "database";
inline constexpr std::string_view queue = "queue";
inline constexpr std::string_view certificate = "certificate";
// Written "[resource.<name>]": one section per resource, all with the same
// options.
inline constexpr std::string_view resource = "resource";
}  // namespace sections

// What a setting's text holds. The validation has a reader for each kind
// and names the reader of each row where it reads the row, so the two are
// kept in step by hand; the kind itself is read where the rows are walked
// as a list: the reader of the configuration lifts a date bound whose
// environment variable is empty, the start-up listing masks the password of
// a URL, and the settings' tests parse every default by its kind.
enum class settingKind {
    text,       // as it stands; a few texts have a rule of their own there
    integer,    // a decimal integer from min to max
    boolean,    // 1 t T true TRUE True, or 0 f F false FALSE False
    byteSize,   // above 0, with an optional suffix B, K, KB, M, MB, G or GB
    dateBound,  // a day not before 2000-01-01; a blank text is no bound
    url,        // an http(s) URL whose password the start-up listing masks
};

struct setting {
    std::string_view section;
    std::string_view name;
    // The text when no layer holds the key. A resource option has none: an
    // absent option leaves the global setting in force.
    std::string_view defaultText;
    settingKind kind;
    int min;  // integers only
    int max;

    // The store's key: "kestrum.download-workers"; for a resource option
    // the key in the named resource's section, "resource.orders.pagesize".
    std::string key(std::string_view resource = {}) const;
    // The setting as its messages name it: "[kestrum] download-workers",
    // "[resource.orders] pagesize".
    std::string label(std::string_view resource = {}) const;
};

constexpr setting textSetting(std::string_view section, std::string_view name, std::string_view def = "") {
    return {section, name, def, settingKind::text, 0, 0};
}
constexpr setting integerSetting(std::string_view section, std::string_view name, std::string_view def, int min,
                                 int max) {
    return {section, name, def, settingKind::integer, min, max};
}
constexpr setting booleanSetting(std::string_view section, std::string_view name, std::string_view def) {
    return {section, name, def, settingKind::boolean, 0, 0};
}
constexpr setting byteSizeSetting(std::string_view section, std::string_view name, std::string_view def) {
    return {section, name, def, settingKind::byteSize, 0, 0};
}
constexpr setting dateSetting(std::string_view section, std::string_view name, std::string_view def) {
    return {section, name, def, settingKind::dateBound, 0, 0};
}
constexpr setting urlSetting(std::string_view section, std::string_view name) {
    return {section, name, "", settingKind::url, 0, 0};
}

namespace settings {

// The keys of [kestrum], [database], [queue] and [certificate], in the order
// in which the validation reads them. The texts without a kind of their own
// are checked by a rule of the validation (stage, customer code, time zone,
// database type, connector, stop level, certificate identifier) or taken
// as they stand.
inline constexpr setting stage = textSetting(sections::kestrum, "stage");
inline constexpr setting customerCode = textSetting(sections::kestrum, "customer-code");
inline constexpr setting timezone = textSetting(sections::kestrum, "timezone");
inline constexpr setting databaseType = textSetting(sections::database, "type", "mssql");
inline constexpr setting databaseUsername = textSetting(sections::database, "username");
inline constexpr setting databasePassword = textSetting(sections::database, "password");
inline constexpr setting databaseName = textSetting(sections::database, "database");
inline constexpr setting databaseHostname = textSetting(sections::database, "hostname");
inline constexpr setting databasePort = textSetting(sections::database, "port");
inline constexpr setting databaseOptions = textSetting(sections::database, "options");
inline constexpr setting databaseODBC = textSetting(sections::database, "odbc");
inline constexpr setting start = dateSetting(sections::kestrum, "start", "now/y-1y");
inline constexpr setting end = dateSetting(sections::kestrum, "end", "now-1d");
inline constexpr setting downloadWorkers = integerSetting(sections::kestrum, "download-workers", "4", 1, 4);
inline constexpr setting databaseWorkers = integerSetting(sections::database, "workers", "4", 1, 64);
inline constexpr setting databaseBatchRows = integerSetting(sections::database, "batch-rows", "1024", 1, 10000);
inline constexpr setting queueDownloadThresholdBytes =
    byteSizeSetting(sections::queue, "download-threshold-bytes", "1073741824");
inline constexpr setting queueSegmentMaxBytes = byteSizeSetting(sections::queue, "segment-max-bytes", "67108864");
inline constexpr setting logJobs = booleanSetting(sections::kestrum, "log-jobs", "true");
inline constexpr setting pageSize = integerSetting(sections::kestrum, "pagesize", "200000", 1, 1000000);
inline constexpr setting keepExistingRecords = booleanSetting(sections::kestrum, "keep-existing-records", "false");
inline constexpr setting dropUnselectedTables = booleanSetting(sections::kestrum, "drop-unselected-tables", "true");
inline constexpr setting connector = textSetting(sections::kestrum, "connector");
inline constexpr setting include = textSetting(sections::kestrum, "include");
inline constexpr setting exclude = textSetting(sections::kestrum, "exclude");
inline constexpr setting reportFile = textSetting(sections::kestrum, "report-file");
inline constexpr setting versionCheckStopLevel = textSetting(sections::kestrum, "version-check-stop-level", "ERROR");
inline constexpr setting certificateIdentifier = textSetting(sections::certificate, "identifier");
inline constexpr setting proxy = urlSetting(sections::kestrum, "proxy");
// Not validated: start-up hands the text to the data-server client.
inline constexpr setting schemaVersion = textSetting(sections::kestrum, "schema-version");

// The options of every [resource.<name>] section, in the order in which
// their problems are reported. The page size has the bounds of the global
// one.
inline constexpr setting resourceStart = dateSetting(sections::resource, "start", "");
inline constexpr setting resourceEnd = dateSetting(sections::resource, "end", "");
inline constexpr setting resourcePageSize =
    integerSetting(sections::resource, "pagesize", "", pageSize.min, pageSize.max);
inline constexpr setting resourceKeepExistingRecords =
    booleanSetting(sections::resource, "keep-existing-records", "");

}  // namespace settings

inline constexpr const setting* fixedSettings[] = {
    &settings::stage,
    &settings::customerCode,
    &settings::timezone,
    &settings::databaseType,
    &settings::databaseUsername,
    &settings::databasePassword,
    &settings::databaseName,
    &settings::databaseHostname,
    &settings::databasePort,
    &settings::databaseOptions,
    &settings::databaseODBC,
    &settings::start,
    &settings::end,
    &settings::downloadWorkers,
    &settings::databaseWorkers,
    &settings::databaseBatchRows,
    &settings::queueDownloadThresholdBytes,
    &settings::queueSegmentMaxBytes,
    &settings::logJobs,
    &settings::pageSize,
    &settings::keepExistingRecords,
    &settings::dropUnselectedTables,
    &settings::connector,
    &settings::include,
    &settings::exclude,
    &settings::reportFile,
    &settings::versionCheckStopLevel,
    &settings::certificateIdentifier,
    &settings::proxy,
    &settings::schemaVersion,
};

inline constexpr const setting* resourceSettings[] = {
    &settings::resourceStart,
    &settings::resourceEnd,
    &settings::resourcePageSize,
    &settings::resourceKeepExistingRecords,
};

// The row of an option: of a [resource.<name>] section when the section is
// "resource", else of the fixed sections; null when there is none. Names
// are compared exactly (the store's keys are lower case).
const setting* findSetting(std::string_view section, std::string_view name);

// Whether some row of the fixed sections sits in the section.
bool isFixedSection(std::string_view section);

}  // namespace kestrum
