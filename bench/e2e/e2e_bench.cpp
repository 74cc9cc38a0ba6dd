// The whole program end to end: build/kestrum downloads testserver's
// generated records over loopback HTTP (enrolling with testserver's
// certificate role over HTTPS) into SQLite and into a private MariaDB
// server, as a child process timed from start to exit, with its peak memory
// from wait4. The same rows are then exported from each result and loaded by
// the database's own bulk tool (the sqlite3 shell's .import of CSV files,
// LOAD DATA LOCAL INFILE through the mariadb client) into empty copies of
// the tables, timed including the start of the tool.
//
// Usage: e2e_bench [--records N]   (N records for each of the three tables,
// 200000 by default)
//
// MB are the records' JSON text as the server offers them (before
// compression), counted for the rows that reached the database. The ratio is
// Kestrum's records per second divided by the bulk tool's.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "testing/mariadb_server.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> tables = {"accounts", "events", "settings"};

// Failures unwind to main, so that every server started is stopped.
[[noreturn]] void die(const std::string& msg) { throw std::runtime_error(msg); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct child {
    int status = -1;        // exit status, -1 when killed or not exited
    double seconds = 0;     // wall time from fork to exit
    long maxRSSKB = 0;      // ru_maxrss of the child
};

// Runs argv (argv[0] looked up on the PATH) in dir with standard output and
// standard error to the given files; with env non-empty, exactly that
// environment. Killed after the time-out.
child runChild(const std::vector<std::string>& argv, const std::string& dir, const std::string& outPath,
               const std::string& errPath, const std::vector<std::string>& env = {},
               std::chrono::seconds timeout = std::chrono::seconds(600)) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (env.empty()) {
            execvp(args[0], args.data());
        } else {
            std::vector<char*> envp;
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
        }
        _exit(127);
    }
    child c;
    int status = 0;
    struct rusage ru {};
    auto deadline = start + timeout;
    while (true) {
        pid_t r = wait4(pid, &status, WNOHANG, &ru);
        if (r == pid) break;
        if (r < 0) die("wait4 failed");
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            die(argv[0] + std::string(" ran longer than the time-out"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.maxRSSKB = ru.ru_maxrss;
    return c;
}

// Runs a tool and returns its standard output; dies when it fails.
std::string tool(const std::vector<std::string>& argv, const std::string& scratch) {
    std::string out = scratch + "/tool.out", err = scratch + "/tool.err";
    child c = runChild(argv, "", out, err);
    if (c.status != 0) die(argv[0] + std::string(" failed: ") + readFile(err));
    return readFile(out);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The JSON bytes (one line per record) of the offered records that reached
// the database: all of events and settings, and the accounts whose ids are
// listed (the accounts are filtered by their day).
int64_t payloadBytes(const testserver::Dataset& ds, int64_t eventRows, int64_t settingRows,
                     const std::string& accountIds) {
    std::set<int64_t> ids;
    for (const std::string& l : lines(accountIds)) {
        if (!l.empty()) ids.insert(std::stoll(l));
    }
    int64_t bytes = 0;
    for (const auto& r : ds.resources) {
        for (size_t i = 0; i < r.records.size(); ++i) {
            bool counted = r.table == "accounts"   ? ids.count(1000000000000LL + int64_t(i)) > 0
                           : r.table == "events"   ? int64_t(i) < eventRows
                                                   : int64_t(i) < settingRows;
            if (counted) bytes += int64_t(r.records[i].size()) + 1;
        }
    }
    return bytes;
}

// The data server and the certificate service on loopback.
struct services {
    explicit services(int records) : ca(testsupport::TestCA::Create("Kestrum Bench CA")) {
        data = testsupport::TestServer::Start({"--prefix", "/v0/kestrum", "--records", std::to_string(records)});
        certs = testsupport::TestServer::StartTLS(
            ca, dir, false,
            {"--cert-ca-cert", dir.Write("signer.pem", ca.CertificatePEM()), "--cert-ca-key",
             dir.Write("signer.key", ca.KeyPEM())});
        caFile = dir.Write("trusted.pem", ca.CertificatePEM());
    }
    std::vector<std::string> env(const std::string& home) const {
        const char* path = std::getenv("PATH");
        return {"TZ=UTC",
                "TERM=xterm",
                "HOME=" + home,
                std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                "API_GATEWAY_URL=" + data->BaseURL() + "/v0/kestrum",
                "CERT_RESOLVE_URL=" + certs->BaseURL() + "/public-api/certs/resolve",
                "SSL_CERT_FILE=" + caFile};
    }

    testsupport::TempDir dir;
    testsupport::TestCA ca;
    std::unique_ptr<testsupport::TestServer> data, certs;
    std::string caFile;
};

// Writes kestrum.cfg into dir with the given [database] lines, runs the
// program there and returns its time and memory; dies when it fails.
child runKestrum(const services& svc, const std::string& dir, const std::string& databaseLines) {
    fs::create_directories(dir);
    std::ofstream(dir + "/kestrum.cfg") << "[kestrum]\n"
                                           "stage = development\n"
                                           "customer-code = BE0001\n"
                                           "connector = bench\n"
                                           "log-jobs = false\n"
                                           "start = 2024-01-01\n"
                                           "end =\n"
                                           "[database]\n"
                                        << databaseLines;
    child c = runChild({KESTRUM_BINARY}, dir, dir + "/kestrum.out", dir + "/kestrum.err", svc.env(dir));
    if (c.status != 0) {
        die("kestrum exited with " + std::to_string(c.status) + ":\n" + readFile(dir + "/kestrum.err") +
            readFile(dir + "/kestrum.out"));
    }
    return c;
}

struct figures {
    int64_t rows = 0;
    int64_t bytes = 0;
    child run;
    double bulkSeconds = 0;
};

void print(const char* name, const char* bulkTool, const figures& f) {
    double rps = double(f.rows) / f.run.seconds;
    double bulkRps = double(f.rows) / f.bulkSeconds;
    std::printf("%s: %lld rows in %.3f s: %.0f records/s, %.2f MB/s (%.1f MB), peak RSS %.1f MB\n", name,
                (long long)f.rows, f.run.seconds, rps, double(f.bytes) / 1e6 / f.run.seconds, double(f.bytes) / 1e6,
                double(f.run.maxRSSKB) / 1024.0);
    std::printf("%s bulk (%s): %.3f s: %.0f records/s\n", name, bulkTool, f.bulkSeconds, bulkRps);
    std::printf("%s ratio: %.2f\n", name, rps / bulkRps);
}

int64_t toInt(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        die("not a count: " + text);
    }
}

figures benchSQLite(const services& svc, const testserver::Dataset& ds, const std::string& work) {
    figures f;
    std::string dir = work + "/sqlite";
    f.run = runKestrum(svc, dir, "type = sqlite3\ndatabase = out\n");
    std::string db = dir + "/out.db";
    int64_t counts[3] = {};
    for (size_t i = 0; i < tables.size(); ++i) {
        counts[i] = toInt(tool({"sqlite3", "-batch", db, "SELECT count(*) FROM \"" + tables[i] + "\";"}, work));
        f.rows += counts[i];
    }
    f.bytes = payloadBytes(ds, counts[1], counts[2], tool({"sqlite3", "-batch", db, "SELECT id FROM accounts;"}, work));

    // The same rows as CSV files (a NULL becomes an empty text there), into
    // empty tables of the same definition.
    std::string bulk = work + "/bulk.db";
    std::vector<std::string> importArgs = {"sqlite3", bulk, "-cmd", ".mode csv"};
    for (const std::string& t : tables) {
        std::string schema = tool({"sqlite3", "-batch", db, ".schema \"" + t + "\""}, work);
        tool({"sqlite3", "-batch", bulk, schema}, work);
        std::string csv = work + "/" + t + ".csv";
        std::ofstream(csv) << tool({"sqlite3", "-batch", "-csv", db, "SELECT * FROM \"" + t + "\";"}, work);
        importArgs.push_back(".import " + csv + " " + t);
    }
    child c = runChild(importArgs, "", work + "/import.out", work + "/import.err");
    if (c.status != 0) die("sqlite3 .import failed: " + readFile(work + "/import.err"));
    f.bulkSeconds = c.seconds;
    for (size_t i = 0; i < tables.size(); ++i) {
        int64_t n = toInt(tool({"sqlite3", "-batch", bulk, "SELECT count(*) FROM \"" + tables[i] + "\";"}, work));
        if (n != counts[i]) die(".import loaded " + std::to_string(n) + " rows into " + tables[i]);
    }
    return f;
}

std::vector<std::string> mariadbArgs(const kestrum::testing::MariaDBServer& server) {
    return {"mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", "-P" + std::to_string(server.Port()),
            "-uroot", "--default-character-set=utf8mb4"};
}

std::string mustRun(const kestrum::testing::MariaDBServer& server, const std::string& sql, const std::string& db) {
    auto r = server.Run(sql, db);
    if (!r) die("mariadb: " + r.error().Message());
    return r.value();
}

figures benchMariaDB(const services& svc, const testserver::Dataset& ds, const std::string& work) {
    auto started = kestrum::testing::MariaDBServer::Start();
    if (!started) die("mariadb: " + started.error().Message());
    kestrum::testing::MariaDBServer& server = *started.value();
    if (auto err = server.CreateDatabase("kestrum")) die(err.Message());
    if (auto err = server.CreateDatabase("bulk")) die(err.Message());

    figures f;
    f.run = runKestrum(svc, work + "/mariadb",
                       "type = mysql\nusername = root\npassword =\nhostname = 127.0.0.1\nport = " +
                           std::to_string(server.Port()) + "\ndatabase = kestrum\n");
    int64_t counts[3] = {};
    for (size_t i = 0; i < tables.size(); ++i) {
        counts[i] = toInt(mustRun(server, "SELECT COUNT(*) FROM `" + tables[i] + "`", "kestrum"));
        f.rows += counts[i];
    }
    f.bytes = payloadBytes(ds, counts[1], counts[2], mustRun(server, "SELECT id FROM accounts", "kestrum"));

    // The same rows as tab-separated files in LOAD DATA's own escaping (\N
    // for NULL), into empty tables of the same definition.
    std::string load;
    for (const std::string& t : tables) {
        mustRun(server, "CREATE TABLE bulk.`" + t + "` LIKE kestrum.`" + t + "`", "");
        std::string select;
        for (const std::string& col : lines(mustRun(server,
                                                     "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                                                     "TABLE_SCHEMA = 'kestrum' AND TABLE_NAME = '" + t +
                                                         "' ORDER BY ORDINAL_POSITION",
                                                     ""))) {
            if (!select.empty()) select += ", ";
            select += "IFNULL(REPLACE(REPLACE(REPLACE(CAST(`" + col +
                      R"(` AS CHAR), '\\', '\\\\'), '\t', '\\t'), '\n', '\\n'), '\\N'))";
        }
        std::vector<std::string> args = mariadbArgs(server);
        args.insert(args.end(), {"--raw", "--batch", "--skip-column-names", "kestrum", "-e",
                                 "SELECT " + select + " FROM `" + t + "`"});
        std::string tsv = work + "/" + t + ".tsv";
        std::ofstream(tsv, std::ios::binary) << tool(args, work);
        load += "LOAD DATA LOCAL INFILE '" + tsv + "' INTO TABLE `" + t + "` CHARACTER SET utf8mb4; ";
    }
    std::vector<std::string> args = mariadbArgs(server);
    args.insert(args.end(), {"--local-infile=1", "bulk", "-e", load});
    child c = runChild(args, "", work + "/load.out", work + "/load.err");
    if (c.status != 0) die("LOAD DATA failed: " + readFile(work + "/load.err"));
    f.bulkSeconds = c.seconds;
    for (size_t i = 0; i < tables.size(); ++i) {
        int64_t n = toInt(mustRun(server, "SELECT COUNT(*) FROM `" + tables[i] + "`", "bulk"));
        if (n != counts[i]) die("LOAD DATA loaded " + std::to_string(n) + " rows into " + tables[i]);
    }
    server.Stop();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int records = 200000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--records") records = std::atoi(argv[i + 1]);
    }
    if (records < 1) {
        std::fprintf(stderr, "usage: e2e_bench [--records N]\n");
        return 2;
    }
    testserver::Dataset ds = testserver::Generate(records);

    try {
        testsupport::TempDir work;
        services svc(records);
        std::printf("records offered: %d for each of %zu tables\n", records, tables.size());
        std::fflush(stdout);
        fs::create_directories(work / "s");
        figures lite = benchSQLite(svc, ds, work / "s");
        print("sqlite", "sqlite3 .import", lite);
        std::fflush(stdout);
        fs::create_directories(work / "m");
        figures maria = benchMariaDB(svc, ds, work / "m");
        print("mariadb", "LOAD DATA LOCAL INFILE", maria);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
