/*
 * Turns a decoded configuration store into a KestrumConfig. Settings the decoder did not use are
 * refused first. Then one validation pass reads every setting, fills the configuration and
 * collects all problems instead of stopping at the first. Helpers parse bounded integers,
 * booleans, byte sizes with unit suffixes and optional dates. Hand-written scanners check the
 * formats of the customer code, connector and identifier. The current time and the host name
 * lookup are parameters, so tests can fix them.
 */
#include "kestrum/config/config_parser.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "kestrum/config/advisory_level.h"
#include "kestrum/config/dates.h"
#include "kestrum/config/deployment.h"
#include "kestrum/config/dialect.h"
#include "kestrum/config/settings.h"
#include "platform/host.h"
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

// Accepts two capital letters and four digits, optionally followed by "_" and at least one digit.
// AB1234 and AB1234_12 pass; AB1234_ and AB123 fail.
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

// Accepts a text that is not empty and holds only lower-case ASCII letters, digits and
// underscores.
bool scanConnector(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isLower(c) && !isDigit(c) && c != '_') return false;
    }
    return true;
}

// Accepts the empty text, just as the "*" in its pattern does.
bool scanIdentifier(std::string_view s) {
    for (char c : s) {
        if (!isWord(c)) return false;
    }
    return true;
}

}  // namespace

// Each pattern carries its regular expression text together with a scanner that accepts the same
// texts.
const textPattern customerCodePattern{"^[A-Z]{2}[0-9]{4}(_[0-9]+)?$", scanCustomerCode};
const textPattern connectorPattern{"^[a-z0-9_]+$", scanConnector};
const textPattern identifierPattern{"^\\w*$", scanIdentifier};
// The earliest allowed date. parseOptionalDateAt refuses earlier ones with a message that names
// 2000-01-01.
const Time minimumDate = Time::Unix(946684800);

Error outsideBounds(int min, int max) { return Errorf("waarde moet tussen %d en %d liggen", min, max); }

// Parses the untrimmed text from store.Get as a 64-bit integer and checks the bounds on that
// value. So a number beyond the int range is refused before the cast instead of being cut short by
// it.
Result<int> parseConfigInt(const configuration& store, std::string_view key, std::string_view def, int min,
                           int max) {
    std::string text = store.Get(key, def);
    Result<int64_t> n = platform::ParseInt(text, 64);
    if (!n.ok()) return n.error();
    if (n.value() < min || n.value() > max) return outsideBounds(min, max);
    return static_cast<int>(n.value());
}

// Unlike integers, booleans are trimmed before parsing.
Result<bool> parseConfigBool(const configuration& store, std::string_view key, std::string_view def) {
    return platform::ParseBool(platform::TrimSpace(store.Get(key, def)));
}

Result<int64_t> parseByteSize(std::string_view input) {
    // The upper-cased copy is kept in a named string because text is a view into it.
    std::string upper = platform::ToUpper(input);
    std::string_view text = platform::TrimSpace(upper);
    // Longer suffixes come first. If B were tried before GB, "10GB" would leave "10G", which does
    // not parse.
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
    // Zero and negative sizes are refused, so "0 KB" is not accepted.
    if (n.value() <= 0) return platform::New("waarde moet groter dan 0 zijn");
    // The product is checked by division before multiplying. For example, " 2 mb " becomes 2 with
    // MB, giving 2 × 1048576 = 2097152; a GB count above INT64_MAX / 1073741824 is refused.
    if (n.value() > INT64_MAX / multiplier) return platform::New("waarde is te groot");
    return n.value() * multiplier;
}

Result<std::optional<Time>> parseOptionalDateAt(std::string_view text, const Time& now) {
    // A blank text means no bound, not an error.
    if (platform::TrimSpace(text).empty()) return std::optional<Time>();
    Result<Time> t = parseDateAt(text, now);
    if (!t.ok()) return t.error();
    if (t.value().Before(minimumDate)) return platform::New("datum ligt voor 2000-01-01");
    return std::optional<Time>(t.value());
}

Result<std::optional<Time>> parseOptionalDate(std::string_view text) {
    return parseOptionalDateAt(text, Time::Now());
}

namespace {

// "onbekende instelling(en): extra, kestrum.colour, resource.orders.colour":
// the decoder's paths in its order, a resource's name in brackets written
// as the part of a key that it is.
Error unknownSettings(const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& path : paths) {
        if (!names.empty()) names += ", ";
        for (char c : path) {
            if (c == '[') names += '.';
            else if (c != ']') names += c;
        }
    }
    return Errorf("onbekende instelling(en): %s", names);
}

// One validation pass over the store. Each step reads its settings through
// their rows of the settings table and fills its fields of the
// configuration whatever its checks give; a failed check adds a problem and
// the pass goes on.
class configValidation {
public:
    // Holds only references, so the store, the time, the lookup and the target must outlive the
    // pass. loadConfigInto meets this by using the object as a temporary.
    configValidation(const configuration& store, const Time& now, const hostnameLookup& hostname,
                     KestrumConfig& cfg)
        : store_(store), now_(now), hostname_(hostname), cfg_(cfg) {}

    // Every step in the order in which the problems are reported; the
    // problems joined one per line, or no error.
    Error Run(const std::map<std::string, resourceConfigFile>& resourceSections) {
        // checkTimezone must run before buildConnectionString, which passes the loaded zone to the
        // dialect.
        checkStage();
        checkCustomerCode();
        checkTimezone();
        buildConnectionString();
        checkDateWindow();
        readPipeline();
        readTableDefaults();
        readResourceSections(resourceSections);
        checkConnector();
        readSelectionAndReport();
        checkAdvisoryStopLevel();
        checkCertificateIdentifier();
        checkProxy();
        // Nothing returns early, so every step has filled its fields even when problems are
        // reported.
        if (problems_.empty()) return Error();
        std::string lines;
        for (size_t i = 0; i < problems_.size(); ++i) {
            if (i) lines += '\n';
            lines += problems_[i];
        }
        return platform::New(lines);
    }

private:
    void problem(std::string text) { problems_.push_back(std::move(text)); }
    void invalid(const setting& s, const Error& cause) {
        problem(Sprintf("%s is ongeldig: %s", s.label(), cause.Message()));
    }

    // The readers of the kinds whose problem is "<label> is ongeldig:
    // <cause>"; a value that fails gives the field's zero value.
    std::string text(const setting& s) const { return store_.Get(s.key(), s.defaultText); }
    int integer(const setting& s) {
        Result<int> n = parseConfigInt(store_, s.key(), s.defaultText, s.min, s.max);
        if (!n.ok()) invalid(s, n.error());
        return n.ok() ? n.value() : 0;
    }
    int64_t byteSize(const setting& s) {
        Result<int64_t> n = parseByteSize(text(s));
        if (!n.ok()) invalid(s, n.error());
        return n.ok() ? n.value() : 0;
    }
    bool boolean(const setting& s) {
        Result<bool> b = parseConfigBool(store_, s.key(), s.defaultText);
        if (!b.ok()) invalid(s, b.error());
        return b.ok() && b.value();
    }
    std::optional<Time> dateBound(const setting& s) {
        Result<std::optional<Time>> d = parseOptionalDateAt(text(s), now_);
        if (!d.ok()) invalid(s, d.error());
        // A failed date becomes no bound, so checkDateWindow skips the order check for it.
        return d.ok() ? d.value() : std::nullopt;
    }

    void checkStage() {
        const setting& s = settings::stage;
        // Trimmed and lower-cased before the check, so " Production " is accepted as production.
        cfg_.Stage = platform::ToLower(platform::TrimSpace(text(s)));
        if (cfg_.Stage.empty()) {
            problem(s.label() + " is verplicht; gebruik development, staging of production");
        } else if (!isStage(cfg_.Stage)) {
            problem(Sprintf("%s kan alleen development, staging of production zijn en niet %s", s.label(), cfg_.Stage));
        }
    }

    void checkCustomerCode() {
        const setting& s = settings::customerCode;
        // Upper-cased first, so ab1234 passes as AB1234.
        cfg_.CustomerCode = platform::ToUpper(platform::TrimSpace(text(s)));
        if (cfg_.CustomerCode.empty()) {
            problem(s.label() + " is verplicht");
        } else if (!customerCodePattern.Match(cfg_.CustomerCode)) {
            problem(s.label() + " moet voldoen aan formaat XX0000 of XX0000_0");
        }
    }

    // An empty name is no zone; the message names the section and the
    // text, not the key.
    void checkTimezone() {
        const setting& s = settings::timezone;
        // Not trimmed, unlike the stage. A zone that fails to load leaves Timezone at the default
        // set by the reset in loadConfigInto.
        std::string name = text(s);
        if (name.empty()) return;
        Result<platform::Zone> zone = platform::Zone::Load(name);
        if (zone.ok()) cfg_.Timezone = zone.value();
        else problem(Sprintf("[%s] %s is geen geldige tijdzone", s.section, name));
    }

    // The dialect of [database] type builds the connection string from the
    // other texts of [database] and the zone, absent when there is none.
    void buildConnectionString() {
        // Lower-cased but not trimmed before the dialect lookup.
        cfg_.Driver = platform::ToLower(text(settings::databaseType));
        const DatabaseConfig c{
            .Username = text(settings::databaseUsername),
            .Password = text(settings::databasePassword),
            .Database = text(settings::databaseName),
            .Hostname = text(settings::databaseHostname),
            .Port = text(settings::databasePort),
            .Options = text(settings::databaseOptions),
            .ODBC = text(settings::databaseODBC),
        };
        if (const dialectName* dialect = findDialect(cfg_.Driver)) {
            cfg_.DSN = dialect->buildDSN(c, cfg_.Timezone);
        } else {
            problem(Sprintf("%s onbekend: %s", settings::databaseType.label(), cfg_.Driver));
        }
    }

    // Start and end, then, when both are bounds, their order.
    void checkDateWindow() {
        cfg_.Start = dateBound(settings::start);
        cfg_.End = dateBound(settings::end);
        if (cfg_.Start && cfg_.End && cfg_.Start->After(*cfg_.End)) {
            // The message names start by its label and end by its bare name.
            problem(Sprintf("%s mag niet na %s liggen", settings::start.label(), settings::end.name));
        }
    }

    // Workers, batches and the spool; the retry policy has no key.
    void readPipeline() {
        PipelineConfig& p = cfg_.Pipeline;
        p.DownloadWorkers = integer(settings::downloadWorkers);
        p.DatabaseWorkers = integer(settings::databaseWorkers);
        p.DatabaseBatchRows = integer(settings::databaseBatchRows);
        p.QueueDownloadThresholdBytes = byteSize(settings::queueDownloadThresholdBytes);
        p.QueueSegmentMaxBytes = byteSize(settings::queueSegmentMaxBytes);
        p.Retry = 5;
        p.RetryPause = std::chrono::seconds(30);
        p.LogJobs = boolean(settings::logJobs);
    }

    // The global settings of every table, of which a [resource.<name>]
    // section may override the first two.
    void readTableDefaults() {
        cfg_.PageSize = integer(settings::pageSize);
        cfg_.KeepExistingRecords = boolean(settings::keepExistingRecords);
        cfg_.DropUnselectedTables = boolean(settings::dropUnselectedTables);
    }

    void readResourceSections(const std::map<std::string, resourceConfigFile>& sections) {
        // The section parser reports its own problems. They are appended after those of the
        // earlier steps, keeping the report order of Run.
        resourceOverrides parsed = parseResourceConfigOverridesAt(sections, now_);
        cfg_.ResourceOverrides = std::move(parsed.overrides);
        for (std::string& p : parsed.problems) problem(std::move(p));
    }

    // The connector is not trimmed: a blank is refused with the others.
    void checkConnector() {
        const setting& s = settings::connector;
        // Stored untrimmed, so " orders" fails the pattern because of its leading blank.
        cfg_.CertConnector = text(s);
        if (cfg_.CertConnector.empty()) {
            problem(s.label() + " is verplicht");
        } else if (!connectorPattern.Match(cfg_.CertConnector)) {
            problem(s.label() + " mag alleen kleine letters, cijfers en underscores bevatten");
        }
    }

    void readSelectionAndReport() {
        cfg_.Include = text(settings::include);
        cfg_.Exclude = text(settings::exclude);
        cfg_.ReportFile = text(settings::reportFile);
    }

    void checkAdvisoryStopLevel() {
        const setting& s = settings::versionCheckStopLevel;
        std::string level = text(s);
        // The stored level is normalized even when it is invalid. The parse gets the raw text and
        // trims and upper-cases it in the same way, so both agree.
        cfg_.AdvisoryStopLevel = platform::ToUpper(platform::TrimSpace(level));
        if (Result<std::string> l = parseAdvisoryStopLevel(level); !l.ok()) invalid(s, l.error());
    }

    // CertId is derived whatever the check says.
    void checkCertificateIdentifier() {
        const setting& s = settings::certificateIdentifier;
        std::string identifier = text(s);
        // The empty text passes the pattern and then leads to the host name fallback.
        if (!identifierPattern.Match(identifier)) {
            problem(s.label() + " gedeelte mag alleen letters, cijfers en underscores bevatten");
        }
        // A refused configured text such as a-b is still stored unchanged as CertId, because
        // certificateIdentifier returns a non-empty configured text as it is.
        cfg_.CertId = certificateIdentifier(identifier, hostname_);
    }

    // An empty text is no proxy.
    void checkProxy() {
        const setting& s = settings::proxy;
        std::string proxy = text(s);
        // An empty text leaves Proxy at its default.
        if (proxy.empty()) return;
        Result<URL> u = parseURL(proxy);
        if (u.ok()) cfg_.Proxy = u.value();
        else problem(Sprintf("%s is geen geldige url: %s", s.label(), u.error().Message()));
    }

    const configuration& store_;
    const Time& now_;
    const hostnameLookup& hostname_;
    KestrumConfig& cfg_;
    std::vector<std::string> problems_;
};

}  // namespace

Result<KestrumConfig> loadConfig(const configuration& store) {
    // Uses the current time and the machine's host name lookup.
    return loadConfigAt(store, Time::Now(), platform::Hostname);
}

Result<KestrumConfig> loadConfigAt(const configuration& store, const Time& now, const hostnameLookup& hostname) {
    KestrumConfig cfg;
    // Builds into a local value, so the caller gets a configuration only on success.
    if (Error err = loadConfigInto(store, now, hostname, cfg)) return err;
    return cfg;
}

Error loadConfigInto(const configuration& store, const Time& now, const hostnameLookup& hostname,
                     KestrumConfig& cfg) {
    Result<decodeResult> decoded = decodeConfigFile(store);
    if (!decoded.ok()) return decoded.error();
    // Unused settings are refused before any validation runs. So one run reports either unknown
    // settings or validation problems, never both.
    if (!decoded->unused.empty()) return unknownSettings(decoded->unused);
    // Reset so that no field of an earlier configuration survives. On a decode failure or unknown
    // settings, cfg is left untouched.
    cfg = KestrumConfig();
    // Only the resource sections of the decoded file are passed on. Every other setting is read
    // from the store itself.
    return configValidation(store, now, hostname, cfg).Run(decoded->file.Resource);
}

}  // namespace kestrum
