// The batch writer's throughput into SQLite and into MariaDB, beside the
// databases' own bulk loaders on the same rows in the same run: the sqlite3
// shell's .import of a CSV file, and LOAD DATA LOCAL INFILE through the
// mariadb client. Each side writes into an empty table made by
// createTableSQL; the loaders' times include starting their programs.
//
// Usage: writer_bench [--rows N] [--runs R]
// The output ends with "sqlite ratio: <x>" and "mariadb ratio: <y>": writer
// rows per second divided by loader rows per second (the median run).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrum/db/batch.h"
#include "kestrum/db/db.h"
#include "kestrum/db/setup.h"
#include "platform/sql/drivers.h"
#include "platform/text.h"
#include "testing/mariadb_server.h"

namespace {

namespace fs = std::filesystem;
using kestrum::db::Row;
using platform::Time;
using platform::Value;
using Clock = std::chrono::steady_clock;

// Both databases get their table from this one resource, through createResourceTable. It has ten
// fields, each a name with a type name, and "id" in the last list. main prints its Fields count in
// the header, and countRows and both loaders all address the table as "item".
twc::Resource benchResource() {
    return {"1",
            "item",
            {},
            {{"id", "long"},
             {"name", "string"},
             {"amount", "double"},
             {"active", "boolean"},
             {"created", "datetime"},
             {"qty", "integer"},
             {"note", "text"},
             {"code", "string"},
             {"score", "integer"},
             {"ratio", "double"}},
            {"id"}};
}

// Builds the same rows on every call, because a fixed-seed xorshift generator supplies them. Each
// row takes one draw r and derives all ten values from it, in field order. The writer and both
// loader files therefore carry identical data.
std::vector<Row> makeRows(int64_t n) {
    std::vector<Row> rows;
    rows.reserve(size_t(n));
    // The seed must not be zero, since xorshift maps zero to zero and every row would then be the
    // same.
    uint64_t x = 88172645463325252ULL;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    Time base = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, platform::Zone::UTC());
    for (int64_t i = 0; i < n; ++i) {
        uint64_t r = next();
        Row row;
        row.reserve(10);
        row.emplace_back(int64_t(i + 1));
        // r % 100000 gives names from "customer 0" to "customer 99999".
        row.emplace_back("customer " + std::to_string(r % 100000));
        // Gives amounts from 0.00 to 9999.99; for example, r % 1000000 = 123456 gives 1234.56.
        row.emplace_back(double(r % 1000000) / 100.0);
        row.emplace_back(bool(r & 1));
        // 31536000 is 365 * 86400, so instants fall within one non-leap year after 2024-01-01 UTC.
        row.emplace_back(base.Add(std::chrono::seconds(int64_t(r % 31536000))));
        row.emplace_back(int32_t(r % 1000));
        row.emplace_back("order note " + std::to_string(r) + " shipped to warehouse " + std::to_string(r % 97));
        row.emplace_back("C" + std::to_string(r % 9999));
        row.emplace_back(int32_t((r >> 20) % 100));
        // Shifting before the modulo draws on bits above those that already set active and qty.
        // The ratio runs from 0 to 9999 / 7, about 1428.43.
        row.emplace_back(double((r >> 8) % 10000) / 7.0);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs argv as a child process and waits for it. The child's stdout and stderr go to outPath, and
// its stdin is /dev/null, so a client that reads input finds end of file at once. Returns the exit
// code, or 128 if the child did not exit normally.
int run(const std::vector<std::string>& argv, const std::string& outPath) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if exec failed. _exit skips this process's atexit handlers and does not
        // flush the stdio buffers copied from the parent, so nothing prints twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "writer_bench: %s\n", msg.c_str());
    std::exit(1);
}

// Reads a loader's captured output for error messages. A missing file yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The writer as a database worker drives it: one transaction, every record
// added, a final flush and a commit. Returns seconds.
double writeWithWriter(kestrum::db::Database& db, const twc::Resource& r, const std::vector<Row>& rows,
                       int64_t configuredRows) {
    // The timing covers Begin, every Add, the Flush and the Commit, which is the whole path a
    // worker takes.
    auto start = Clock::now();
    auto tx = db.Begin();
    if (!tx.ok()) die("begin: " + tx.error().Message());
    auto w = kestrum::db::newSQLBatchWriter(db, *tx.value(), configuredRows, false, r);
    int64_t written = 0;
    for (const auto& row : rows) {
        auto res = w->Add(row);
        // Add can write a batch itself and report it in res.rows. Either a statement error or any
        // row error aborts the bench.
        if (res.err || !res.rowErrors.empty()) die("add: " + (res.err ? res.err : res.rowErrors[0]).Message());
        written += res.rows;
    }
    // Flush writes the rows still held back. Without it the tail would be missing, and the check
    // below would stop the run.
    auto res = w->Flush();
    if (res.err || !res.rowErrors.empty()) die("flush failed");
    written += res.rows;
    if (auto err = tx.value()->Commit()) die("commit: " + err.Message());
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // This check runs after the clock is read, so it costs nothing in the timing.
    if (written != int64_t(rows.size())) die("writer wrote " + std::to_string(written) + " rows");
    return secs;
}

// Quotes a CSV field only when it holds a comma, quote or newline, and doubles inner quotes: a"b,c
// becomes "a""b,c".
std::string csvText(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The same values as the writer binds them: instants in the SQLite text form
// (sqlite) or as their UTC wall clock (mariadb), booleans as 1 or 0.
void writeDataFile(const std::vector<Row>& rows, const std::string& path, bool forSQLite) {
    std::string out;
    // 160 bytes is a size guess per row. It saves reallocations, and a wrong guess only costs
    // extra growth.
    out.reserve(rows.size() * 160);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            // SQLite gets commas, for .mode csv. MariaDB gets tabs, matching FIELDS TERMINATED BY
            // '\t' in main; those fields are written unquoted.
            if (i) out += forSQLite ? ',' : '\t';
            const Value& v = row[i];
            std::string text;
            if (auto* b = std::get_if<bool>(&v)) text = *b ? "1" : "0";
            else if (auto* t = std::get_if<Time>(&v)) text = forSQLite ? platform::sql::SQLiteTimeText(*t) : t->UTC().FormatDateTime();
            else text = platform::FormatValue(v);
            out += forSQLite ? csvText(text) : text;
        }
        out += '\n';
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its size is read.
    std::ofstream(path) << out;
}

// Counts rows in its own transaction and commits it. Returns -1 when the query yields no row, and
// stops the program on any error.
int64_t countRows(kestrum::db::Database& db, const std::string& table) {
    auto tx = db.Begin();
    if (!tx.ok()) die(tx.error().Message());
    int64_t n = -1;
    {
        auto q = tx.value()->Query("SELECT COUNT(*) FROM " + db.EscapeName(table));
        if (!q.ok()) die(q.error().Message());
        platform::sql::Rows rows = std::move(q).value();
        if (rows.Next()) {
            if (auto err = rows.Scan(&n)) die(err.Message());
        }
        if (auto err = rows.Err()) die(err.Message());
    }
    if (auto err = tx.value()->Commit()) die(err.Message());
    return n;
}

// Takes a copy so the caller's order is kept. With an even count it returns the upper middle
// value: {1,2,3,4} gives 3. main guarantees at least one run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per run for each side, with the same index for the same run, so report can print them in
// pairs.
struct Side {
    std::vector<double> writer, bulk;
};

void report(const char* name, const Side& s, int64_t n) {
    for (size_t i = 0; i < s.writer.size(); ++i) {
        std::printf("%s run %zu: writer %.3f s (%.0f rows/s), bulk %.3f s (%.0f rows/s)\n", name, i + 1, s.writer[i],
                    double(n) / s.writer[i], s.bulk[i], double(n) / s.bulk[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n = 200000;
    int runs = 3;
    // Reads flags in pairs. Unknown flags are skipped, and a last flag without a value is ignored;
    // non-numeric values parse as 0 and fail the check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rows") n = std::atoll(argv[i + 1]);
        else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    }
    if (n < 1 || runs < 1) die("usage: writer_bench [--rows N] [--runs R]");
    twc::Resource r = benchResource();
    std::vector<Row> rows = makeRows(n);

    std::string tmpl = (fs::temp_directory_path() / "kestrum-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the new directory.
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    fs::path dir = tmpl;
    std::string csv = (dir / "rows.csv").string();
    std::string tsv = (dir / "rows.tsv").string();
    // Both data files are written before any timing, so the loader times exclude building them.
    writeDataFile(rows, csv, true);
    writeDataFile(rows, tsv, false);
    std::printf("rows: %lld of %zu columns; %.1f MB as CSV\n", (long long)n, r.Fields.size(),
                double(fs::file_size(csv)) / 1e6);

    // SQLite.
    Side lite;
    for (int i = 0; i < runs; ++i) {
        std::string wfile = (dir / ("w" + std::to_string(i) + ".db")).string();
        std::string bfile = (dir / ("b" + std::to_string(i) + ".db")).string();
        {
            // The writer's database lives in this block, so its connection closes before the bulk
            // side's file is set up.
            auto db = kestrum::db::openDatabase("sqlite3", wfile + "?cache=shared");
            if (!db.ok()) die(db.error().Message());
            if (auto err = kestrum::db::createResourceTable(*db.value(), r)) die(err.Message());
            lite.writer.push_back(writeWithWriter(*db.value(), r, rows, 1024));
            if (countRows(*db.value(), "item") != n) die("sqlite writer row count");
        }
        {
            auto db = kestrum::db::openDatabase("sqlite3", bfile + "?cache=shared");
            if (!db.ok()) die(db.error().Message());
            if (auto err = kestrum::db::createResourceTable(*db.value(), r)) die(err.Message());
            // The table is created and the connection closed, so the sqlite3 shell meets an
            // existing, empty table and no other open connection.
            if (auto err = db.value()->Close()) die(err.Message());
        }
        std::string out = (dir / "sqlite.out").string();
        // The clock includes starting the sqlite3 program, as the bulk side's stated terms
        // require.
        auto start = Clock::now();
        // -cmd sets CSV mode before the import runs. Because the table already exists, the shell
        // takes the CSV's first line as data, which is why the file has no header.
        int rc = run({"sqlite3", bfile, "-cmd", ".mode csv", ".import " + csv + " item"}, out);
        lite.bulk.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (rc != 0) die("sqlite3 .import failed: " + readFile(out));
        auto db = kestrum::db::openDatabase("sqlite3", bfile);
        if (!db.ok()) die(db.error().Message());
        if (countRows(*db.value(), "item") != n) die("sqlite .import row count: " + readFile(out));
    }
    report("sqlite", lite, n);

    // MariaDB.
    auto server = kestrum::testing::MariaDBServer::Start();
    if (!server.ok()) die("mariadb: " + server.error().Message());
    Side maria;
    for (int i = 0; i < runs; ++i) {
        // New databases for each run give both sides an empty table every time.
        std::string wname = "w" + std::to_string(i), bname = "b" + std::to_string(i);
        if (auto err = server.value()->CreateDatabase(wname)) die(err.Message());
        if (auto err = server.value()->CreateDatabase(bname)) die(err.Message());
        {
            auto db = kestrum::db::openDatabase("mysql", server.value()->DSN(wname));
            if (!db.ok()) die(db.error().Message());
            if (auto err = kestrum::db::createResourceTable(*db.value(), r)) die(err.Message());
            maria.writer.push_back(writeWithWriter(*db.value(), r, rows, 1024));
            if (countRows(*db.value(), "item") != n) die("mariadb writer row count");
            if (auto err = db.value()->Close()) die(err.Message());
        }
        auto db = kestrum::db::openDatabase("mysql", server.value()->DSN(bname));
        if (!db.ok()) die(db.error().Message());
        if (auto err = kestrum::db::createResourceTable(*db.value(), r)) die(err.Message());
        std::string out = (dir / "mariadb.out").string();
        // The data file's path goes inside a single-quoted SQL literal; it comes from the mkdtemp
        // directory.
        std::string sql = "LOAD DATA LOCAL INFILE '" + tsv + "' INTO TABLE item FIELDS TERMINATED BY '\\t'";
        auto start = Clock::now();
        // --no-defaults keeps option files out. --local-infile=1 lets the client send the local
        // TSV file.
        int rc = run({"mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1",
                      "-P" + std::to_string(server.value()->Port()), "-uroot", "--local-infile=1", bname, "-e", sql},
                     out);
        maria.bulk.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (rc != 0) die("LOAD DATA failed: " + readFile(out));
        // Counts through the connection that was opened before the load, once the client has
        // finished.
        if (countRows(*db.value(), "item") != n) die("mariadb LOAD DATA row count");
        if (auto err = db.value()->Close()) die(err.Message());
    }
    report("mariadb", maria, n);
    server.value()->Stop();

    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup still lets the ratios print.
    fs::remove_all(dir, ec);
    // The same n is used on both sides, so bulk time over writer time equals writer rows/s over
    // loader rows/s. For example, a bulk time of 2 s against a writer time of 4 s gives 0.50.
    double liteRatio = median(lite.bulk) / median(lite.writer);
    double mariaRatio = median(maria.bulk) / median(maria.writer);
    std::printf("sqlite ratio: %.2f\n", liteRatio);
    std::printf("mariadb ratio: %.2f\n", mariaRatio);
    return 0;
}
