// A whole download as a user meets it: the program fetches the stand-in
// server's data over loopback HTTP into an SQLite file, writes its log file
// and its report, and ends with the exit status of the outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "cert_service_env.h"
#include "platform/http/http.h"
#include "platform/text.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/mariadb_server.h"
#include "testing/odbc_sqlite.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_server.h"
#include "testing/time_scale.h"
#include "testing/wait.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;

[[maybe_unused]] auto* mariadbEnv = ::testing::AddGlobalTestEnvironment(new kestrum::testing::MariaDBEnvironment);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A data set with one resource whose second record holds a text where an
// integer belongs (a record error), and one whose second record is no
// object at all (the job fails).
const char* const faultyData = R"({
  "serverVersion": "1.4.2",
  "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}],
  "resources": [
    {"version": "2024.1", "table": "items", "capabilities": ["cursor"],
     "structure": [{"name": "id", "type": "integer"}, {"name": "qty", "type": "integer"}], "keys": ["id"],
     "records": [{"id": 1, "qty": 5}, {"id": 2, "qty": "many"}, {"id": 3, "qty": 7}]},
    {"version": "2024.1", "table": "broken", "capabilities": ["cursor"],
     "structure": [{"name": "id", "type": "integer"}], "keys": ["id"],
     "records": [{"id": 1}, [1, 2], {"id": 3}]}
  ]
})";

// A data set of two keyed resources with the given table names: the first
// with the records 1 and 2, the second with 10, 11 and 12.
std::string twoTablesData(const std::string& first, const std::string& second) {
    auto resource = [](const std::string& table, const std::string& records) {
        return R"({"version": "2024.1", "table": ")" + table +
               R"(", "capabilities": ["cursor"], "structure": [{"name": "id", "type": "integer"}], "keys": ["id"], )"
               R"("records": [)" + records + "]}";
    };
    return R"({"serverVersion": "1.4.2", "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}], )"
           R"("resources": [)" + resource(first, R"({"id": 1}, {"id": 2})") + ", " +
           resource(second, R"({"id": 10}, {"id": 11}, {"id": 12})") + "]}";
}

class Download : public e2e::ScratchDirTest<> {
protected:

    // The data server with these arguments, and the certificate service,
    // whose advisory role answers the version check from the given script
    // when there is one.
    void startServer(std::vector<std::string> args = {}, const std::string& advisories = "") {
        args.insert(args.begin(), {"--prefix", "/v0/kestrum"});
        server_ = testsupport::TestServer::Start(args);
        certs_ = std::make_unique<e2e::certServiceForRun>(
            std::vector<std::string>{},
            advisories.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--advisories", advisories});
    }

    // The configuration file: stage "development", no date bounds, the
    // extra lines given, and the [database] lines (an SQLite file "out.db"
    // unless they say otherwise).
    void writeConfig(const std::string& kestrumLines,
                     const std::string& databaseLines = "type = sqlite3\ndatabase = out\n") {
        std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\n"
                                               "stage = development\n"
                                               "customer-code = AB1234\n"
                                               "connector = demo\n"
                                               "start =\n"
                                               "end =\n"
                                            << kestrumLines << "[database]\n"
                                            << databaseLines;
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {"TZ=UTC", "TERM=xterm", "API_GATEWAY_URL=" + server_->BaseURL() + "/v0/kestrum"};
        for (const std::string& c : certs_->Env()) e.push_back(c);
        return e;
    }

    // Removes what a run left, but the data file and the certificate store.
    void clean() {
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            if (n != "data.json" && n != "ssl") fs::remove_all(e.path());
        }
    }

    e2e::processResult run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), KESTRUM_BINARY);
        e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, args, env(), dir_.string());
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The rows of a query through the sqlite3 shell, one line per row.
    std::string sqlite(const std::string& query) {
        e2e::processResult r =
            e2e::runProcess("/usr/bin/sqlite3", {"sqlite3", "-batch", "out.db", query}, {}, dir_.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The run's log files in the directory.
    std::vector<fs::path> logFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().rfind("kestrum-", 0) == 0 && e.path().extension() == ".log") {
                out.push_back(e.path());
            }
        }
        return out;
    }

    // The one log file of the run.
    std::string logText() {
        std::vector<fs::path> files = logFiles();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : ReadFile(files[0]);
    }

    // A POST to the data server's test routes (testserver/README.md).
    void serverPost(const std::string& path, const std::string& body) {
        platform::http::Client client;
        platform::http::Request req;
        req.Method = "POST";
        req.URL = server_->BaseURL() + path;
        req.Body = body;
        auto resp = client.Do(platform::Context::Background(), req);
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        EXPECT_EQ((*resp)->StatusCode, 200);
        EXPECT_FALSE((*resp)->Body->Close());
    }

    void threeRunsKeepTwoTablesApart(const std::string& first, const std::string& second,
                                     const std::string& databaseLines, const std::function<std::string()>& rowsOfBoth);

    std::unique_ptr<testsupport::TestServer> server_;
    std::unique_ptr<e2e::certServiceForRun> certs_;
};

TEST_F(Download, WholeRunWritesRowsLogAndReportAndEndsWithZero) {
    startServer({"--records", "30"},
                R"({"messages": [{"level": "WARN", "message": "Please update", "url": "https://example.invalid/notes"},)"
                R"( {"level": "INFO", "message": "Thanks"}]})");
    writeConfig("pagesize = 7\nreport-file = report-{date}.txt\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 0) << r.err << r.out;

    EXPECT_EQ(sqlite("SELECT count(*) FROM accounts; SELECT count(*) FROM events; SELECT count(*) FROM settings;"),
              "30\n30\n30\n");
    EXPECT_EQ(sqlite("SELECT count(DISTINCT id) FROM accounts;"), "30\n");

    // The log file is named for the start (local time, here UTC) and holds
    // the banner first and then every line the console got.
    std::vector<fs::path> files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(kestrum-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"))) << name;
    const std::string log = ReadFile(files[0]);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Kestrum 5\.0\.0 development \(linux-amd64 [^ ]+\)\n)")))
        << log.substr(0, 200);
    // The advisories follow the banner in the log file, and only there.
    const size_t warn = log.find(" Kestrum client version check [WARN] Please update (https://example.invalid/notes)\n");
    const size_t info = log.find(" Kestrum client version check [INFO] Thanks\n");
    EXPECT_EQ(log.find('\n') + 20, warn) << log.substr(0, 400);
    EXPECT_EQ(log.find('\n', warn) + 20, info) << log.substr(0, 400);
    EXPECT_FALSE(contains(r.out, "Kestrum client version check"));
    // Besides them every line goes to both: standard output is no terminal.
    std::string rest = log;
    if (info != std::string::npos && warn != std::string::npos) rest.erase(warn - 19, log.find('\n', info) + 1 - (warn - 19));
    EXPECT_EQ(rest, r.out);
    // Created with 0666 before the file-creation mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    for (const char* line : {"Received schema version 2024.1\n", "Connected to local database with DSN out.db?cache=shared\n",
                             "Starting 3 jobs\n", "Inserted 90 records\n", "Performance: download from tidewell: ",
                             "Completed successfully in "}) {
        EXPECT_TRUE(contains(r.out, line)) << line;
    }
    // The start-up lines stay on standard error; the run adds nothing there.
    EXPECT_TRUE(contains(r.err, "Connected to the Kestrum server (version 1.4.2)\n"));
    EXPECT_FALSE(contains(r.err, "Kestrum 5.0.0 (development)"));

    // The report is dated by the run's start and readable only by its owner.
    const std::string date = name.substr(8, 10);
    const fs::path report = dir_ / ("report-" + date + ".txt");
    EXPECT_TRUE(contains(r.out, "Wrote report to report-" + date + ".txt\n")) << r.out;
    const std::string text = ReadFile(report);
    EXPECT_TRUE(contains(text, "Klantcode: AB1234\n")) << text;
    EXPECT_TRUE(contains(text, "Totaal aantal jobs: 3\n")) << text;
    EXPECT_TRUE(contains(text, "- [WARN] Please update (https://example.invalid/notes)\n")) << text;
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

// An advisory of a few sentences with a long link reaches the run's log file
// and the report whole.
TEST_F(Download, AdvisoriesOfAFewSentencesReachTheLogFileAndTheReportWhole) {
    const std::string message = "Please update [soon]. " + std::string(1478, 'm');
    const std::string url = "https://example.invalid/notes?release=5.0.0&q=" + std::string(553, 'q');
    startServer({"--records", "1"},
                R"({"messages": [{"level": "WARN", "message": ")" + message + R"(", "url": ")" + url + R"("}]})");
    writeConfig("include = settings\nreport-file = report.txt\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const std::string plain = message + " (" + url + ")";
    EXPECT_TRUE(contains(logText(), " Kestrum client version check [WARN] " + plain + "\n")) << logText();
    EXPECT_TRUE(contains(ReadFile(dir_ / "report.txt"), "\n- [WARN] " + plain + "\n"));
}

// Over HTTPS the data server lets only clients with a certificate of the
// service's CA through: every page of the run presents the enrolled one.
TEST_F(Download, DownloadOverHttpsPresentsTheClientCertificate) {
    certs_ = std::make_unique<e2e::certServiceForRun>();
    testsupport::TempDir dataDir;
    server_ = testsupport::TestServer::StartTLS(certs_->CA(), dataDir, true,
                                                {"--prefix", "/v0/kestrum", "--records", "12"});
    writeConfig("pagesize = 5\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(sqlite("SELECT count(*) FROM accounts; SELECT count(*) FROM events;"), "12\n12\n");
    EXPECT_TRUE(contains(r.out, "Completed successfully in "));
}

// Thousands of tables that the run does not select: the background drop
// removes every one of them, and it is the drop, not the run, that waits
// when both want the SQLite file, so the run's own tables are set up and
// filled all the same.
TEST_F(Download, DropOfThousandsOfUnselectedTablesLetsTheRunGoFirst) {
    constexpr int staleTables = 8000;
    {
        std::ofstream sql(dir_ / "stale.sql");
        sql << "BEGIN;\n";
        for (int i = 0; i < staleTables; ++i) sql << "CREATE TABLE stale_" << i << "(id INT PRIMARY KEY, name TEXT);\n";
        sql << "COMMIT;\n";
    }
    // Some 10 s of work for the shell alone, far longer on a loaded machine.
    e2e::processResult made = e2e::runProcess("/usr/bin/sqlite3", {"sqlite3", "-batch", "out.db", ".read stale.sql"},
                                              {}, dir_.string(), std::chrono::seconds(600));
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(sqlite("SELECT count(*) FROM sqlite_master WHERE type='table';"), std::to_string(staleTables) + "\n");

    startServer({"--records", "2000"});
    writeConfig("pagesize = 500\n");
    // However long the drop takes here, the run waits for it to end.
    e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY}, env(), dir_.string(),
                                           std::chrono::seconds(600));
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << r.err << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    EXPECT_FALSE(contains(r.out, "database is locked"));
    EXPECT_TRUE(contains(r.out, "Removing tables not selected for this download in the background\n"));
    EXPECT_TRUE(contains(r.out, " Removed 8000 tables not selected for this download\n"));
    EXPECT_TRUE(contains(r.out, "Dropping table stale_0 because it is not selected for this download\n"));
    EXPECT_TRUE(contains(r.out, "Inserted 6000 records\n"));
    EXPECT_EQ(sqlite("SELECT count(*) FROM accounts; SELECT count(*) FROM events; SELECT count(*) FROM settings;"),
              "2000\n2000\n2000\n");
    EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"), "accounts\nevents\nsettings\n");
}

// Two resources named alike but for case, in a database that keeps their
// tables apart: run after run, with unselected tables dropped, each table
// is set up as its own and holds its own rows.
void Download::threeRunsKeepTwoTablesApart(const std::string& first, const std::string& second,
                                           const std::string& databaseLines,
                                           const std::function<std::string()>& rowsOfBoth) {
    std::ofstream(dir_ / "data.json") << twoTablesData(first, second);
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("", databaseLines);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        e2e::processResult r = run();
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_FALSE(contains(r.out, "Dropping table")) << r.out;
        EXPECT_EQ(rowsOfBoth(), "1,2\n10,11,12\n");
    }
}

// SQLite folds only the ASCII letters of a name.
TEST_F(Download, SQLiteKeepsTablesNamedAlikeButForAccentedCaseApart) {
    threeRunsKeepTwoTablesApart("\u00C9t", "\u00E9t", "type = sqlite3\ndatabase = out\n", [&] {
        return sqlite("SELECT group_concat(id) FROM (SELECT id FROM `\u00C9t` ORDER BY id);"
                      "SELECT group_concat(id) FROM (SELECT id FROM `\u00E9t` ORDER BY id);");
    });
}

// MariaDB on Linux (lower_case_table_names 0) keeps table names apart by case.
TEST_F(Download, MariaDBKeepsTablesNamedAlikeButForCaseApart) {
    auto mariadb = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(mariadb.ok()) << mariadb.error().Message();
    const kestrum::testing::MariaDBServer& server = *mariadb.value();
    ASSERT_FALSE(server.CreateDatabase("e2e_table_names"));
    const std::string databaseLines = "type = mysql\nusername = root\nhostname = 127.0.0.1\nport = " +
                                      std::to_string(server.Port()) + "\ndatabase = e2e_table_names\n";
    threeRunsKeepTwoTablesApart("Dup", "dup", databaseLines, [&] {
        auto out = server.Run("SELECT GROUP_CONCAT(id ORDER BY id) FROM `Dup`; SELECT GROUP_CONCAT(id ORDER BY id) FROM `dup`;",
                              "e2e_table_names");
        EXPECT_TRUE(out.ok()) << out.error().Message();
        return out.ok() ? out.value() : std::string();
    });
}

// Views in a MariaDB database are no tables of the run: the unselected
// table under one is dropped, the views stay, and neither a view nor a view
// over a table that is gone fails the run, this time or the next.
TEST_F(Download, MariaDBViewsAreNeitherDroppedNorFailTheRun) {
    auto mariadb = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(mariadb.ok()) << mariadb.error().Message();
    const kestrum::testing::MariaDBServer& server = *mariadb.value();
    ASSERT_FALSE(server.CreateDatabase("e2e_views"));
    auto made = server.Run(
        "CREATE TABLE stale (id INT); CREATE VIEW over_stale AS SELECT id FROM stale; "
        "CREATE TABLE gone (id INT); CREATE VIEW over_gone AS SELECT id FROM gone; DROP TABLE gone;",
        "e2e_views");
    ASSERT_TRUE(made.ok()) << made.error().Message();
    startServer({"--records", "3"});
    writeConfig("", "type = mysql\nusername = root\nhostname = 127.0.0.1\nport = " + std::to_string(server.Port()) +
                        "\ndatabase = e2e_views\n");
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        e2e::processResult r = run();
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(contains(r.out, "Dropping table stale because it is not selected for this download\n"), i == 1);
        EXPECT_FALSE(contains(r.out, "Dropping table over_")) << r.out;
        EXPECT_TRUE(contains(r.out, "Removed " + std::string(i == 1 ? "1 tables" : "0 tables"))) << r.out;
        EXPECT_TRUE(contains(r.out, "Inserted 9 records\n")) << r.out;
        auto listed = server.Run(
            "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'e2e_views' "
            "ORDER BY TABLE_NAME;",
            "e2e_views");
        ASSERT_TRUE(listed.ok()) << listed.error().Message();
        EXPECT_EQ(listed.value(),
                  "accounts\tBASE TABLE\nevents\tBASE TABLE\nover_gone\tVIEW\nover_stale\tVIEW\n"
                  "settings\tBASE TABLE\n");
    }
}

// A MariaDB database whose name holds what a connection string escapes is
// the one the run fills, and the log shows its name escaped.
TEST_F(Download, MariaDBDatabaseNamedWithPercentOrSlashIsFilled) {
    auto mariadb = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(mariadb.ok()) << mariadb.error().Message();
    const kestrum::testing::MariaDBServer& server = *mariadb.value();
    startServer({"--records", "3"});
    const struct {
        std::string name, escaped, quoted;
    } cases[] = {{"sales%2024", "sales%252024", "`sales%2024`"}, {"a/b", "a%2Fb", "`a/b`"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        ASSERT_FALSE(server.CreateDatabase(c.name));
        // Decoded, the first name would be "sales 24": there it must not land.
        ASSERT_FALSE(server.CreateDatabase("sales 24"));
        writeConfig("", "type = mysql\nusername = root\nhostname = 127.0.0.1\nport = " + std::to_string(server.Port()) +
                            "\ndatabase = " + c.name + "\n");
        e2e::processResult r = run();
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_TRUE(contains(r.out, " Connected to local database with DSN root:***@tcp(127.0.0.1:" +
                                        std::to_string(server.Port()) + ")/" + c.escaped + "\n"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "Inserted 9 records\n")) << r.out;
        auto counted = server.Run("SELECT COUNT(*) FROM " + c.quoted +
                                  ".accounts; SELECT COUNT(*) FROM information_schema.TABLES "
                                  "WHERE TABLE_SCHEMA = 'sales 24';");
        ASSERT_TRUE(counted.ok()) << counted.error().Message();
        EXPECT_EQ(counted.value(), "3\n0\n");
    }
}

// Resources named "." and "..": each page is asked for at the resource's
// own path, not at the one its dot segment would make of it, and each
// table holds the records of its own resource.
TEST_F(Download, ResourcesNamedDotAndDotDotAreRequestedAsNamed) {
    std::ofstream(dir_ / "data.json") << twoTablesData(".", "..");
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(sqlite("SELECT group_concat(id) FROM (SELECT id FROM \".\" ORDER BY id);"
                     "SELECT group_concat(id) FROM (SELECT id FROM \"..\" ORDER BY id);"),
              "1,2\n10,11,12\n");
}

// Two resources whose names SQLite takes as one table: the second one's
// set-up fails the run with an error that names both, and the table, kept
// from an earlier run, loses nothing.
TEST_F(Download, ResourcesNamingOneTableFailTheRunAndDropNothing) {
    ASSERT_EQ(e2e::runProcess("/usr/bin/sqlite3",
                              {"sqlite3", "-batch", "out.db",
                               "CREATE TABLE FOO (id INT NOT NULL, PRIMARY KEY (id)); INSERT INTO FOO VALUES (99);"},
                              {}, dir_.string())
                  .status,
              0);
    std::ofstream(dir_ / "data.json") << twoTablesData("Foo", "foo");
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("keep-existing-records = true\n");
    e2e::processResult r = run();
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("\nresource (foo|Foo) names the same table as resource (Foo|foo) in this database\n$")))
        << r.err;
    EXPECT_FALSE(contains(r.out, "Dropping table")) << r.out;
    EXPECT_FALSE(contains(r.out, "Recreating table")) << r.out;
    EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE type='table';"), "FOO\n");
    // The row of the earlier run, beside those of the resource that got the table.
    const std::string rows = sqlite("SELECT group_concat(id) FROM (SELECT id FROM FOO ORDER BY id);");
    EXPECT_TRUE(rows == "1,2,99\n" || rows == "10,11,12,99\n") << rows;
}

// A password with ";" reaches SQL Server's ODBC road as one value, and
// neither the console nor the log file shows any of it. The SQLite ODBC
// driver, registered in a private odbcinst.ini, stands in for SQL Server.
TEST_F(Download, ODBCPasswordWithSemicolonStaysSecret) {
    auto odbc = kestrum::testing::UsePrivateODBC();
    ASSERT_TRUE(odbc.ok()) << odbc.error().Message();
    ASSERT_FALSE(kestrum::testing::AddSQLiteDataSource("kestrum_e2e", (dir_ / "ms.db").string()));
    startServer({"--records", "3"});
    writeConfig("exclude = accounts,events,settings\ndrop-unselected-tables = false\n",
                "type = mssql\nodbc = kestrum_e2e\nusername = kestrum\n");
    std::vector<std::string> e = env();
    e.push_back("KESTRUM_DATABASE_PASSWORD=Top;Secret");
    e.push_back("ODBCSYSINI=" + odbc.value());
    e.push_back("ODBCINI=" + odbc.value() + "/odbc.ini");
    e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY}, e, dir_.string());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(contains(r.out, " Connected to local database with DSN dsn=kestrum_e2e;uid=kestrum;pwd=***\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out;
    const std::string log = logText();
    EXPECT_TRUE(contains(log, "pwd=***")) << log;
    for (const std::string& text : {r.out, r.err, log}) EXPECT_FALSE(contains(text, "Secret")) << text;
}

TEST_F(Download, NothingSelectedStillRunsAndSucceeds) {
    startServer({"--records", "3"});
    writeConfig("exclude = accounts,events,settings\nreport-file = report.txt\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(contains(r.out, "Starting 0 jobs\n"));
    EXPECT_TRUE(contains(r.out, "Inserted 0 records\n"));
    EXPECT_FALSE(contains(r.out, "Performance:"));
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"( Completed successfully in \d+s\.\n)"))) << r.out;
    EXPECT_TRUE(contains(ReadFile(dir_ / "report.txt"), "Totaal aantal jobs: 0\n"));
}

// The report is created with 0600 less the file-creation mask, and an
// existing report keeps its mode. The first run enrols the certificate under
// the usual mask; the later ones find it and write nothing into the store.
TEST_F(Download, ReportFileModeFollowsTheMask) {
    startServer({"--records", "3"});
    writeConfig("exclude = accounts,events,settings\n");
    struct tc {
        mode_t mask;
        std::string file;
        mode_t want;
    };
    const tc cases[] = {
        {022, "report-022.txt", 0600},
        {0277, "report-0277.txt", 0400},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.file);
        const mode_t old = ::umask(c.mask);
        e2e::processResult r = run({"--set", "kestrum.report-file=" + c.file});
        ::umask(old);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / c.file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.want);
    }
    ASSERT_EQ(::chmod((dir_ / "report-022.txt").c_str(), 0640), 0);
    const mode_t old = ::umask(0277);
    e2e::processResult r = run({"--set", "kestrum.report-file=report-022.txt"});
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "report-022.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(contains(ReadFile(dir_ / "report-022.txt"), "Totaal aantal jobs: 0\n"));
}

TEST_F(Download, ErrorsEndWithTwoAndAReportThatCannotBeWrittenWithThree) {
    std::ofstream(dir_ / "data.json") << faultyData;
    startServer({"--data", (dir_ / "data.json").string()});
    const std::string banner = "Kestrum 5.0.0 (development)\n";
    struct tc {
        std::string name;
        std::string settings;
        int status;
        std::string message;  // the end of standard error
        std::string completed;
        std::string report;  // a text the report holds; empty: no report file
    };
    const tc cases[] = {
        {"one failed job", "include = broken\nreport-file = report.txt\n", 2,
         "download completed with errors: 1 error\n", "Completed with 1 error in ", "broken"},
        // A record that cannot be converted counts, and so do the failed
        // validation and insert of the same record.
        {"record errors only", "include = items\nreport-file = report.txt\n", 2,
         "download completed with errors: 3 errors\n", "Completed with 3 errors in ", "items"},
        {"errors and no report", "report-file = missing/report.txt\n", 2,
         "download completed with errors: 4 errors\n"
         "error writing report: open missing/report.txt: No such file or directory\n",
         "Completed with 4 errors in ", ""},
        {"clean run and no report", "exclude = items,broken\nreport-file = missing/report.txt\n", 3,
         "download completed successfully, but writing the report failed: open missing/report.txt: No such file or "
         "directory\n",
         "Completed successfully in ", ""},
        {"no report configured", "include = broken\n", 2, "download completed with errors: 1 error\n",
         "Completed with 1 error in ", ""},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        writeConfig(c.settings);
        e2e::processResult r = run();
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_GE(r.err.size(), banner.size() + c.message.size());
        EXPECT_EQ(r.err.substr(r.err.size() - banner.size() - c.message.size()), banner + c.message);
        EXPECT_TRUE(contains(r.out, c.completed)) << r.out;
        if (c.report.empty()) {
            EXPECT_FALSE(contains(r.out, "Wrote report to"));
            EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
        } else {
            EXPECT_TRUE(contains(r.out, "Wrote report to report.txt\n")) << r.out;
            const std::string text = ReadFile(dir_ / "report.txt");
            EXPECT_TRUE(contains(text, c.report)) << text;
        }
    }
}

// A server whose termination records lead back to a cursor already asked
// for would have the run page through the same records forever: the
// resource fails at that page within a few requests, keeps what it wrote,
// and the run ends as with any failed resource, never showing the cursor.
TEST_F(Download, NextCursorThatComesBackFailsTheResourceWithTwo) {
    startServer({"--records", "10"});
    struct tc {
        std::string name;
        std::string nextCursors;  // of the fault, escaped
        int pages;                // requested, the last one naming a cursor again
    };
    // The fault names its cursors for 20 answers only: a run that missed the
    // repeat would end, and fail the test, instead of paging on.
    const tc cases[] = {
        {"the same cursor", "p%2F2%2B%3D", 2},
        {"a cycle of two", "p%2F2%2B%3D,p%2F4%2B%3D", 3},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        writeConfig("pagesize = 2\ninclude = events,settings\nreport-file = report.txt\n");
        serverPost("/_test/reset", "reset");
        serverPost("/_test/fault", "path=/events/stream&times=20&next-cursor=" + c.nextCursors);
        e2e::processResult r = run();
        EXPECT_EQ(r.status, 2) << r.err << r.out;
        const std::string outcome = "download completed with errors: 1 error\n";
        EXPECT_TRUE(r.err.size() >= outcome.size() && r.err.substr(r.err.size() - outcome.size()) == outcome) << r.err;

        int streamRequests = 0;
        for (const auto& request : testsupport::GetJSONLines(server_->BaseURL() + "/_test/requests")) {
            if (request["target"].get<std::string>().rfind("/v0/kestrum/events/stream", 0) == 0) ++streamRequests;
        }
        EXPECT_EQ(streamRequests, c.pages);
        // Every page up to the one that named a cursor again is written; the
        // other resource goes on.
        EXPECT_EQ(sqlite("SELECT count(*) FROM events; SELECT count(*) FROM settings;"),
                  std::to_string(2 * c.pages) + "\n10\n");

        const std::string error = "tidewell response for stream?limit=2 (page " + std::to_string(c.pages) +
                                  ") names a next cursor already requested for this resource";
        const std::string log = logText();
        EXPECT_TRUE(contains(log, "[events] Error: " + error + "\n")) << log;
        EXPECT_TRUE(contains(log, "[events] Resource failed: " + std::to_string(2 * c.pages) + " records written;"))
            << log;
        EXPECT_TRUE(contains(log, "[settings] Resource completed: 10 records written;")) << log;
        EXPECT_TRUE(contains(r.out, "Completed with 1 error in ")) << r.out;
        const std::string report = ReadFile(dir_ / "report.txt");
        EXPECT_TRUE(contains(report, "Aantal jobs mislukt: 1\n- events/stream?limit=2: " + error + "\n")) << report;
        for (const std::string& text : {log, r.out, r.err, report}) {
            for (const char* cursor : {"p/2+=", "p%2F2", "p/4+=", "p%2F4"}) {
                EXPECT_FALSE(contains(text, cursor)) << cursor << " in " << text;
            }
        }
    }
}

// Whether the text could drive a terminal or pass for lines of its own: a
// control byte other than the line end and tab, or a line that starts as
// the program's own last line does.
std::string terminalHazard(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return "control byte at " + std::to_string(i);
    }
    const size_t forged = text.find("\nCompleted successfully");
    if (forged != std::string::npos || text.rfind("Completed successfully", 0) == 0) {
        return "forged line at " + std::to_string(forged);
    }
    return "";
}

std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A server whose version, table name, field name, field type, capability and
// values hold escape sequences, line breaks and a NUL: no console line, log
// line or report line carries them raw, the table's lines and errors stay
// readable, and the database holds every name and value byte for byte (the
// field of the unknown type as text).
TEST_F(Download, ServerTextsNeitherDriveTheTerminalNorForgeALine) {
    const std::string table = "t1\x1b]0;x\x07\nCompleted successfully";
    const std::string field = "n\x1b[31m\rame";
    const std::string value = "a\x1b[2J\nb";
    std::ofstream(dir_ / "data.json") << R"({
      "serverVersion": "1.4.2\u001b]0;v\u0007\nCompleted successfully",
      "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}],
      "resources": [
        {"version": "2024.1", "table": "t1\u001b]0;x\u0007\nCompleted successfully",
         "capabilities": ["cursor", "date\u001b[2J\nCompleted successfully"],
         "structure": [{"name": "id", "type": "integer"}, {"name": "n\u001b[31m\rame", "type": "string"},
                       {"name": "qty", "type": "integer"},
                       {"name": "kind", "type": "integer\u001b]0;t\u0007\nCompleted successfully"}],
         "keys": ["id"],
         "records": [{"id": 1, "n\u001b[31m\rame": "a\u001b[2J\nb", "qty": 5, "kind": "k\u001b[2J\nx"},
                     {"id": 2, "n\u001b[31m\rame": "c", "qty": "9\u001b]0;y\u0007\nCompleted successfully\u0000"}]}
      ]
    })";
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("report-file = report.txt\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 2) << r.err << r.out;
    const std::string report = ReadFile(dir_ / "report.txt");
    const struct {
        const char* name;
        std::string text;
    } outputs[] = {{"standard output", r.out}, {"standard error", r.err}, {"log file", logText()}, {"report", report}};
    for (const auto& o : outputs) EXPECT_EQ(terminalHazard(o.text), "") << o.name << ":\n" << o.text;

    const std::string shownTable = "t1 ]0;x  Completed successfully";
    EXPECT_TRUE(contains(r.err, "Connected to the Kestrum server (version 1.4.2 ]0;v  Completed successfully)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "[" + shownTable + "] Creating table " + shownTable + "\n")) << r.out;
    EXPECT_TRUE(contains(report, "could not convert 9 ]0;y  Completed successfully  to integer (" + shownTable +
                                     ".qty#"))
        << report;

    EXPECT_EQ(sqlite("SELECT hex(name) FROM sqlite_master WHERE type='table';"), hexOf(table) + "\n");
    EXPECT_EQ(sqlite("SELECT hex(name) FROM pragma_table_info('" + table + "') ORDER BY cid;"),
              hexOf("id") + "\n" + hexOf(field) + "\n" + hexOf("qty") + "\n" + hexOf("kind") + "\n");
    EXPECT_EQ(sqlite("SELECT hex(\"" + field + "\"), hex(kind) FROM \"" + table + "\" WHERE id = 1;"),
              hexOf(value) + "|" + hexOf("k\x1b[2J\nx") + "\n");
}

// Values of 10 MB (the server's version, a number, a date) are quoted in a
// message as a short prefix with their length: the console, the log and the
// report stay small.
TEST_F(Download, HugeServerValuesAreQuotedShort) {
    const std::string huge(10 << 20, '9');
    const std::string hugeDate(10 << 20, 'x');
    std::ofstream(dir_ / "data.json")
        << R"({"serverVersion": ")" << huge
        << R"(", "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}], "resources": [)"
           R"({"version": "2024.1", "table": "big", "capabilities": ["cursor"],)"
           R"( "structure": [{"name": "id", "type": "integer"}, {"name": "qty", "type": "long"},)"
           R"( {"name": "at", "type": "datetime"}], "keys": ["id"],)"
           R"( "records": [{"id": 1, "qty": 5}, {"id": 2, "qty": ")"
        << huge << R"(", "at": ")" << hugeDate << R"("}]}]})";
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("report-file = report.txt\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 2) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
    const std::string log = logText();
    const std::string report = ReadFile(dir_ / "report.txt");
    const struct {
        const char* name;
        const std::string& text;
    } outputs[] = {{"standard output", r.out}, {"standard error", r.err}, {"log file", log}, {"report", report}};
    for (const auto& o : outputs) EXPECT_LT(o.text.size(), 64u << 10) << o.name;

    const std::string length = "... (10485760 bytes)";
    EXPECT_TRUE(contains(r.err, "Connected to the Kestrum server (version " + huge.substr(0, 256) + length + ")\n"))
        << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(report, "could not convert " + huge.substr(0, 256) + length + " to long (big.qty#"))
        << report.substr(0, 4000);
    EXPECT_TRUE(contains(report, "parsing \"" + huge.substr(0, 256) + "\"" + length + ": value out of range"))
        << report.substr(0, 4000);
    EXPECT_TRUE(contains(report, "invalid date: " + hugeDate.substr(0, 256) + length)) << report.substr(0, 4000);
    EXPECT_EQ(sqlite("SELECT id, qty FROM big;"), "1|5\n");
}

// The longest line of a text, in bytes.
size_t longestLine(const std::string& text) {
    size_t longest = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// The last line of a text, without its line end.
std::string lastLine(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// No output of a run may carry a control byte, start a line with a forged
// text, or hold a line that grows with a name: a line of the program, with a
// database's message cut to the bound of prose in it, is far shorter than
// this.
constexpr size_t boundedLine = 2 * platform::kOutsideProseBytes;

struct runOutput {
    const char* name;
    std::string text;
};

void expectHarmlessAndBounded(const std::vector<runOutput>& outputs) {
    for (const runOutput& o : outputs) {
        EXPECT_EQ(terminalHazard(o.text), "") << o.name << ":\n" << o.text.substr(0, 4000);
        EXPECT_LT(longestLine(o.text), boundedLine) << o.name << ":\n" << o.text.substr(0, 4000);
    }
}

// The database's errors echo the names they were given: SQLite's "NOT NULL
// constraint failed" for a record without its key field, in a table whose
// name breaks the line and in one whose key field is named with 10 MB. The
// record errors reach the console, the log and the report as short single
// lines; the tables keep their names and the other rows exactly.
TEST_F(Download, DatabaseErrorsOfHostileNamesAreShortSingleLines) {
    const std::string table = "t\nCompleted successfully\x1b]0;x\x07";
    const std::string hugeField(10 << 20, 'k');
    std::ofstream(dir_ / "data.json")
        << R"({"serverVersion": "1.4.2", "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}],)"
           R"( "resources": [)"
           R"({"version": "2024.1", "table": "t\nCompleted successfully\u001b]0;x\u0007", "capabilities": ["cursor"],)"
           R"( "structure": [{"name": "id", "type": "integer"}, {"name": "v", "type": "string"}], "keys": ["id"],)"
           R"( "records": [{"id": 1, "v": "a"}, {"v": "b"}]},)"
           R"( {"version": "2024.1", "table": "big", "capabilities": ["cursor"],)"
           R"( "structure": [{"name": ")"
        << hugeField << R"(", "type": "integer"}, {"name": "v", "type": "string"}], "keys": [")" << hugeField
        << R"("], "records": [{")" << hugeField << R"(": 1, "v": "a"}, {"v": "b"}]}]})";
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("report-file = report.txt\n");
    e2e::processResult r = run();
    ASSERT_EQ(r.status, 2) << r.err.substr(0, 4000) << r.out.substr(0, 4000);
    const std::string report = ReadFile(dir_ / "report.txt");
    expectHarmlessAndBounded(
        {{"standard output", r.out}, {"standard error", r.err}, {"log file", logText()}, {"report", report}});

    const std::string shownTable = "t Completed successfully ]0;x ";
    EXPECT_TRUE(contains(report, "insert error for " + shownTable +
                                     " object (id <nil>): NOT NULL constraint failed: " + shownTable + ".id"))
        << report.substr(0, 4000);
    EXPECT_TRUE(contains(report, "NOT NULL constraint failed: big." + hugeField.substr(0, 200)))
        << report.substr(0, 4000);

    EXPECT_EQ(sqlite("SELECT hex(name) FROM sqlite_master WHERE type='table' ORDER BY name;"),
              hexOf("big") + "\n" + hexOf(table) + "\n");
    EXPECT_EQ(sqlite("SELECT id, v FROM \"" + table + "\";"), "1|a\n");
    EXPECT_EQ(sqlite("SELECT length(name), pk FROM pragma_table_info('big') ORDER BY cid;"), "10485760|1\n1|0\n");
    EXPECT_EQ(sqlite("SELECT v FROM big;"), "a\n");
}

// Two fields of one resource with the same name, a line-breaking one or one
// of 10 MB: the table cannot be created, a set-up error that ends the run
// with 1 and no report. The last line of standard error is that error, one
// short line that starts as the program's own.
TEST_F(Download, DuplicateHostileColumnNamesFailTheRunOnOneShortLine) {
    const std::string hugeField(10 << 20, 'd');
    auto resource = [](const std::string& table, const std::string& field) {
        return R"({"version": "2024.1", "table": ")" + table + R"(", "capabilities": ["cursor"], "structure": [)"
               R"({"name": ")" + field + R"(", "type": "integer"}, {"name": ")" + field +
               R"(", "type": "string"}], "keys": [], "records": [{"v": 1}]})";
    };
    std::ofstream(dir_ / "data.json")
        << R"({"serverVersion": "1.4.2", "schemaVersions": [{"version": "2024.1", "releasedAt": "2024-01-15"}],)"
           R"( "resources": [)"
        << resource("breaks", R"(a\nCompleted successfully)") << ", " << resource("huge", hugeField) << "]}";
    startServer({"--data", (dir_ / "data.json").string()});
    const struct {
        const char* table;
        std::string error;
    } cases[] = {
        {"breaks", "duplicate column name: a Completed successfully"},
        {"huge", "duplicate column name: " + hugeField.substr(0, platform::kOutsideProseBytes - 23) +
                     "... (10485783 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        clean();
        writeConfig(std::string("include = ") + c.table + "\nreport-file = report.txt\n");
        e2e::processResult r = run();
        EXPECT_EQ(r.status, 1) << r.err.substr(0, 4000);
        expectHarmlessAndBounded({{"standard output", r.out}, {"standard error", r.err}, {"log file", logText()}});
        EXPECT_EQ(lastLine(r.err), c.error) << r.err.substr(0, 4000);
        EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
    }
}

// Tables left by an earlier run, one named from a line-breaking server
// name and one with a name of 10 MB, are no longer selected: the lines
// that drop them and the error of a drop that the database refuses show
// the names read from the catalogue harmless and short, and the tables go
// by their exact names.
TEST_F(Download, DropOfHostileTableNamesLeftByAnEarlierRunIsShownHarmless) {
    const std::string table = "t\nCompleted successfully\x1b]0;x\x07";
    const std::string shownTable = "t Completed successfully ]0;x ";
    std::ofstream(dir_ / "data.json") << twoTablesData(R"(t\nCompleted successfully\u001b]0;x\u0007)", "keep");
    startServer({"--data", (dir_ / "data.json").string()});
    writeConfig("");
    e2e::processResult first = run();
    ASSERT_EQ(first.status, 0) << first.err << first.out;
    ASSERT_EQ(sqlite("SELECT count(*) FROM \"" + table + "\";"), "2\n");
    const std::string hugeTable(10 << 20, 'h');
    // A row that refers to the table makes its DROP fail while foreign keys
    // are enforced.
    std::ofstream(dir_ / "more.sql") << "CREATE TABLE \"" << hugeTable << "\"(id INT);\n"
                                     << "CREATE TABLE z_child(id INT REFERENCES \"" << table << "\"(id));\n"
                                     << "INSERT INTO z_child VALUES (1);\n";
    ASSERT_EQ(sqlite(".read more.sql"), "");

    // The run's own log files, read and removed, so that the next run's is the only one.
    auto takeLog = [&] {
        std::string text;
        for (const fs::path& f : logFiles()) {
            text += ReadFile(f);
            fs::remove(f);
        }
        return text;
    };
    takeLog();

    // Foreign keys enforced: the 10 MB table goes, the refused DROP ends the run.
    writeConfig("include = keep\n", "type = sqlite3\ndatabase = out\noptions = _foreign_keys=1\n");
    e2e::processResult refused = run();
    EXPECT_EQ(refused.status, 1) << refused.err.substr(0, 4000);
    expectHarmlessAndBounded(
        {{"standard output", refused.out}, {"standard error", refused.err}, {"log file", takeLog()}});
    EXPECT_EQ(lastLine(refused.err),
              "drop unselected tables: drop table " + shownTable + ": FOREIGN KEY constraint failed")
        << refused.err.substr(0, 4000);
    EXPECT_TRUE(contains(refused.out, "Dropping table " + hugeTable.substr(0, 256) +
                                          "... (10485760 bytes) because it is not selected for this download\n"))
        << refused.out.substr(0, 4000);
    EXPECT_EQ(sqlite("SELECT hex(name) FROM sqlite_master WHERE type='table' ORDER BY name;"),
              hexOf("keep") + "\n" + hexOf(table) + "\n" + hexOf("z_child") + "\n");

    writeConfig("include = keep\n");
    e2e::processResult dropped = run();
    ASSERT_EQ(dropped.status, 0) << dropped.err << dropped.out;
    expectHarmlessAndBounded(
        {{"standard output", dropped.out}, {"standard error", dropped.err}, {"log file", takeLog()}});
    EXPECT_TRUE(
        contains(dropped.out, "Dropping table " + shownTable + " because it is not selected for this download\n"))
        << dropped.out;
    EXPECT_TRUE(contains(dropped.out, " Removed 2 tables not selected for this download\n")) << dropped.out;
    EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE type='table';"), "keep\n");
}

TEST_F(Download, FailuresBeforeThePipelineEndWithOneAndNoReport) {
    startServer({"--records", "3"});
    struct tc {
        std::string name;
        std::string settings;
        std::string message;
    };
    const tc cases[] = {
        {"schema version refused", "schema-version = 1999.9\nreport-file = report.txt\n",
         "schema version is not supported by the server\n"},
        {"include missing from the schema", "include = nope\nreport-file = report.txt\n",
         "[kestrum] include table \"nope\" is not available in the schema\n"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        writeConfig(c.settings);
        e2e::processResult r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Kestrum 5.0.0 (development)\n" + c.message)) << r.err;
        EXPECT_FALSE(contains(r.out, "Completed"));
        EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
        // The log file holds the banner.
        EXPECT_TRUE(contains(logText(), " Kestrum 5.0.0 development (linux-amd64 "));
    }
}

// A log file that cannot be created ends the run at once with 1: the names
// of the next minute are taken by directories.
TEST_F(Download, LogFileThatCannotBeCreatedEndsWithOne) {
    startServer({"--records", "3"});
    writeConfig("report-file = report.txt\n");
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s <= 60; ++s) {
        std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char name[64];
        std::strftime(name, sizeof name, "kestrum-%Y-%m-%d_%H-%M-%S.log", &tm);
        fs::create_directory(dir_ / name);
    }
    e2e::processResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(Kestrum 5\.0\.0 \(development\)\nopen kestrum-[-_0-9]+\.log: Is a directory\n$)")))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "out.db"));
}

// An interrupt during the run logs the shutdown line on the console and in
// the log file and ends the process with 1, without a report.
TEST_F(Download, InterruptEndsTheRunWithOne) {
    startServer({"--records", "3", "--fault", "path=/accounts/stream&stall=20000"});
    writeConfig("report-file = report.txt\n");

    int outFd = ::open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(outFd, 0);
    std::vector<std::string> envText = env();
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KESTRUM_BINARY;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(outFd);
    ASSERT_GT(pid, 0);

    // Wait (at most 20 s, scaled) until the pipeline runs, then interrupt.
    // Each look reads the whole file, so it looks only now and then.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return contains(ReadFile(dir_ / "stdout.txt"), "Downloading accounts/stream"); },
        testsupport::Scaled(std::chrono::seconds(20)), std::chrono::milliseconds(100)));
    ::kill(pid, SIGINT);

    const std::optional<int> status = testsupport::WaitForExit(pid, testsupport::Scaled(std::chrono::seconds(10)));
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the program did not end after the interrupt";
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal instead";
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string out = ReadFile(dir_ / "stdout.txt");
    EXPECT_TRUE(contains(out, " CTRL+C received, shutting down...\n")) << out;
    EXPECT_FALSE(contains(out, "Completed"));
    EXPECT_TRUE(contains(logText(), " CTRL+C received, shutting down...\n"));
    EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
}

}  // namespace
