#include "kestrum/config/config_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "kestrum/config/advisory_level.h"

namespace kestrum {
namespace {

using platform::Result;
using platform::Time;
using platform::Zone;

Time fixedNow() {
    // Monday 17 March 2025, 10:30 in Amsterdam.
    return Time::FromCivil(2025, 3, 17, 10, 30, 0, 0, Zone::Load("Europe/Amsterdam").value());
}

Result<std::string> testHost() { return std::string("build-01.example"); }

// The smallest valid configuration, isolated from the process environment.
configuration baseStore() {
    configuration s;
    s.SetEnvironment({});
    s.SetFileValue("kestrum.stage", "development");
    s.SetFileValue("kestrum.customer-code", "AB1234");
    s.SetFileValue("kestrum.connector", "conn");
    s.SetFileValue("database.type", "sqlite3");
    s.SetFileValue("database.database", "data");
    return s;
}

Result<KestrumConfig> load(const configuration& s) { return loadConfigAt(s, fixedNow(), testHost); }

std::string day(const std::optional<Time>& t) { return t ? t->FormatDate() : "none"; }

TEST(LoadConfig, Defaults) {
    auto cfg = load(baseStore());
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->Stage, "development");
    EXPECT_EQ(cfg->CustomerCode, "AB1234");
    EXPECT_EQ(cfg->Driver, "sqlite3");
    EXPECT_EQ(cfg->DSN, "data.db?cache=shared");
    EXPECT_EQ(day(cfg->Start), "2024-01-01");
    EXPECT_EQ(day(cfg->End), "2025-03-16");
    EXPECT_EQ(cfg->PageSize, 200000);
    EXPECT_FALSE(cfg->KeepExistingRecords);
    EXPECT_TRUE(cfg->DropUnselectedTables);
    EXPECT_EQ(cfg->AdvisoryStopLevel, "ERROR");
    EXPECT_FALSE(cfg->Timezone);
    EXPECT_FALSE(cfg->Proxy);
    EXPECT_EQ(cfg->CertConnector, "conn");
    EXPECT_EQ(cfg->CertId, "build01example");
    EXPECT_TRUE(cfg->ResourceOverrides.empty());
    const PipelineConfig& p = cfg->Pipeline;
    EXPECT_EQ(p.DownloadWorkers, 4);
    EXPECT_EQ(p.DatabaseWorkers, 4);
    EXPECT_EQ(p.DatabaseBatchRows, 1024);
    EXPECT_EQ(p.QueueDownloadThresholdBytes, 1073741824);
    EXPECT_EQ(p.QueueSegmentMaxBytes, 67108864);
    EXPECT_EQ(p.Retry, 5);
    EXPECT_EQ(p.RetryPause, std::chrono::seconds(30));
    EXPECT_TRUE(p.LogJobs);

    // The real clock and host name serve the same way.
    auto real = loadConfig(baseStore());
    EXPECT_TRUE(real.ok()) << real.error().Message();
    EXPECT_FALSE(real->CertId.empty());

    configuration noType = baseStore();
    noType.SetFileValue("database.type", "");
    EXPECT_EQ(load(noType).error().Message(), "[database] type onbekend: ");
}

TEST(LoadConfig, AcceptedValues) {
    struct {
        const char* key;
        const char* value;
        std::function<void(const KestrumConfig&)> check;
    } cases[] = {
        {"kestrum.stage", " Production ", [](auto& c) { EXPECT_EQ(c.Stage, "production"); }},
        {"kestrum.stage", "local", [](auto& c) { EXPECT_EQ(c.Stage, "local"); }},
        {"kestrum.customer-code", " ab1234_2 ", [](auto& c) { EXPECT_EQ(c.CustomerCode, "AB1234_2"); }},
        {"kestrum.timezone", "Europe/Amsterdam", [](auto& c) { EXPECT_EQ(c.Timezone->Name(), "Europe/Amsterdam"); }},
        {"database.type", "MySQL", [](auto& c) { EXPECT_EQ(c.Driver, "mysql"); }},
        {"kestrum.start", "", [](auto& c) { EXPECT_FALSE(c.Start); }},
        {"kestrum.start", "   ", [](auto& c) { EXPECT_FALSE(c.Start); }},
        {"kestrum.end", "", [](auto& c) { EXPECT_FALSE(c.End); }},
        {"kestrum.start", "2000-01-01", [](auto& c) { EXPECT_EQ(day(c.Start), "2000-01-01"); }},
        {"kestrum.start", "yesterday", [](auto& c) { EXPECT_EQ(day(c.Start), day(c.End)); }},
        {"kestrum.download-workers", "1", [](auto& c) { EXPECT_EQ(c.Pipeline.DownloadWorkers, 1); }},
        {"database.workers", "64", [](auto& c) { EXPECT_EQ(c.Pipeline.DatabaseWorkers, 64); }},
        {"database.batch-rows", "+10000", [](auto& c) { EXPECT_EQ(c.Pipeline.DatabaseBatchRows, 10000); }},
        {"kestrum.pagesize", "1000000", [](auto& c) { EXPECT_EQ(c.PageSize, 1000000); }},
        {"queue.segment-max-bytes", "64 mb", [](auto& c) { EXPECT_EQ(c.Pipeline.QueueSegmentMaxBytes, 67108864); }},
        {"queue.segment-max-bytes", " 2k ", [](auto& c) { EXPECT_EQ(c.Pipeline.QueueSegmentMaxBytes, 2048); }},
        {"queue.download-threshold-bytes", "8589934591G",
         [](auto& c) { EXPECT_EQ(c.Pipeline.QueueDownloadThresholdBytes, 8589934591LL * 1073741824LL); }},
        {"queue.download-threshold-bytes", "500b",
         [](auto& c) { EXPECT_EQ(c.Pipeline.QueueDownloadThresholdBytes, 500); }},
        {"kestrum.log-jobs", " F ", [](auto& c) { EXPECT_FALSE(c.Pipeline.LogJobs); }},
        {"kestrum.keep-existing-records", "True", [](auto& c) { EXPECT_TRUE(c.KeepExistingRecords); }},
        {"kestrum.drop-unselected-tables", "0", [](auto& c) { EXPECT_FALSE(c.DropUnselectedTables); }},
        {"kestrum.version-check-stop-level", " warn ", [](auto& c) { EXPECT_EQ(c.AdvisoryStopLevel, "WARN"); }},
        {"kestrum.version-check-stop-level", "never", [](auto& c) { EXPECT_EQ(c.AdvisoryStopLevel, "NEVER"); }},
        {"kestrum.include", " orders, invoices ", [](auto& c) { EXPECT_EQ(c.Include, " orders, invoices "); }},
        {"kestrum.report-file", "report-{date}.txt", [](auto& c) { EXPECT_EQ(c.ReportFile, "report-{date}.txt"); }},
        {"certificate.identifier", "site_7", [](auto& c) { EXPECT_EQ(c.CertId, "site_7"); }},
        {"kestrum.proxy", "http://user:p%40ss@proxy.local:3128",
         [](auto& c) {
             ASSERT_TRUE(c.Proxy);
             EXPECT_EQ(c.Proxy->Host, "proxy.local");
             EXPECT_EQ(c.Proxy->Port, "3128");
             EXPECT_EQ(c.Proxy->Password, "p@ss");
         }},
    };
    for (const auto& c : cases) {
        configuration s = baseStore();
        s.SetOverride(c.key, c.value);
        auto cfg = load(s);
        ASSERT_TRUE(cfg.ok()) << c.key << "=" << c.value << ": " << cfg.error().Message();
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        c.check(cfg.value());
    }
}

TEST(LoadConfig, EachCheckHasItsMessage) {
    struct {
        const char* key;
        const char* value;
        const char* want;
    } cases[] = {
        {"kestrum.stage", "", "[kestrum] stage is verplicht; gebruik development, staging of production"},
        {"kestrum.stage", " ", "[kestrum] stage is verplicht; gebruik development, staging of production"},
        {"kestrum.stage", "Test", "[kestrum] stage kan alleen development, staging of production zijn en niet test"},
        {"kestrum.customer-code", "", "[kestrum] customer-code is verplicht"},
        {"kestrum.customer-code", "AB12345", "[kestrum] customer-code moet voldoen aan formaat XX0000 of XX0000_0"},
        {"kestrum.customer-code", "AB1234_", "[kestrum] customer-code moet voldoen aan formaat XX0000 of XX0000_0"},
        {"kestrum.timezone", "Mars/Base", "[kestrum] Mars/Base is geen geldige tijdzone"},
        {"kestrum.timezone", " Europe/Amsterdam", "[kestrum]  Europe/Amsterdam is geen geldige tijdzone"},
        {"database.type", "Oracle", "[database] type onbekend: oracle"},
        {"database.type", " mysql", "[database] type onbekend:  mysql"},
        {"kestrum.start", "1999-12-31", "[kestrum] start is ongeldig: datum ligt voor 2000-01-01"},
        {"kestrum.start", "NOW-1d",
         "[kestrum] start is ongeldig: cannot parse \"NOW-1d\" as an RFC 3339 date-time: expected a four-digit year "
         "at position 1, found \"NOW-1d\""},
        {"kestrum.end", "now/2d",
         "[kestrum] end is ongeldig: invalid date expression \"now/2d\": a truncation takes no count other than 1 at "
         "position 5, found \"2d\""},
        {"kestrum.start", "today", "[kestrum] start mag niet na end liggen"},
        {"kestrum.download-workers", "5", "[kestrum] download-workers is ongeldig: waarde moet tussen 1 en 4 liggen"},
        {"kestrum.download-workers", "0", "[kestrum] download-workers is ongeldig: waarde moet tussen 1 en 4 liggen"},
        {"kestrum.download-workers", " 4", "[kestrum] download-workers is ongeldig: parsing \" 4\": invalid syntax"},
        {"kestrum.download-workers", "", "[kestrum] download-workers is ongeldig: parsing \"\": invalid syntax"},
        {"kestrum.download-workers", "99999999999999999999",
         "[kestrum] download-workers is ongeldig: parsing \"99999999999999999999\": value out of range"},
        {"kestrum.download-workers", "9223372036854775807",
         "[kestrum] download-workers is ongeldig: waarde moet tussen 1 en 4 liggen"},
        {"database.workers", "65", "[database] workers is ongeldig: waarde moet tussen 1 en 64 liggen"},
        {"database.batch-rows", "10001", "[database] batch-rows is ongeldig: waarde moet tussen 1 en 10000 liggen"},
        {"database.batch-rows", "1e3", "[database] batch-rows is ongeldig: parsing \"1e3\": invalid syntax"},
        {"queue.download-threshold-bytes", "-1",
         "[queue] download-threshold-bytes is ongeldig: waarde moet groter dan 0 zijn"},
        {"queue.segment-max-bytes", "0", "[queue] segment-max-bytes is ongeldig: waarde moet groter dan 0 zijn"},
        {"queue.segment-max-bytes", "9000000000G", "[queue] segment-max-bytes is ongeldig: waarde is te groot"},
        {"queue.segment-max-bytes", "1.5G", "[queue] segment-max-bytes is ongeldig: parsing \"1.5\": invalid syntax"},
        {"queue.segment-max-bytes", "GB", "[queue] segment-max-bytes is ongeldig: parsing \"\": invalid syntax"},
        {"queue.segment-max-bytes", "", "[queue] segment-max-bytes is ongeldig: parsing \"\": invalid syntax"},
        {"kestrum.log-jobs", "", "[kestrum] log-jobs is ongeldig: parsing \"\": invalid syntax"},
        {"kestrum.log-jobs", "yes", "[kestrum] log-jobs is ongeldig: parsing \"yes\": invalid syntax"},
        {"kestrum.pagesize", "0", "[kestrum] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen"},
        {"kestrum.keep-existing-records", "tRue",
         "[kestrum] keep-existing-records is ongeldig: parsing \"tRue\": invalid syntax"},
        {"kestrum.drop-unselected-tables", "2",
         "[kestrum] drop-unselected-tables is ongeldig: parsing \"2\": invalid syntax"},
        {"kestrum.connector", "", "[kestrum] connector is verplicht"},
        {"kestrum.connector", "My_Conn",
         "[kestrum] connector mag alleen kleine letters, cijfers en underscores bevatten"},
        {"kestrum.connector", " conn",
         "[kestrum] connector mag alleen kleine letters, cijfers en underscores bevatten"},
        {"kestrum.version-check-stop-level", "fatal",
         "[kestrum] version-check-stop-level is ongeldig: use INFO, WARN, ERROR or NEVER"},
        {"certificate.identifier", "a-b",
         "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten"},
        {"kestrum.proxy", "http://proxy.local:abc", 
         "[kestrum] proxy is geen geldige url: invalid port: it must be a number from 0 to 65535"},
        {"kestrum.proxy", "proxy.local:3128",
         "[kestrum] proxy is geen geldige url: missing \"//\" after the scheme \"proxy.local\" (expected a URL such "
         "as http://host:port)"},
        {"kestrum.proxy", "//proxy.local:3128",
         "[kestrum] proxy is geen geldige url: missing scheme (expected a URL such as http://host:port)"},
    };
    for (const auto& c : cases) {
        configuration s = baseStore();
        s.SetOverride(c.key, c.value);
        auto cfg = load(s);
        ASSERT_FALSE(cfg.ok()) << c.key << "=" << c.value;
        EXPECT_EQ(cfg.error().Message(), c.want) << c.key << "=" << c.value;
    }
}

TEST(LoadConfig, FieldsAreFilledWhateverTheChecksGive) {
    configuration s = baseStore();
    s.SetOverride("certificate.identifier", "a-b");
    s.SetOverride("kestrum.timezone", "Mars/Base");
    s.SetOverride("database.type", "mysql");
    s.SetOverride("database.username", "u");
    s.SetOverride("database.password", "pw");
    KestrumConfig cfg;
    EXPECT_TRUE(loadConfigInto(s, fixedNow(), testHost, cfg));
    EXPECT_EQ(cfg.CertId, "a-b");
    // Without a valid zone the connection string has no loc parameter.
    EXPECT_EQ(cfg.DSN, "u:pw@/data");

    s.SetOverride("kestrum.timezone", "Europe/Amsterdam");
    s.SetOverride("database.type", " mysql");
    EXPECT_TRUE(loadConfigInto(s, fixedNow(), testHost, cfg));
    EXPECT_EQ(cfg.DSN, "");

    s.SetOverride("database.type", "mysql");
    s.SetOverride("certificate.identifier", "");
    s.SetOverride("database.hostname", "db");
    s.SetOverride("database.port", "3306");
    s.SetOverride("database.options", "parseTime=true");
    auto ok = load(s);
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->DSN, "u:pw@tcp(db:3306)/data?loc=Europe%2FAmsterdam&parseTime=true");

    s.SetOverride("database.type", "mssql");
    s.SetOverride("database.odbc", "kestrumdsn");
    ok = load(s);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->DSN, "dsn=kestrumdsn;uid=u;pwd=pw;database=data;server=db;port=3306;parseTime=true");
}

TEST(LoadConfig, ProblemsComeTogetherInCheckOrder) {
    configuration s;
    s.SetEnvironment({});
    EXPECT_EQ(load(s).error().Message(),
              "[kestrum] stage is verplicht; gebruik development, staging of production\n"
              "[kestrum] customer-code is verplicht\n"
              "[kestrum] connector is verplicht");

    s = baseStore();
    s.SetOverride("certificate.identifier", "a.b");
    s.SetOverride("kestrum.proxy", "http://[::1");
    s.SetOverride("kestrum.version-check-stop-level", "debug");
    s.SetOverride("kestrum.connector", "");
    s.SetOverride("resource.orders.pagesize", "0");
    s.SetOverride("resource.orders.start", "1999-06-01");
    s.SetOverride("kestrum.drop-unselected-tables", "x");
    s.SetOverride("kestrum.pagesize", "x");
    s.SetOverride("kestrum.log-jobs", "x");
    s.SetOverride("queue.segment-max-bytes", "x");
    s.SetOverride("database.workers", "x");
    s.SetOverride("kestrum.end", "2001-01-01");
    s.SetOverride("kestrum.start", "2002-01-01");
    s.SetOverride("database.type", "x");
    s.SetOverride("kestrum.timezone", "x");
    s.SetOverride("kestrum.customer-code", "x");
    s.SetOverride("kestrum.stage", "x");
    EXPECT_EQ(load(s).error().Message(),
              "[kestrum] stage kan alleen development, staging of production zijn en niet x\n"
              "[kestrum] customer-code moet voldoen aan formaat XX0000 of XX0000_0\n"
              "[kestrum] x is geen geldige tijdzone\n"
              "[database] type onbekend: x\n"
              "[kestrum] start mag niet na end liggen\n"
              "[database] workers is ongeldig: parsing \"x\": invalid syntax\n"
              "[queue] segment-max-bytes is ongeldig: parsing \"X\": invalid syntax\n"
              "[kestrum] log-jobs is ongeldig: parsing \"x\": invalid syntax\n"
              "[kestrum] pagesize is ongeldig: parsing \"x\": invalid syntax\n"
              "[kestrum] drop-unselected-tables is ongeldig: parsing \"x\": invalid syntax\n"
              "[resource.orders] start is ongeldig: 1999-06-01\n"
              "[resource.orders] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen\n"
              "[kestrum] connector is verplicht\n"
              "[kestrum] version-check-stop-level is ongeldig: use INFO, WARN, ERROR or NEVER\n"
              "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten\n"
              "[kestrum] proxy is geen geldige url: missing \"]\" in host");

    // Every key that can fail at once, each with its own line, set in
    // reverse so that the store's order cannot pass for the check order.
    s = baseStore();
    s.SetOverride("kestrum.proxy", "//proxy");
    s.SetOverride("certificate.identifier", "a-b");
    s.SetOverride("kestrum.version-check-stop-level", "x");
    s.SetOverride("kestrum.connector", "X");
    s.SetOverride("resource.b.pagesize", "x");
    s.SetOverride("resource.a.keep-existing-records", "x");
    s.SetOverride("resource.a.pagesize", "x");
    s.SetOverride("resource.a.end", "x");
    s.SetOverride("resource.a.start", "x");
    s.SetOverride("kestrum.drop-unselected-tables", "x");
    s.SetOverride("kestrum.keep-existing-records", "x");
    s.SetOverride("kestrum.pagesize", "0");
    s.SetOverride("kestrum.log-jobs", "x");
    s.SetOverride("queue.segment-max-bytes", "0");
    s.SetOverride("queue.download-threshold-bytes", "0");
    s.SetOverride("database.batch-rows", "0");
    s.SetOverride("database.workers", "0");
    s.SetOverride("kestrum.download-workers", "0");
    s.SetOverride("kestrum.end", "1999-01-01");
    s.SetOverride("kestrum.start", "1999-01-01");
    s.SetOverride("database.type", "x");
    s.SetOverride("kestrum.timezone", "x");
    s.SetOverride("kestrum.customer-code", "x");
    s.SetOverride("kestrum.stage", "x");
    EXPECT_EQ(load(s).error().Message(),
              "[kestrum] stage kan alleen development, staging of production zijn en niet x\n"
              "[kestrum] customer-code moet voldoen aan formaat XX0000 of XX0000_0\n"
              "[kestrum] x is geen geldige tijdzone\n"
              "[database] type onbekend: x\n"
              "[kestrum] start is ongeldig: datum ligt voor 2000-01-01\n"
              "[kestrum] end is ongeldig: datum ligt voor 2000-01-01\n"
              "[kestrum] download-workers is ongeldig: waarde moet tussen 1 en 4 liggen\n"
              "[database] workers is ongeldig: waarde moet tussen 1 en 64 liggen\n"
              "[database] batch-rows is ongeldig: waarde moet tussen 1 en 10000 liggen\n"
              "[queue] download-threshold-bytes is ongeldig: waarde moet groter dan 0 zijn\n"
              "[queue] segment-max-bytes is ongeldig: waarde moet groter dan 0 zijn\n"
              "[kestrum] log-jobs is ongeldig: parsing \"x\": invalid syntax\n"
              "[kestrum] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen\n"
              "[kestrum] keep-existing-records is ongeldig: parsing \"x\": invalid syntax\n"
              "[kestrum] drop-unselected-tables is ongeldig: parsing \"x\": invalid syntax\n"
              "[resource.a] start is ongeldig: x\n"
              "[resource.a] end is ongeldig: x\n"
              "[resource.a] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen\n"
              "[resource.a] keep-existing-records is ongeldig: parsing \"x\": invalid syntax\n"
              "[resource.b] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen\n"
              "[kestrum] connector mag alleen kleine letters, cijfers en underscores bevatten\n"
              "[kestrum] version-check-stop-level is ongeldig: use INFO, WARN, ERROR or NEVER\n"
              "[certificate] identifier gedeelte mag alleen letters, cijfers en underscores bevatten\n"
              "[kestrum] proxy is geen geldige url: missing scheme (expected a URL such as http://host:port)");
}

TEST(LoadConfig, UnknownKeysAreReportedAlone) {
    configuration s;
    s.SetEnvironment({});
    s.SetFileValue("kestrum.colour", "blue");
    EXPECT_EQ(load(s).error().Message(), "onbekende instelling(en): kestrum.colour");

    s = baseStore();
    s.SetFileValue("resource.orders.colour", "red");
    s.SetFileValue("extra.key", "1");
    s.SetOverride("kestrum.colour", "blue");
    s.SetOverride("kestrum.stage", "");
    EXPECT_EQ(load(s).error().Message(), "onbekende instelling(en): extra, kestrum.colour, resource.orders.colour");

    // A plain key directly in [resource] does not fit the record at all.
    s = baseStore();
    s.SetFileValue("resource.start", "now");
    s.SetFileValue("kestrum.colour", "blue");
    auto failed = load(s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message().find("onbekende"), std::string::npos) << failed.error().Message();
    EXPECT_NE(failed.error().Message().find("resource[start]"), std::string::npos) << failed.error().Message();
}

// A key that does not fit the record, or that has an empty section or
// resource name, is the decoder's failure alone: no unknown settings, no
// other problem.
TEST(LoadConfig, DecodingFailuresAreReportedAlone) {
    struct tc {
        std::string key;
        std::string err;
    };
    const tc cases[] = {
        {"kestrum.stage.x", "'kestrum.stage' expected a string, got 'map'"},
        {"resource.a.start.x", "'resource[a].start' expected a string, got 'map'"},
        {".stage", "configuration key \".stage\" has no section name"},
        {"resource..start", "configuration key \"resource..start\" has no resource name"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.key);
        configuration s = baseStore();
        s.SetOverride(c.key, "1");
        s.SetOverride("kestrum.colour", "blue");
        s.SetOverride("kestrum.pagesize", "x");
        auto failed = load(s);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().Message(), c.err);
    }
}

TEST(LoadConfig, ResourceSectionsBecomeOverrides) {
    configuration s = baseStore();
    s.SetFileValue("resource.orders.start", "");
    s.SetFileValue("resource.orders.pagesize", " 500 ");
    s.SetFileValue("resource.invoices.end", "2024-06-30");
    s.SetFileValue("resource.invoices.keep-existing-records", "true");
    auto cfg = load(s);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    ASSERT_EQ(cfg->ResourceOverrides.size(), 2u);
    const ResourceConfigOverride& orders = cfg->ResourceOverrides.at("orders");
    EXPECT_TRUE(orders.StartUnbounded);
    EXPECT_FALSE(orders.Start);
    EXPECT_EQ(orders.PageSize, 500);
    const ResourceConfigOverride& invoices = cfg->ResourceOverrides.at("invoices");
    EXPECT_EQ(day(invoices.End), "2024-06-30");
    EXPECT_FALSE(invoices.EndUnbounded);
    EXPECT_EQ(invoices.KeepExistingRecords, true);
}

TEST(ParseByteSize, SuffixesAndLimits) {
    struct {
        const char* text;
        int64_t want;  // 0: refused
    } cases[] = {
        {"1", 1},           {"1b", 1},       {"3K", 3072},          {"3 kb", 3072},
        {"5M", 5242880},    {"2 GB", 2147483648LL}, {" 7g ", 7516192768LL},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775807B", INT64_MAX},
        {"9007199254740991K", 9007199254740991LL * 1024}, {"9007199254740992K", 0},
        {"1 K B", 0},       {"K", 0},        {"-5M", 0},            {"1T", 0},
    };
    for (const auto& c : cases) {
        auto got = parseByteSize(c.text);
        if (c.want == 0) {
            EXPECT_FALSE(got.ok()) << c.text;
        } else {
            ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
            EXPECT_EQ(got.value(), c.want) << c.text;
        }
    }
}

TEST(ParseAdvisoryStopLevel, AcceptsTheFourLevels) {
    for (const char* ok : {"INFO", " warn", "Error ", "\tnever\n"}) {
        EXPECT_TRUE(parseAdvisoryStopLevel(ok).ok()) << ok;
    }
    for (const char* bad : {"", "WARNING", "none", "ERR OR"}) {
        auto got = parseAdvisoryStopLevel(bad);
        ASSERT_FALSE(got.ok()) << bad;
        EXPECT_EQ(got.error().Message(), "use INFO, WARN, ERROR or NEVER");
    }
}

TEST(Patterns, MatchTheWholeText) {
    EXPECT_TRUE(customerCodePattern.Match("AB1234_12"));
    EXPECT_FALSE(customerCodePattern.Match("AB1234\n"));
    EXPECT_FALSE(customerCodePattern.Match("xAB1234"));
    EXPECT_TRUE(connectorPattern.Match("abc_09"));
    EXPECT_FALSE(connectorPattern.Match("abc-09"));
    EXPECT_TRUE(identifierPattern.Match(""));
    EXPECT_TRUE(identifierPattern.Match("Abc_09"));
    EXPECT_FALSE(identifierPattern.Match("h\xc3\xb4st"));
    EXPECT_FALSE(customerCodePattern.Match("AB1234_"));
    EXPECT_FALSE(customerCodePattern.Match("AB12345"));
    // Long values are judged, not a reason to run out of stack.
    EXPECT_TRUE(connectorPattern.Match(std::string(300000, 'a')));
    EXPECT_TRUE(customerCodePattern.Match("AB1234_" + std::string(300000, '7')));
    EXPECT_FALSE(identifierPattern.Match(std::string(300000, 'a') + "-"));
    EXPECT_EQ(minimumDate.FormatRFC3339(), "2000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kestrum
