#include "kestrum/config/config_parser.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "kestrum/config/dsn.h"
#include "kestrum/config/advisory_level.h"
#include "kestrum/config/dates.h"
#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Sprintf;
using platform::Time;

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return isUpper(c) || isLower(c) || isDigit(c) || c == '_'; }

bool scanCustomerCode(std::string_view s) {
    if (s.size() < 6 || !isUpper(s[0]) || !isUpper(s[1])) return false;
    for (size_t i = 2; i < 6; ++i) {
        if (!isDigit(s[i])) return false;
    }
    if (s.size() == 6) return true;
    if (s[6] != '_' || s.size() == 7) return false;
    for (size_t i = 7; i < s.size(); ++i) {
        if (!isDigit(s[i])) return false;
    }
    return true;
}

bool scanConnector(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isLower(c) && !isDigit(c) && c != '_') return false;
    }
    return true;
}

bool scanIdentifier(std::string_view s) {
    for (char c : s) {
        if (!isWord(c)) return false;
    }
    return true;
}

bool matches(const std::string& text, const textPattern& pattern) { return pattern.Match(text); }

}  // namespace

const textPattern customerCodePattern{"^[A-Z]{2}[0-9]{4}(_[0-9]+)?$", scanCustomerCode};
const textPattern connectorPattern{"^[a-z0-9_]+$", scanConnector};
const textPattern identifierPattern{"^\\w*$", scanIdentifier};
const Time minimumDate = Time::Unix(946684800);

Result<int> parseConfigInt(const configuration& store, std::string_view key, std::string_view def, int min,
                           int max) {
    std::string text = store.Get(key, def);
    Result<int64_t> n = platform::ParseInt(text, 64);
    if (!n.ok()) return n.error();
    if (n.value() < min || n.value() > max) return Errorf("waarde moet tussen %d en %d liggen", min, max);
    return static_cast<int>(n.value());
}

Result<bool> parseConfigBool(const configuration& store, std::string_view key, std::string_view def) {
    return platform::ParseBool(platform::TrimSpace(store.Get(key, def)));
}

Result<int64_t> parseByteSize(std::string_view input) {
    std::string upper = platform::ToUpper(input);
    std::string_view text = platform::TrimSpace(upper);
    static const std::pair<std::string_view, int64_t> suffixes[] = {
        {"GB", 1073741824}, {"G", 1073741824}, {"MB", 1048576}, {"M", 1048576},
        {"KB", 1024},       {"K", 1024},       {"B", 1},
    };
    int64_t multiplier = 1;
    for (const auto& [suffix, mult] : suffixes) {
        if (platform::HasSuffix(text, suffix)) {
            text = platform::TrimSpace(text.substr(0, text.size() - suffix.size()));
            multiplier = mult;
            break;
        }
    }
    Result<int64_t> n = platform::ParseInt(text, 64);
    if (!n.ok()) return n.error();
    if (n.value() <= 0) return platform::New("waarde moet groter dan 0 zijn");
    if (n.value() > INT64_MAX / multiplier) return platform::New("waarde is te groot");
    return n.value() * multiplier;
}

Result<std::optional<Time>> parseOptionalDateAt(std::string_view text, const Time& now) {
    if (platform::TrimSpace(text).empty()) return std::optional<Time>();
    Result<Time> t = parseDateAt(text, now);
    if (!t.ok()) return t.error();
    if (t.value().Before(minimumDate)) return platform::New("datum ligt voor 2000-01-01");
    return std::optional<Time>(t.value());
}

Result<std::optional<Time>> parseOptionalDate(std::string_view text) {
    return parseOptionalDateAt(text, Time::Now());
}

Result<KestrumConfig> loadConfig(const configuration& store) {
    return loadConfigAt(store, Time::Now(), osHostname);
}

Result<KestrumConfig> loadConfigAt(const configuration& store, const Time& now, const hostnameLookup& hostname) {
    KestrumConfig cfg;
    if (Error err = loadConfigInto(store, now, hostname, cfg)) return err;
    return cfg;
}

Error loadConfigInto(const configuration& store, const Time& now, const hostnameLookup& hostname,
                     KestrumConfig& cfg) {
    Result<decodeResult> decoded = decodeConfigFile(store);
    if (!decoded.ok()) return decoded.error();
    if (!decoded->unused.empty()) {
        std::string paths;
        for (const std::string& p : decoded->unused) {
            if (!paths.empty()) paths += ", ";
            paths += p;
        }
        std::string cleaned;
        for (char c : paths) {
            if (c == '[') cleaned += '.';
            else if (c != ']') cleaned += c;
        }
        return Errorf("onbekende instelling(en): %s", cleaned);
    }

    cfg = KestrumConfig();
    std::vector<std::string> problems;
    auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
    auto invalid = [&](std::string_view name, const Error& cause) {
        problem(Sprintf("%s is ongeldig: %s", name, cause.Message()));
    };

    // 1. Stage.
    cfg.Stage = platform::ToLower(platform::TrimSpace(store.Get("kestrum.stage", "")));
    if (cfg.Stage.empty()) {
        problem("[kestrum] stage is verplicht; gebruik development, staging of production");
    } else if (cfg.Stage != "local" && cfg.Stage != "development" && cfg.Stage != "staging" &&
               cfg.Stage != "production") {
        problem(Sprintf("[kestrum] stage kan alleen development, staging of production zijn en niet %s", cfg.Stage));
    }

    // 2. Customer code.
    cfg.CustomerCode = platform::ToUpper(platform::TrimSpace(store.Get("kestrum.customer-code", "")));
    if (cfg.CustomerCode.empty()) {
        problem("[kestrum] customer-code is verplicht");
    } else if (!matches(cfg.CustomerCode, customerCodePattern)) {
        problem("[kestrum] customer-code moet voldoen aan formaat XX0000 of XX0000_0");
    }

    // 3. Time zone.
    if (std::string tz = store.Get("kestrum.timezone", ""); !tz.empty()) {
        Result<platform::Zone> zone = platform::Zone::Load(tz);
        if (zone.ok()) cfg.Timezone = zone.value();
        else problem(Sprintf("[kestrum] %s is geen geldige tijdzone", tz));
    }

    // 4 and 5. Database type and connection string.
    cfg.Driver = platform::ToLower(store.Get("database.type", "mssql"));
    db::DatabaseConfig dbc;
    dbc.Username = store.Get("database.username", "");
    dbc.Password = store.Get("database.password", "");
    dbc.Database = store.Get("database.database", "");
    dbc.Hostname = store.Get("database.hostname", "");
    dbc.Port = store.Get("database.port", "");
    dbc.Options = store.Get("database.options", "");
    dbc.ODBC = store.Get("database.odbc", "");
    if (cfg.Driver == "mssql") cfg.DSN = db::mssqlBuildDSN(dbc, cfg.Timezone);
    else if (cfg.Driver == "mysql") cfg.DSN = db::mysqlBuildDSN(dbc, cfg.Timezone);
    else if (cfg.Driver == "sqlite3") cfg.DSN = db::sqlite3BuildDSN(dbc, cfg.Timezone);
    else problem(Sprintf("[database] type onbekend: %s", cfg.Driver));

    // 6 to 8. The global date window.
    if (auto start = parseOptionalDateAt(store.Get("kestrum.start", "now/y-1y"), now); start.ok()) {
        cfg.Start = start.value();
    } else {
        invalid("[kestrum] start", start.error());
    }
    if (auto end = parseOptionalDateAt(store.Get("kestrum.end", "now-1d"), now); end.ok()) {
        cfg.End = end.value();
    } else {
        invalid("[kestrum] end", end.error());
    }
    if (cfg.Start && cfg.End && cfg.Start->After(*cfg.End)) problem("[kestrum] start mag niet na end liggen");

    // 9 to 13. Workers and the spool.
    auto integer = [&](const char* key, const char* name, const char* def, int min, int max, int& out) {
        Result<int> n = parseConfigInt(store, key, def, min, max);
        if (n.ok()) out = n.value();
        else invalid(name, n.error());
    };
    auto bytes = [&](const char* key, const char* name, const char* def, int64_t& out) {
        Result<int64_t> n = parseByteSize(store.Get(key, def));
        if (n.ok()) out = n.value();
        else invalid(name, n.error());
    };
    auto boolean = [&](const char* key, const char* name, const char* def, bool& out) {
        Result<bool> b = parseConfigBool(store, key, def);
        if (b.ok()) out = b.value();
        else invalid(name, b.error());
    };
    PipelineConfig& p = cfg.Pipeline;
    integer("kestrum.download-workers", "[kestrum] download-workers", "4", 1, 4, p.DownloadWorkers);
    integer("database.workers", "[database] workers", "4", 1, 64, p.DatabaseWorkers);
    integer("database.batch-rows", "[database] batch-rows", "1024", 1, 10000, p.DatabaseBatchRows);
    bytes("queue.download-threshold-bytes", "[queue] download-threshold-bytes", "1073741824",
          p.QueueDownloadThresholdBytes);
    bytes("queue.segment-max-bytes", "[queue] segment-max-bytes", "67108864", p.QueueSegmentMaxBytes);

    // 14. Fixed retry policy.
    p.Retry = 5;
    p.RetryPause = std::chrono::seconds(30);

    // 15 to 18.
    boolean("kestrum.log-jobs", "[kestrum] log-jobs", "true", p.LogJobs);
    integer("kestrum.pagesize", "[kestrum] pagesize", "200000", 1, 1000000, cfg.PageSize);
    boolean("kestrum.keep-existing-records", "[kestrum] keep-existing-records", "false", cfg.KeepExistingRecords);
    boolean("kestrum.drop-unselected-tables", "[kestrum] drop-unselected-tables", "true", cfg.DropUnselectedTables);

    // 19. The [resource.<name>] sections.
    resourceOverrides sections = parseResourceConfigOverridesAt(decoded->file.Resource, now);
    cfg.ResourceOverrides = std::move(sections.overrides);
    for (std::string& s : sections.problems) problem(std::move(s));

    // 20. Connector, not trimmed.
    cfg.CertConnector = store.Get("kestrum.connector", "");
    if (cfg.CertConnector.empty()) {
        problem("[kestrum] connector is verplicht");
    } else if (!matches(cfg.CertConnector, connectorPattern)) {
        problem("[kestrum] connector mag alleen kleine letters, cijfers en underscores bevatten");
    }

    // 21.
    cfg.Include = store.Get("kestrum.include", "");
    cfg.Exclude = store.Get("kestrum.exclude", "");
    cfg.ReportFile = store.Get("kestrum.report-file", "");

    // 22.
    std::string level = store.Get("kestrum.version-check-stop-level", "ERROR");
    cfg.AdvisoryStopLevel = platform::ToUpper(platform::TrimSpace(level));
    if (Result<std::string> l = parseAdvisoryStopLevel(level); !l.ok()) {
        invalid("[kestrum] version-check-stop-level", l.error());
    }

    // 23. Certificate identifier; CertId is derived whatever the check says.
    std::string identifier = store.Get("certificate.identifier", "");
    if (!matches(identifier, identifierPattern)) {
        problem("[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten");
    }
    cfg.CertId = certificateIdentifier(identifier, hostname);

    // 24. Proxy.
    if (std::string proxy = store.Get("kestrum.proxy", ""); !proxy.empty()) {
        Result<URL> u = parseURL(proxy);
        if (u.ok()) cfg.Proxy = u.value();
        else problem(Sprintf("[kestrum] proxy is geen geldige url: %s", u.error().Message()));
    }

    if (!problems.empty()) {
        std::string text;
        for (size_t i = 0; i < problems.size(); ++i) {
            if (i) text += "\n";
            text += problems[i];
        }
        return platform::New(text);
    }
    return Error();
}

}  // namespace kestrum
