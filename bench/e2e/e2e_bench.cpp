// The whole program end to end: kestrum downloads testserver's generated
// records over loopback HTTP into SQLite and into a private MariaDB server,
// as a child process timed from start to exit, with its peak memory
// (VmHWM, sampled while it runs). Beside each run, in the same round, the
// same rows are loaded by the database's own bulk tool (the sqlite3 shell's
// .import of a CSV file, LOAD DATA LOCAL INFILE through the mariadb client)
// into an empty copy of the table, timed including the start of the tool; for SQLite also by the
// tight-loop limit: the same rows held in memory, written by prepared
// multi-row inserts in a loop on one connection in this process.
//
// What is kept out of the timed window: the enrolment (done once, timed on
// its own and printed as start-up; every run reuses the certificate store it
// made), and the server's building and compressing of pages (testserver
// keeps every answer's encoded body, and one untimed warm-up run asks for
// every page once).
//
// Usage: e2e_bench [--kestrum PATH] [--compare PATH] [--sizes 200000,1600000]
//                  [--runs 3] [--skip-mariadb]
// --compare runs a second kestrum binary in every round right after the
// first (say, the build of an earlier commit), for a speed ratio between the
// two measured side by side.
// The rows are those of testserver's "accounts" resource (nine fields of
// every type: long, string, boolean, double, datetime, time, text, integer,
// string). A ratio is kestrum's rows per second over the reference's in the
// same round; the figures shown are medians over the rounds, with the spread
// (lowest to highest). The last lines give the medians at the largest size.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "testing/mariadb_server.h"
#include "testing/files.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string table = "accounts";

// Failures unwind to main, so that every server started is stopped.
[[noreturn]] void die(const std::string& msg) { throw std::runtime_error(msg); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string loadAverage() {
    std::string s = readFile("/proc/loadavg");
    std::istringstream in(s);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct child {
    int status = -1;     // exit status, -1 when killed or not exited
    double seconds = 0;  // wall time from fork to exit
    long maxRSSKB = 0;   // the child's peak resident memory
};

// The peak resident memory of a running process (VmHWM), 0 when unknown.
// ru_maxrss of wait4 is no use here: it also counts this process's memory,
// which the child held between fork and exec.
long peakRSSKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Runs argv (argv[0] looked up on the PATH) in dir with standard output and
// standard error to the given files; with env non-empty, exactly that
// environment. Killed after the time-out.
child runChild(const std::vector<std::string>& argv, const std::string& dir, const std::string& outPath,
               const std::string& errPath, const std::vector<std::string>& env = {},
               std::chrono::seconds timeout = std::chrono::seconds(1800)) {
    auto start = Clock::now();
    // Closed by the exec: from then on the child's memory is its own.
    int execed[2];
    if (pipe2(execed, O_CLOEXEC) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(execed[0]);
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
    close(execed[1]);
    char byte;
    while (read(execed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(execed[0]);
    child c;
    int status = 0;
    auto deadline = start + timeout;
    // The peak is sampled while the child runs: an exited child has no
    // memory left to show.
    for (int polls = 0;; ++polls) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) die("waitpid failed");
        if (polls % 4 == 0) c.maxRSSKB = std::max(c.maxRSSKB, peakRSSKB(pid));
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            die(argv[0] + std::string(" ran longer than the time-out"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

int64_t toInt(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        die("not a count: " + text);
    }
}

// The certificate service on loopback, with the CA the program trusts.
struct certService {
    certService() : ca(testsupport::TestCA::Create("Kestrum Bench CA")) {
        certs = testsupport::TestServer::StartTLS(
            ca, dir, false,
            {"--cert-ca-cert", dir.Write("signer.pem", ca.CertificatePEM()), "--cert-ca-key",
             dir.Write("signer.key", ca.KeyPEM())});
        caFile = dir.Write("trusted.pem", ca.CertificatePEM());
    }
    testsupport::TempDir dir;
    testsupport::TestCA ca;
    std::unique_ptr<testsupport::TestServer> certs;
    std::string caFile;
};

// The data server with N generated accounts, keeping its encoded pages.
std::unique_ptr<testsupport::TestServer> startData(int records) {
    // Generating the records takes about a second per 100000 on a busy
    // machine; the wait scales with them.
    auto wait = std::chrono::seconds(30 + records / 20000);
    return testsupport::TestServer::Start({"--prefix", "/v0/kestrum", "--records", std::to_string(records),
                                           "--resources", table, "--cache-bodies"},
                                          wait);
}

struct runner {
    std::string binary;
    const certService& svc;
    std::string sslStore;  // the ssl/ folder the enrolment made, or empty

    std::vector<std::string> env(const testsupport::TestServer& data, const std::string& home) const {
        const char* path = std::getenv("PATH");
        return {"TZ=UTC",
                "TERM=xterm",
                "HOME=" + home,
                std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                "API_GATEWAY_URL=" + data.BaseURL() + "/v0/kestrum",
                "CERT_RESOLVE_URL=" + svc.certs->BaseURL() + "/public-api/certs/resolve",
                "SSL_CERT_FILE=" + svc.caFile};
    }

    // Writes kestrum.cfg into a fresh dir with the given [database] lines
    // and the kept certificate store, runs the program there and returns its
    // time and memory; dies when it fails.
    child run(const testsupport::TestServer& data, const std::string& dir, const std::string& databaseLines) const {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!sslStore.empty()) fs::copy(sslStore, dir + "/ssl", fs::copy_options::recursive);
        std::ofstream(dir + "/kestrum.cfg") << "[kestrum]\n"
                                               "stage = development\n"
                                               "customer-code = BE0001\n"
                                               "connector = bench\n"
                                               "log-jobs = false\n"
                                               "include = " << table << "\n"
                                               "start = 2024-01-01\n"
                                               "end =\n"
                                               "[database]\n"
                                            << databaseLines;
        child c = runChild({binary}, dir, dir + "/kestrum.out", dir + "/kestrum.err", env(data, dir));
        if (c.status != 0) {
            die("kestrum exited with " + std::to_string(c.status) + ":\n" + readFile(dir + "/kestrum.err") +
                readFile(dir + "/kestrum.out"));
        }
        return c;
    }
};

// ---- SQLite ----

// One row's values as SQLite holds them.
struct cell {
    int type = SQLITE_NULL;
    int64_t i = 0;
    double d = 0;
    std::string s;
};

void sqliteCheck(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        die(std::string("sqlite ") + what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
}

struct sqliteTable {
    std::string schema;  // the CREATE TABLE text kestrum made
    int columns = 0;
    std::vector<std::vector<cell>> rows;
};

sqliteTable readSQLiteTable(const std::string& path) {
    sqlite3* db = nullptr;
    sqliteCheck(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    sqliteTable t;
    sqlite3_stmt* st = nullptr;
    sqliteCheck(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st,
                                   nullptr),
                db, "prepare");
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW) die("no table " + table + " in " + path);
    t.schema = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    std::string select = "SELECT * FROM \"" + table + "\"";
    sqliteCheck(sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr), db, "prepare");
    t.columns = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<cell> row(t.columns);
        for (int c = 0; c < t.columns; ++c) {
            cell& v = row[c];
            v.type = sqlite3_column_type(st, c);
            if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st, c);
            else if (v.type == SQLITE_FLOAT) v.d = sqlite3_column_double(st, c);
            else if (v.type != SQLITE_NULL) {
                v.s.assign(reinterpret_cast<const char*>(sqlite3_column_blob(st, c)), sqlite3_column_bytes(st, c));
            }
        }
        t.rows.push_back(std::move(row));
    }
    sqliteCheck(rc, db, "read");
    sqlite3_finalize(st);
    sqlite3_close(db);
    return t;
}

// A file with the table's definition and no rows.
void createEmpty(const std::string& path, const std::string& schema) {
    fs::remove(path);
    sqlite3* db = nullptr;
    sqliteCheck(sqlite3_open(path.c_str(), &db), db, "open");
    sqliteCheck(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db, "create");
    sqlite3_close(db);
}

int64_t sqliteCount(const std::string& path) {
    sqlite3* db = nullptr;
    sqliteCheck(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    sqlite3_stmt* st = nullptr;
    std::string q = "SELECT count(*) FROM \"" + table + "\"";
    sqliteCheck(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), db, "prepare");
    sqliteCheck(sqlite3_step(st), db, "count");
    int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// The tight-loop limit: the rows from memory into the empty table at path,
// by a prepared statement of as many rows as 999 parameters allow, run in a
// loop on one connection, one transaction per 200000 rows (a page), the
// remainder by a statement of its own size. Returns the seconds from open
// to close.
double sqliteLimit(const std::string& path, const sqliteTable& t) {
    const int perStmt = std::max(1, 999 / t.columns);
    auto insertText = [&](int rows) {
        std::string group = "(";
        for (int c = 0; c < t.columns; ++c) group += c ? ",?" : "?";
        group += ")";
        std::string q = "INSERT INTO \"" + table + "\" VALUES ";
        for (int r = 0; r < rows; ++r) q += (r ? "," : "") + group;
        return q;
    };
    const std::string full = insertText(perStmt);
    auto start = Clock::now();
    sqlite3* db = nullptr;
    sqliteCheck(sqlite3_open(path.c_str(), &db), db, "open");
    sqlite3_stmt* st = nullptr;
    sqliteCheck(sqlite3_prepare_v2(db, full.c_str(), -1, &st, nullptr), db, "prepare");
    auto bind = [&](sqlite3_stmt* s, size_t first, int n) {
        int p = 1;
        for (int r = 0; r < n; ++r) {
            for (const cell& v : t.rows[first + r]) {
                switch (v.type) {
                    case SQLITE_INTEGER: sqlite3_bind_int64(s, p, v.i); break;
                    case SQLITE_FLOAT: sqlite3_bind_double(s, p, v.d); break;
                    case SQLITE_NULL: sqlite3_bind_null(s, p); break;
                    case SQLITE_BLOB: sqlite3_bind_blob(s, p, v.s.data(), int(v.s.size()), SQLITE_STATIC); break;
                    default: sqlite3_bind_text(s, p, v.s.data(), int(v.s.size()), SQLITE_STATIC);
                }
                ++p;
            }
        }
        sqliteCheck(sqlite3_step(s), db, "insert");
        sqlite3_reset(s);
    };
    const size_t txRows = 200000;
    for (size_t txStart = 0; txStart < t.rows.size(); txStart += txRows) {
        size_t txEnd = std::min(t.rows.size(), txStart + txRows);
        sqliteCheck(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        size_t i = txStart;
        for (; i + perStmt <= txEnd; i += perStmt) bind(st, i, perStmt);
        if (i < txEnd) {
            sqlite3_stmt* rest = nullptr;
            sqliteCheck(sqlite3_prepare_v2(db, insertText(int(txEnd - i)).c_str(), -1, &rest, nullptr), db,
                        "prepare");
            bind(rest, i, int(txEnd - i));
            sqlite3_finalize(rest);
        }
        sqliteCheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    sqlite3_finalize(st);
    sqliteCheck(sqlite3_close(db), nullptr, "close");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- MariaDB ----

std::vector<std::string> mariadbArgs(const kestrum::testing::MariaDBServer& server) {
    return {"mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", "-P" + std::to_string(server.Port()),
            "-uroot", "--default-character-set=utf8mb4"};
}

std::string mustRun(const kestrum::testing::MariaDBServer& server, const std::string& sql, const std::string& db) {
    auto r = server.Run(sql, db);
    if (!r.ok()) die("mariadb: " + r.error().Message());
    return r.value();
}

// The table of database db as a tab-separated file in LOAD DATA's own
// escaping (\N for NULL).
void exportTSV(const kestrum::testing::MariaDBServer& server, const std::string& db, const std::string& tsv,
               const std::string& scratch) {
    std::string select;
    for (const std::string& col :
         lines(mustRun(server,
                       "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" + db +
                           "' AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION",
                       ""))) {
        if (!select.empty()) select += ", ";
        select += "IFNULL(REPLACE(REPLACE(REPLACE(CAST(`" + col +
                  R"(` AS CHAR), '\\', '\\\\'), '\t', '\\t'), '\n', '\\n'), '\\N'))";
    }
    std::vector<std::string> args = mariadbArgs(server);
    args.insert(args.end(), {"--raw", "--batch", "--skip-column-names", db, "-e",
                             "SELECT " + select + " FROM `" + table + "`"});
    std::ofstream(tsv, std::ios::binary) << tool(args, scratch);
}

// ---- figures ----

template <class... Args>
std::string fmtText(const char* format, Args... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

struct sample {
    double seconds = 0;
    long peakKB = 0;
};

struct series {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        if (v.empty()) return 0;
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double low() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double high() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void printRate(const char* name, const series& rps, double mbPerRow) {
    std::printf("  %-28s median %9.0f rows/s (%6.2f MB/s), spread %.0f-%.0f\n", name, rps.median(),
                rps.median() * mbPerRow, rps.low(), rps.high());
}

void printRatio(const char* name, const series& r) {
    std::printf("  %-28s median %.2f, spread %.2f-%.2f\n", name, r.median(), r.low(), r.high());
}

struct sizeFigures {
    int rows = 0;
    series liteRatio, limitRatio, mariaRatio;
};

sizeFigures benchSize(const runner& kestrum, const runner* other, int records, int runs, bool withMariaDB,
                      const std::string& work) {
    std::printf("\n== %d rows (%s: 9 fields), %d rounds; load average %s\n", records, table.c_str(), runs,
                loadAverage().c_str());
    std::fflush(stdout);
    auto genStart = Clock::now();
    auto data = startData(records);
    testserver::Dataset ds = testserver::Generate(records, table);
    int64_t jsonBytes = 0;
    for (const std::string& r : ds.resources.at(0).records) jsonBytes += int64_t(r.size()) + 1;
    ds = testserver::Dataset();
    const double mbPerRow = double(jsonBytes) / 1e6 / records;
    std::printf("  server ready in %.1f s; %.1f MB of JSON records\n",
                std::chrono::duration<double>(Clock::now() - genStart).count(), double(jsonBytes) / 1e6);

    // The warm-up run: the server builds and keeps every page.
    const std::string liteLines = "type = sqlite3\ndatabase = out\n";
    child warm = kestrum.run(*data, work + "/warm", liteLines);
    std::string warmDB = work + "/warm/out.db";
    if (int64_t n = sqliteCount(warmDB); n != records) {
        die("kestrum wrote " + std::to_string(n) + " rows, expected " + std::to_string(records));
    }
    std::printf("  warm-up run (server builds its pages): %.2f s\n", warm.seconds);
    std::fflush(stdout);

    sqliteTable rows = readSQLiteTable(warmDB);
    std::string csv = work + "/rows.csv";
    std::ofstream(csv) << tool({"sqlite3", "-batch", "-csv", warmDB, "SELECT * FROM \"" + table + "\";"}, work);
    fs::remove_all(work + "/warm");

    std::unique_ptr<kestrum::testing::MariaDBServer> maria;
    if (withMariaDB) {
        auto started = kestrum::testing::MariaDBServer::Start();
        if (!started.ok()) die("mariadb: " + started.error().Message());
        maria = std::move(started).value();
    }
    std::string tsv = work + "/rows.tsv";

    sizeFigures out;
    out.rows = records;
    series liteRps, importRps, limitRps, mariaRps, loadRps, litePeak, mariaPeak;
    // With a second binary: its rows per second and kestrum's speed over it.
    series otherLiteRps, otherMariaRps, liteSpeedup, mariaSpeedup, otherLitePeak, otherMariaPeak;
    for (int round = 1; round <= runs; ++round) {
        std::string dir = work + "/r" + std::to_string(round);
        std::string compareText;
        // With a second binary, every other round runs it first, so that
        // neither gains from going second.
        const bool otherFirst = other && round % 2 == 0;
        child otherLite;
        if (otherFirst) otherLite = other->run(*data, dir + "/other", liteLines);
        child lite = kestrum.run(*data, dir + "/sqlite", liteLines);
        if (int64_t n = sqliteCount(dir + "/sqlite/out.db"); n != records) die("kestrum wrote " + std::to_string(n));
        fs::remove_all(dir + "/sqlite");
        if (other) {
            child o = otherFirst ? otherLite : other->run(*data, dir + "/other", liteLines);
            if (int64_t n = sqliteCount(dir + "/other/out.db"); n != records) die("compare wrote " + std::to_string(n));
            fs::remove_all(dir + "/other");
            otherLiteRps.add(records / o.seconds);
            otherLitePeak.add(o.maxRSSKB / 1024.0);
            liteSpeedup.add(o.seconds / lite.seconds);
            compareText += fmtText(", compare->sqlite %.2f s (peak %.0f MB)", o.seconds, o.maxRSSKB / 1024.0);
        }

        std::string bulk = dir + "/import.db";
        createEmpty(bulk, rows.schema);
        child imp = runChild({"sqlite3", bulk, "-cmd", ".mode csv", ".import " + csv + " " + table}, "",
                             dir + "/import.out", dir + "/import.err");
        if (imp.status != 0) die("sqlite3 .import failed: " + readFile(dir + "/import.err"));
        if (int64_t n = sqliteCount(bulk); n != records) die(".import loaded " + std::to_string(n) + " rows");
        fs::remove(bulk);

        std::string limitDB = dir + "/limit.db";
        createEmpty(limitDB, rows.schema);
        double limitSeconds = sqliteLimit(limitDB, rows);
        if (int64_t n = sqliteCount(limitDB); n != records) die("the limit loop wrote " + std::to_string(n));
        fs::remove(limitDB);

        liteRps.add(records / lite.seconds);
        importRps.add(records / imp.seconds);
        limitRps.add(records / limitSeconds);
        litePeak.add(lite.maxRSSKB / 1024.0);
        out.liteRatio.add(imp.seconds / lite.seconds);
        out.limitRatio.add(limitSeconds / lite.seconds);
        std::printf("  round %d: kestrum->sqlite %.2f s (peak %.0f MB), .import %.2f s, limit %.2f s", round,
                    lite.seconds, lite.maxRSSKB / 1024.0, imp.seconds, limitSeconds);

        if (maria) {
            auto mariaLines = [&](const std::string& db) {
                return "type = mysql\nusername = root\npassword =\nhostname = 127.0.0.1\nport = " +
                       std::to_string(maria->Port()) + "\ndatabase = " + db + "\n";
            };
            auto runOther = [&] {
                std::string odb = "compare_r" + std::to_string(round);
                if (auto err = maria->CreateDatabase(odb)) die(err.Message());
                child o = other->run(*data, dir + "/other", mariaLines(odb));
                if (toInt(mustRun(*maria, "SELECT COUNT(*) FROM `" + table + "`", odb)) != records) {
                    die("compare wrote too few rows to MariaDB");
                }
                mustRun(*maria, "DROP DATABASE " + odb, "");
                fs::remove_all(dir + "/other");
                return o;
            };
            child otherMaria;
            if (otherFirst) otherMaria = runOther();
            std::string db = "kestrum_r" + std::to_string(round);
            if (auto err = maria->CreateDatabase(db)) die(err.Message());
            child mr = kestrum.run(*data, dir + "/mariadb", mariaLines(db));
            int64_t n = toInt(mustRun(*maria, "SELECT COUNT(*) FROM `" + table + "`", db));
            if (n != records) die("kestrum wrote " + std::to_string(n) + " rows to MariaDB");
            if (other) {
                child o = otherFirst ? otherMaria : runOther();
                otherMariaRps.add(records / o.seconds);
                otherMariaPeak.add(o.maxRSSKB / 1024.0);
                mariaSpeedup.add(o.seconds / mr.seconds);
                compareText +=
                    fmtText(", compare->mariadb %.2f s (peak %.0f MB)", o.seconds, o.maxRSSKB / 1024.0);
            }
            if (round == 1) exportTSV(*maria, db, tsv, work);
            std::string bulkDB = "bulk_r" + std::to_string(round);
            if (auto err = maria->CreateDatabase(bulkDB)) die(err.Message());
            mustRun(*maria, "CREATE TABLE " + bulkDB + ".`" + table + "` LIKE " + db + ".`" + table + "`", "");
            mustRun(*maria, "DROP DATABASE " + db, "");
            std::vector<std::string> args = mariadbArgs(*maria);
            args.insert(args.end(), {"--local-infile=1", bulkDB, "-e",
                                     "LOAD DATA LOCAL INFILE '" + tsv + "' INTO TABLE `" + table +
                                         "` CHARACTER SET utf8mb4"});
            child load = runChild(args, "", dir + "/load.out", dir + "/load.err");
            if (load.status != 0) die("LOAD DATA failed: " + readFile(dir + "/load.err"));
            if (int64_t m = toInt(mustRun(*maria, "SELECT COUNT(*) FROM `" + table + "`", bulkDB)); m != records) {
                die("LOAD DATA loaded " + std::to_string(m) + " rows");
            }
            mustRun(*maria, "DROP DATABASE " + bulkDB, "");
            fs::remove_all(dir + "/mariadb");
            mariaRps.add(records / mr.seconds);
            loadRps.add(records / load.seconds);
            mariaPeak.add(mr.maxRSSKB / 1024.0);
            out.mariaRatio.add(load.seconds / mr.seconds);
            std::printf(", kestrum->mariadb %.2f s (peak %.0f MB), LOAD DATA %.2f s", mr.seconds,
                        mr.maxRSSKB / 1024.0, load.seconds);
        }
        std::printf("%s; load average %s\n", compareText.c_str(), loadAverage().c_str());
        std::fflush(stdout);
        fs::remove_all(dir);
    }
    if (maria) maria->Stop();

    std::printf("  -- %d rows, medians of %d rounds\n", records, runs);
    printRate("kestrum -> sqlite", liteRps, mbPerRow);
    printRate("sqlite3 .import", importRps, mbPerRow);
    printRate("sqlite tight-loop limit", limitRps, mbPerRow);
    std::printf("  %-28s median %.0f MB, highest %.0f MB\n", "kestrum peak RSS (sqlite)", litePeak.median(),
                litePeak.high());
    printRatio("sqlite ratio (.import)", out.liteRatio);
    printRatio("sqlite limit ratio", out.limitRatio);
    if (other) {
        printRate("compare -> sqlite", otherLiteRps, mbPerRow);
        std::printf("  %-28s median %.0f MB, highest %.0f MB\n", "compare peak RSS (sqlite)", otherLitePeak.median(),
                    otherLitePeak.high());
        printRatio("sqlite kestrum/compare", liteSpeedup);
    }
    if (maria) {
        printRate("kestrum -> mariadb", mariaRps, mbPerRow);
        printRate("LOAD DATA LOCAL INFILE", loadRps, mbPerRow);
        std::printf("  %-28s median %.0f MB, highest %.0f MB\n", "kestrum peak RSS (mariadb)", mariaPeak.median(),
                    mariaPeak.high());
        printRatio("mariadb ratio (LOAD DATA)", out.mariaRatio);
        if (other) {
            printRate("compare -> mariadb", otherMariaRps, mbPerRow);
            std::printf("  %-28s median %.0f MB, highest %.0f MB\n", "compare peak RSS (mariadb)",
                        otherMariaPeak.median(), otherMariaPeak.high());
            printRatio("mariadb kestrum/compare", mariaSpeedup);
        }
    }
    std::fflush(stdout);
    return out;
}

std::vector<int> parseSizes(const std::string& s) {
    std::vector<int> out;
    std::istringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        int n = std::atoi(item.c_str());
        if (n < 1) return {};
        out.push_back(n);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = KESTRUM_BINARY;
    std::string compareBinary;
    std::vector<int> sizes = {200000, 1600000};
    int runs = 3;
    bool withMariaDB = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--kestrum" && hasValue) binary = argv[++i];
        else if (a == "--compare" && hasValue) compareBinary = argv[++i];
        else if (a == "--sizes" && hasValue) sizes = parseSizes(argv[++i]);
        else if (a == "--runs" && hasValue) runs = std::atoi(argv[++i]);
        else if (a == "--skip-mariadb") withMariaDB = false;
        else sizes.clear();
    }
    if (sizes.empty() || runs < 1) {
        std::fprintf(stderr,
                     "usage: e2e_bench [--kestrum PATH] [--compare PATH] [--sizes 200000,1600000] [--runs 3] "
                     "[--skip-mariadb]\n");
        return 2;
    }
    binary = fs::absolute(binary).string();

    try {
        testsupport::TempDir work;
        std::printf("kestrum: %s\n", binary.c_str());
        std::printf("machine: %u cores; load average %s\n", std::thread::hardware_concurrency(),
                    loadAverage().c_str());
        certService svc;
        // Start-up: the enrolment (a new key and certificate) on a tiny data
        // set; its certificate store serves every later run.
        runner kestrum{binary, svc, ""};
        {
            auto data = startData(10);
            child enrol = kestrum.run(*data, work.Path() + "/enrol", "type = sqlite3\ndatabase = out\n");
            std::printf("start-up: enrolment and a 10-row run %.2f s\n", enrol.seconds);
            kestrum.sslStore = work.Path() + "/enrol/ssl";
            if (!fs::exists(kestrum.sslStore)) die("the enrolment left no certificate store in ssl/");
        }
        std::unique_ptr<runner> other;
        if (!compareBinary.empty()) {
            other = std::make_unique<runner>(runner{fs::absolute(compareBinary).string(), svc, kestrum.sslStore});
            std::printf("compare: %s\n", other->binary.c_str());
        }
        std::fflush(stdout);
        std::vector<sizeFigures> all;
        for (int records : sizes) {
            std::string dir = work.Path() + "/n" + std::to_string(records);
            fs::create_directories(dir);
            all.push_back(benchSize(kestrum, other.get(), records, runs, withMariaDB, dir));
            fs::remove_all(dir);
        }
        const sizeFigures& last = all.back();
        std::printf("\nload average at the end %s\n", loadAverage().c_str());
        std::printf("sqlite ratio: %.2f\n", last.liteRatio.median());
        std::printf("sqlite limit ratio: %.2f\n", last.limitRatio.median());
        if (withMariaDB) std::printf("mariadb ratio: %.2f\n", last.mariaRatio.median());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
