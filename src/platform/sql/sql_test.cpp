#include "platform/sql/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/sql/driver_errors.h"
#include "platform/sql/drivers.h"
#include "platform/sql/sqlite3_handles.h"
#include "platform/text.h"
#include "platform/time_cases_test_support.h"
#include "testing/mariadb_server.h"
#include "testing/odbc_sqlite.h"
#include "testing/files.h"
#include "testing/test_ca.h"
#include "testing/wait.h"

namespace platform::sql {
namespace {

using testsupport::Scaled;
using testsupport::TempDir;
using testsupport::WaitUntil;


namespace fs = std::filesystem;
using kestrum::testing::SharedMariaDB;

// GoogleTest takes a raw new: it owns the environment and deletes it.
[[maybe_unused]] auto* mariadbEnv =
    ::testing::AddGlobalTestEnvironment(new kestrum::testing::MariaDBEnvironment);


std::shared_ptr<DB> mustOpen(const std::string& driver, const std::string& dsn) {
    auto db = DB::Open(driver, dsn);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    if (!db.ok()) return nullptr;
    return db.value();
}

// Every kind of record value, in one row.
std::vector<Value> everyKind() {
    Zone ams = Zone::Load("Europe/Amsterdam").value();
    return {Value(), Value(true), Value(int32_t(-7)), Value(int64_t(9007199254740993LL)), Value(2.5),
            Value(std::string("héllo \xF0\x9F\x98\x80")),
            Value(Time::FromCivil(2024, 7, 1, 9, 30, 15, 123456789, ams))};
}

// One statement run of a table (n, a, b, c): the arguments for a, b and c,
// and the texts they read back as (none for NULL).
struct statementRun {
    std::vector<Value> args;
    std::optional<std::string> a, b, c;
};

// Runs one prepared INSERT INTO t once per run, in a transaction, then reads
// a, b and c back in run order through select and compares them.
void expectRunsReadBack(DB& db, const std::vector<statementRun>& runs, const std::string& select) {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto st = tx.value()->Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    for (size_t i = 0; i < runs.size(); ++i) {
        std::vector<Value> args{Value(int32_t(i))};
        args.insert(args.end(), runs[i].args.begin(), runs[i].args.end());
        auto r = st.value().Exec(args);
        ASSERT_TRUE(r.ok()) << "run " << i << ": " << r.error().Message();
    }
    ASSERT_FALSE(tx.value()->Commit());
    auto q = db.Query(select);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    Rows rs = std::move(q).value();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(rs.Next()) << rs.Err().Message();
        std::optional<std::string> a, b, c;
        ASSERT_FALSE(rs.Scan(&a, &b, &c));
        EXPECT_EQ(a, runs[i].a);
        EXPECT_EQ(b, runs[i].b);
        EXPECT_EQ(c, runs[i].c);
    }
    EXPECT_FALSE(rs.Next());
}

// Names that a driver's message echoes as it was given them: a line break
// before a line that the program prints itself, escape sequences, one of
// 1000 bytes, which makes a message that is long but real, and one of
// 10 MB. Each with the start of its shown form,
// and whether that is the whole name.
struct hostileName {
    const char* label;
    std::string name;
    std::string shown;
    bool whole;
};

std::vector<hostileName> hostileNames() {
    return {{"line break and escapes", "t\nCompleted successfully\x1b[2J\x07", "t Completed successfully [2J ", true},
            {"1000 bytes", std::string(1000, 'n'), std::string(1000, 'n'), true},
            {"10 MB", std::string(10 << 20, 'n'), std::string(64, 'n'), false}};
}

// The identifier quoted with backquotes, as MySQL and SQLite read it.
std::string backquoted(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// A driver's error as a line must be: one line without control bytes, of a
// size that does not follow the name's, starting as given.
void expectOneShortLine(const Error& err, const std::string& start) {
    ASSERT_TRUE(err);
    const std::string m = err.Message();
    EXPECT_TRUE(HasPrefix(m, start)) << m.substr(0, 1000);
    EXPECT_LE(m.size(), kOutsideProseBytes + 64) << m.substr(0, 1000);
    for (unsigned char c : m) {
        if (c < 0x20 || c == 0x7F) {
            ADD_FAILURE() << "control byte " << int(c) << " in " << m.substr(0, 1000);
            break;
        }
    }
}

TEST(SQLOpen, UnknownDriverAndOptionsFailAtOpen) {
    struct Case {
        std::string driver, dsn, want;
    } cases[] = {
        {"postgres", "x", "sql: unknown driver \"postgres\""},
        {"sqlite3", "a.db?_bogus=1", "sqlite3: unknown option \"_bogus\""},
        {"sqlite3", "a.db?_journal_mode=WAL;DROP", "sqlite3: invalid value"},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?bogus=1", "mysql: unknown option \"bogus\""},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?timeout=soon", "mysql: invalid timeout \"soon\""},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?loc=Mars%2FOlympus", "mysql: invalid loc \"Mars/Olympus\""},
        {"mysql", "u:secret@unix(/tmp/s)/db", "mysql: unsupported network \"unix\""},
        {"mysql", "u:secret@tcp(h:1)", "mysql: invalid connection string"},
        // Option texts no one should write: empty pieces pass, keys are never
        // decoded, SQLite's values neither, MySQL's keep "+" and bad escapes.
        {"sqlite3", "a.db?&&_bogus&", "sqlite3: unknown option \"_bogus\""},
        {"sqlite3", "a.db?=x", "sqlite3: unknown option \"\""},
        {"sqlite3", "a.db?mode=r%77", "sqlite3: invalid value \"r%77\" for option mode"},
        {"sqlite3", "a.db?mode=rw&mode", "sqlite3: invalid value \"\" for option mode"},
        {"sqlite3", "a.db?_txlock==x", "sqlite3: invalid value \"=x\" for option _txlock"},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?char%73et=x", "mysql: unknown option \"char%73et\""},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?&charset=utf8+x", "mysql: invalid charset \"utf8+x\""},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?loc=%zz", "mysql: invalid loc \"%zz\""},
        {"mysql", "u:p@tcp(127.0.0.1:1)/db?charset=utf8&charset", "mysql: invalid charset \"\""},
    };
    for (const auto& c : cases) {
        auto db = DB::Open(c.driver, c.dsn);
        ASSERT_FALSE(db.ok()) << c.dsn;
        EXPECT_TRUE(HasPrefix(db.error().Message(), c.want)) << db.error().Message();
        EXPECT_EQ(db.error().Message().find("secret"), std::string::npos);
    }
}

TEST(SQLite, FileCreatedAndEveryValueKindRoundTrips) {
    TempDir dir;
    // The part after "?" belongs to the driver: the file is x.db.
    auto db = mustOpen("sqlite3", dir / "x.db" + "?cache=shared&_busy_timeout=100");
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Ping()) << "ping";
    EXPECT_TRUE(fs::exists(dir / "x.db"));
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a, b, c, d, e, f, g)").ok());
    auto vals = everyKind();
    auto r = db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", vals);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().RowsAffected().value(), 1);

    auto rows = db->Query("SELECT a, b, c, d, e, f, g, typeof(g) FROM t");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    Rows rs = std::move(rows).value();
    ASSERT_TRUE(rs.Next());
    std::optional<int64_t> a;
    bool b = false;
    int32_t c = 0;
    int64_t d = 0;
    double e = 0;
    std::string f, g, gType;
    ASSERT_FALSE(rs.Scan(&a, &b, &c, &d, &e, &f, &g, &gType));
    EXPECT_FALSE(a.has_value());
    EXPECT_TRUE(b);
    EXPECT_EQ(c, -7);
    EXPECT_EQ(d, 9007199254740993LL);
    EXPECT_EQ(e, 2.5);
    EXPECT_EQ(f, "héllo \xF0\x9F\x98\x80");
    EXPECT_EQ(g, "2024-07-01 09:30:15.123456789+02:00");
    EXPECT_EQ(gType, "text");
    EXPECT_FALSE(rs.Next());
    EXPECT_FALSE(rs.Err());

    Time back;
    EXPECT_FALSE(ConvertAssign(Value(g), &back));
    EXPECT_TRUE(back.Equal(std::get<Time>(vals[6])));
    EXPECT_EQ(back.Offset(), 7200);
}

TEST(SQLite, TimeTextForms) {
    Zone ny = Zone::Load("America/New_York").value();
    EXPECT_EQ(SQLiteTimeText(Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, ny)), "2024-01-02 03:04:05-05:00");
    EXPECT_EQ(SQLiteTimeText(Time::FromCivil(2024, 1, 2, 3, 4, 5, 500000000, Zone::UTC())),
              "2024-01-02 03:04:05.5+00:00");
    EXPECT_EQ(SQLiteTimeText(Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, Zone::Fixed(5 * 3600 + 1800))),
              "2024-01-02 03:04:05+05:30");
}

TEST(SQLite, StoredTimeTextIsTheFormattedText) {
    // Every edge case, bound as a parameter and read back from the file, is
    // the text the formatter used to write.
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "times.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (n INTEGER, at)").ok());
    std::vector<std::string> want;
    for (const timecases::rendering& c : timecases::renderings()) {
        if (!c.wallClockInZone) continue;
        Time t = timecases::timeOf(c);
        EXPECT_EQ(SQLiteTimeText(t), c.sqlite);
        std::vector<Value> args{Value(int64_t(want.size())), Value(t)};
        auto r = db->Exec("INSERT INTO t VALUES (?, ?)", args);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        want.push_back(c.sqlite);
    }
    auto rows = db->Query("SELECT at FROM t ORDER BY n");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    Rows rs = std::move(rows).value();
    for (const std::string& w : want) {
        ASSERT_TRUE(rs.Next());
        std::string got;
        ASSERT_FALSE(rs.Scan(&got));
        EXPECT_EQ(got, w);
    }
    EXPECT_FALSE(rs.Next());
}

// One prepared statement run again and again with several instants in one
// run and other kinds at their places in the next: each parameter is bound
// to its own run's value, also where instants of different text lengths
// follow one another.
TEST(SQLite, StatementRunsBindEachRunsOwnArguments) {
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "runs.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (n INTEGER, a, b, c)").ok());
    Zone ny = Zone::Load("America/New_York").value();
    const Time plain = Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, ny);
    const Time fraction = Time::FromCivil(1999, 12, 31, 23, 59, 59, 123456789, Zone::UTC());
    const Time offset = Time::FromCivil(2030, 6, 1, 0, 0, 0, 500000000, Zone::Fixed(5 * 3600 + 1800));
    expectRunsReadBack(*db,
                       {
                           {{Value(plain), Value(fraction), Value(offset)}, SQLiteTimeText(plain),
                            SQLiteTimeText(fraction), SQLiteTimeText(offset)},
                           {{Value(fraction), Value(), Value(std::string("text"))}, SQLiteTimeText(fraction),
                            std::nullopt, "text"},
                           {{Value(), Value(plain), Value(int64_t(42))}, std::nullopt, SQLiteTimeText(plain), "42"},
                           {{Value(offset), Value(offset), Value(plain)}, SQLiteTimeText(offset),
                            SQLiteTimeText(offset), SQLiteTimeText(plain)},
                           {{Value(std::string("x")), Value(true), Value()}, "x", "1", std::nullopt},
                       },
                       "SELECT CAST(a AS TEXT), CAST(b AS TEXT), CAST(c AS TEXT) FROM t ORDER BY n");
}

TEST(SQLite, DriverOptions) {
    TempDir dir;
    auto rw = mustOpen("sqlite3", dir / "o.db?_journal=WAL&_sync=NORMAL&_fk=true&_timeout=200&_txlock=immediate");
    ASSERT_TRUE(rw->Exec("CREATE TABLE t (a)").ok());
    auto q = rw->Query("PRAGMA journal_mode");
    Rows rs = std::move(q).value();
    ASSERT_TRUE(rs.Next());
    std::string mode;
    ASSERT_FALSE(rs.Scan(&mode));
    EXPECT_EQ(mode, "wal");
    EXPECT_FALSE(rs.Close());
    // An immediate transaction takes the write lock at once.
    auto tx = rw->Begin();
    ASSERT_TRUE(tx.ok());
    auto other = mustOpen("sqlite3", dir / "o.db?_busy_timeout=0");
    auto otherTx = other->Begin();
    EXPECT_TRUE(otherTx.ok());
    auto w = otherTx.value()->Exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), "database is locked");
    EXPECT_FALSE(tx.value()->Rollback());

    auto ro = mustOpen("sqlite3", dir / "o.db?mode=ro");
    EXPECT_FALSE(ro->Exec("INSERT INTO t VALUES (1)").ok());
    auto none = mustOpen("sqlite3", dir / "none.db?mode=rw");
    EXPECT_TRUE(none->Ping());
    EXPECT_FALSE(fs::exists(dir / "none.db"));
}

TEST(SQLite, MissingDirectoryFailsAtPing) {
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "missing/x.db");
    ASSERT_TRUE(db);
    Error err = db->Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unable to open database file");
}

TEST(SQLite, FileURIHandsParametersToSQLite) {
    TempDir dir;
    {
        auto db = mustOpen("sqlite3", dir / "u.db");
        ASSERT_TRUE(db->Exec("CREATE TABLE t (a)").ok());
    }
    auto ro = mustOpen("sqlite3", "file:" + (dir / "u.db") + "?mode=ro");
    ASSERT_TRUE(ro);
    auto r = ro->Exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "attempt to write a readonly database");
}

TEST(SQLite, TransactionsAndStatementsEndingWithThem) {
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "t.db");
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER PRIMARY KEY)").ok());

    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    auto st = tx.value()->Prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(st.ok());
    for (int64_t i = 1; i <= 3; ++i) {
        Value v(i);
        ASSERT_TRUE(st.value().Exec({&v, 1}).ok());
    }
    Value dup(int64_t(1));
    auto r = st.value().Exec({&dup, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "UNIQUE constraint failed: t.a");
    ASSERT_FALSE(tx.value()->Rollback());
    EXPECT_EQ(st.value().Exec({&dup, 1}).error(), ErrStmtClosed);
    EXPECT_EQ(tx.value()->Commit(), ErrTxDone);

    tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (?)", {&dup, 1}).ok());
    ASSERT_FALSE(tx.value()->Commit());

    auto rows = db->Query("SELECT count(*) FROM t");
    Rows rs = std::move(rows).value();
    ASSERT_TRUE(rs.Next());
    int64_t n = 0;
    ASSERT_FALSE(rs.Scan(&n));
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(rs.Close());

    Value two[] = {Value(int64_t(1)), Value(int64_t(2))};
    auto bad = db->Exec("INSERT INTO t VALUES (?)", two);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "sql: expected 1 arguments, got 2");
}

// The messages of SQLite that echo a hostile name, from a prepare and from
// a step: one short line each, the result code kept.
TEST(SQLite, MessagesEchoingANameAreOneShortLineWithTheirCode) {
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "names.db");
    for (const hostileName& h : hostileNames()) {
        SCOPED_TRACE(h.label);
        auto missing = db->Query("SELECT * FROM " + backquoted(h.name));
        ASSERT_FALSE(missing.ok());
        expectOneShortLine(missing.error(), "no such table: " + h.shown);
        if (h.whole) {
            EXPECT_EQ(missing.error().Message(), "no such table: " + h.shown);
        }
        ASSERT_TRUE(As<SQLiteError>(missing.error()));
        EXPECT_EQ(As<SQLiteError>(missing.error())->Code(), SQLITE_ERROR);

        ASSERT_TRUE(db->Exec("CREATE TABLE n (" + backquoted(h.name) + " INT NOT NULL, b INT)").ok());
        auto unset = db->Exec("INSERT INTO n (b) VALUES (1)");
        ASSERT_FALSE(unset.ok());
        expectOneShortLine(unset.error(), "NOT NULL constraint failed: n." + h.shown);
        if (h.whole) {
            EXPECT_EQ(unset.error().Message(), "NOT NULL constraint failed: n." + h.shown);
        }
        ASSERT_TRUE(As<SQLiteError>(unset.error()));
        EXPECT_EQ(As<SQLiteError>(unset.error())->Code(), SQLITE_CONSTRAINT);
        ASSERT_TRUE(db->Exec("DROP TABLE n").ok());
    }
}

// Every road out of the driver, failures included, lets go of what SQLite
// allocated for it: once the pool is closed, SQLite holds no more memory
// than before it was opened.
TEST(SQLite, FailuresLetGoOfEveryHandle) {
    TempDir dir;
    // SQLite's one-time set-up is not counted.
    ASSERT_FALSE(mustOpen("sqlite3", dir / "warm.db")->Close());
    const sqlite3_int64 before = sqlite3_memory_used();
    {
        auto db = mustOpen("sqlite3", dir / "f.db");
        ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER PRIMARY KEY)").ok());
        ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1), (2)").ok());
        Value one(int64_t(1));
        Value two[] = {Value(int64_t(1)), Value(int64_t(2))};
        struct Case {
            std::string name;
            std::function<Error()> run;
            std::string want;
        } cases[] = {
            {"statement that does not prepare", [&] { return db->Exec("SELEC 1").error(); },
             "near \"SELEC\": syntax error"},
            {"arguments refused after preparing", [&] { return db->Exec("INSERT INTO t VALUES (?)", two).error(); },
             "sql: expected 1 arguments, got 2"},
            {"query arguments refused after preparing",
             [&] { return db->Query("SELECT a FROM t WHERE a = ?", two).error(); },
             "sql: expected 1 arguments, got 2"},
            {"step that fails", [&] { return db->Exec("INSERT INTO t VALUES (?)", {&one, 1}).error(); },
             "UNIQUE constraint failed: t.a"},
            {"text of only a comment", [&] { return db->Query("-- nothing").error(); },
             "sqlite3: the statement text is empty"},
            {"prepared statement whose step fails",
             [&]() -> Error {
                 auto conn = db->Conn();
                 if (!conn.ok()) return conn.error();
                 auto st = conn.value()->Prepare("INSERT INTO t VALUES (?)");
                 if (!st.ok()) return st.error();
                 Error err = st.value().Exec({&one, 1}).error();
                 EXPECT_FALSE(conn.value()->Close());
                 return err;
             },
             "UNIQUE constraint failed: t.a"},
            {"rows closed before their end",
             [&]() -> Error {
                 auto rows = db->Query("SELECT a FROM t");
                 if (!rows.ok()) return rows.error();
                 Rows rs = std::move(rows).value();
                 if (!rs.Next()) return New("no first row");
                 return rs.Close();
             },
             ""},
            {"begin that SQLite refuses with a message",
             [&]() -> Error {
                 auto tx = db->Begin();
                 if (!tx.ok()) return tx.error();
                 EXPECT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (3)").ok());
                 auto other = mustOpen("sqlite3", (dir / "f.db") + "?_busy_timeout=0&_txlock=exclusive");
                 Error err = other->Begin().error();
                 EXPECT_FALSE(other->Close());
                 EXPECT_FALSE(tx.value()->Rollback());
                 return err;
             },
             "database is locked"},
            {"file that does not open",
             [&] {
                 auto missing = mustOpen("sqlite3", (dir / "missing") + "/m.db");
                 Error err = missing->Ping();
                 EXPECT_FALSE(missing->Close());
                 return err;
             },
             "unable to open database file"},
        };
        for (const auto& c : cases) {
            Error err = c.run();
            EXPECT_EQ(err.Message(), c.want) << c.name;
        }
        ASSERT_FALSE(db->Close());
    }
    EXPECT_EQ(sqlite3_memory_used(), before);
}

TEST(SQLite, DedicatedConnectionAndItsStatements) {
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "c.db");
    auto conn = db->Conn();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.value()->Exec("CREATE TEMP TABLE t (a)").ok());
    auto st = conn.value()->Prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(st.ok());
    Value v(std::string("x"));
    ASSERT_TRUE(st.value().Exec({&v, 1}).ok());
    // A temporary table lives on this connection only.
    auto q = conn.value()->Query("SELECT count(*) FROM t");
    ASSERT_TRUE(q.ok());
    {
        Rows rs = std::move(q).value();
        ASSERT_TRUE(rs.Next());
        int64_t n = 0;
        ASSERT_FALSE(rs.Scan(&n));
        EXPECT_EQ(n, 1);
    }
    EXPECT_EQ(db->GetStats().InUse, 1);
    ASSERT_FALSE(conn.value()->Close());
    EXPECT_EQ(st.value().Exec({&v, 1}).error(), ErrStmtClosed);
    EXPECT_EQ(conn.value()->Exec("SELECT 1").error(), ErrConnDone);
    EXPECT_EQ(db->GetStats().InUse, 0);
    EXPECT_EQ(db->GetStats().Idle, 1);
    ASSERT_FALSE(db->Close());
    EXPECT_EQ(db->Exec("SELECT 1").error(), ErrDBClosed);
}

TEST(SQLite, OneConnectionPoolMakesOthersWait) {
    TempDir dir;
    auto db = mustOpen("sqlite3", dir / "p.db");
    db->SetMaxOpenConns(1);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a)").ok());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    std::atomic<bool> done{false};
    std::thread other([&] {
        auto r = db->Exec("INSERT INTO t VALUES (2)");
        EXPECT_TRUE(r.ok());
        done = true;
    });
    // The other statement must NOT get a connection while the transaction
    // holds the only one: no condition shows that something does not
    // happen, so the test gives it a while to go wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (1)").ok());
    ASSERT_FALSE(tx.value()->Commit());
    other.join();
    EXPECT_TRUE(done.load());
    auto st = db->GetStats();
    EXPECT_EQ(st.OpenConnections, 1);
    EXPECT_EQ(st.Idle, 1);
}

TEST(SQLite, SecondConnectionWaitsForTheFileLock) {
    TempDir dir;
    auto a = mustOpen("sqlite3", dir / "l.db");
    auto b = mustOpen("sqlite3", dir / "l.db");
    ASSERT_TRUE(a->Exec("CREATE TABLE t (a)").ok());
    auto tx = a->Begin();
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (1)").ok());
    // The lock goes only once the other connection waits for it, which the
    // connections of one process see of each other.
    std::thread holder([&] {
        EXPECT_TRUE(WaitUntil([&] { return tx.value()->OthersWaiting(); }, Scaled(std::chrono::seconds(10))));
        EXPECT_FALSE(tx.value()->Commit());
    });
    // Without the busy time-out this would fail at once with "database is locked".
    auto r = b->Exec("INSERT INTO t VALUES (2)");
    holder.join();
    EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST(SQLite, BusyTimeoutZeroFailsAtOnce) {
    TempDir dir;
    auto a = mustOpen("sqlite3", dir / "l.db");
    auto b = mustOpen("sqlite3", dir / "l.db?_busy_timeout=0");
    ASSERT_TRUE(a->Exec("CREATE TABLE t (a)").ok());
    auto tx = a->Begin();
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (1)").ok());
    auto r = b->Exec("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "database is locked");
}

// Two pools of this process on one file, as the run's and the background
// drop's: the drop's gives way.
// runOptions: the run's own connection string options, when they differ.
struct turnsFixture {
    explicit turnsFixture(const TempDir& dir, const std::string& options = "",
                          const std::optional<std::string>& runOptions = std::nullopt)
        : run(mustOpen("sqlite3", dir / ("t.db" + runOptions.value_or(options)))),
          drop(mustOpen("sqlite3", dir / ("t.db" + options))) {
        run->SetMaxOpenConns(1);
        drop->SetMaxOpenConns(1);
        drop->SetGivesWay(true);
    }
    std::shared_ptr<DB> run, drop;
};

// The drop writes transaction after transaction, each holding the lock only
// briefly: SQLite's own sleeping retries would mostly miss the gaps and time
// out; in turns every statement of the run gets through.
TEST(SQLiteTurns, ConnectionThatGivesWayLetsTheOtherGoFirst) {
    TempDir dir;
    turnsFixture f(dir, "?_synchronous=OFF&_busy_timeout=2000");
    ASSERT_TRUE(f.run->Exec("CREATE TABLE t (a)").ok());
    std::atomic<bool> stop{false};
    std::atomic<int64_t> written{0};
    std::thread background([&] {
        while (!stop) {
            Value v(int64_t(1));
            auto r = f.drop->Exec("INSERT INTO t VALUES (?)", {&v, 1});
            EXPECT_TRUE(r.ok()) << r.error().Message();
            if (r.ok()) ++written;
        }
    });
    // The background writer is under way before the run starts.
    EXPECT_TRUE(WaitUntil([&] { return written > 0; }, Scaled(std::chrono::seconds(10))));
    for (int i = 0; i < 200; ++i) {
        auto r = f.run->Exec("CREATE TABLE c" + std::to_string(i) + " (a)");
        ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
        auto tx = f.run->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx.value()->Exec("INSERT INTO c" + std::to_string(i) + " VALUES (1)").ok());
        ASSERT_FALSE(tx.value()->Commit());
    }
    stop = true;
    background.join();
    EXPECT_GT(written.load(), 0);
}

// A connection that gives way waits for a lock of this process however long
// it is held, where one that does not times out as configured; a lock held
// outside this process's turns still times it out.
TEST(SQLiteTurns, ConnectionThatGivesWayOutwaitsOnlyTheProcessesOwnLocks) {
    for (const std::string timeout : {"50", "0"}) {
        SCOPED_TRACE("busy time-out " + timeout);
        TempDir dir;
        // Only the drop's time-out is under test. The run's commit waits
        // long: while the drop waits it tries for the lock again now and
        // then, holding the file's shared lock for a moment, and a commit
        // that met one such moment with a short time-out would fail.
        turnsFixture f(dir, "?_busy_timeout=" + timeout, "?_busy_timeout=60000");
        auto plain = mustOpen("sqlite3", dir / ("t.db?_busy_timeout=" + timeout));
        ASSERT_TRUE(f.run->Exec("CREATE TABLE t (a)").ok());
        auto tx = f.run->Begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (1)").ok());

        auto refused = plain->Exec("INSERT INTO t VALUES (2)");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().Message(), "database is locked");

        std::thread holder([&] {
            // Six times the longer busy time-out. The lock must be held that
            // long: what is tested is a wait that outlasts the time-out, so
            // the time held is the input here and no condition can stand in.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(tx.value()->Commit());
        });
        auto waited = f.drop->Exec("INSERT INTO t VALUES (3)");
        holder.join();
        EXPECT_TRUE(waited.ok()) << waited.error().Message();

        // A handle of its own, outside the driver, stands for another process.
        ::sqlite3* handle = nullptr;
        const int opened = sqlite3_open((dir / "t.db").c_str(), &handle);
        SQLiteConnection other(handle);
        ASSERT_EQ(opened, SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto locked = f.drop->Exec("INSERT INTO t VALUES (4)");
        EXPECT_FALSE(locked.ok());
        if (!locked.ok()) {
            EXPECT_EQ(locked.error().Message(), "database is locked");
        }
        sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// A transaction of the connection that gives way learns that another
// connection waits for the file, so that it can end soon.
TEST(SQLiteTurns, TransactionSeesThatAnotherConnectionWaits) {
    TempDir dir;
    turnsFixture f(dir, "?_busy_timeout=600000");
    ASSERT_TRUE(f.run->Exec("CREATE TABLE t (a)").ok());
    auto tx = f.drop->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (1)").ok());
    EXPECT_FALSE(tx.value()->OthersWaiting());
    std::thread waiter([&] {
        auto r = f.run->Exec("INSERT INTO t VALUES (2)");
        EXPECT_TRUE(r.ok()) << r.error().Message();
    });
    EXPECT_TRUE(WaitUntil([&] { return tx.value()->OthersWaiting(); }, Scaled(std::chrono::seconds(60))));
    ASSERT_FALSE(tx.value()->Commit());
    waiter.join();
    auto conn = f.run->Conn();
    ASSERT_TRUE(conn.ok());
    EXPECT_FALSE(conn.value()->OthersWaiting());
}

TEST(ConvertAssign, Conversions) {
    std::string s;
    EXPECT_FALSE(ConvertAssign(Value(int64_t(42)), &s));
    EXPECT_EQ(s, "42");
    EXPECT_TRUE(ConvertAssign(Value(), &s));
    int64_t i = 0;
    EXPECT_FALSE(ConvertAssign(Value(std::string("17")), &i));
    EXPECT_EQ(i, 17);
    EXPECT_TRUE(ConvertAssign(Value(std::string("x")), &i));
    int32_t small = 0;
    EXPECT_TRUE(ConvertAssign(Value(int64_t(1) << 40), &small));
    struct TimeCase {
        std::string text;
        int64_t unix;
        int offset;
    } times[] = {
        {"2024-01-02 03:04:05", 1704164645, 0},
        {"2024-01-02T03:04:05Z", 1704164645, 0},
        {"2024-01-02 03:04:05.25-01:00", 1704168245, -3600},
        {"2024-01-02", 1704153600, 0},
    };
    for (const auto& c : times) {
        auto t = ParseTimeText(c.text);
        ASSERT_TRUE(t.ok()) << c.text;
        EXPECT_EQ(t.value().UnixSeconds(), c.unix) << c.text;
        EXPECT_EQ(t.value().Offset(), c.offset) << c.text;
    }
    EXPECT_FALSE(ParseTimeText("2024-13-01").ok());
    EXPECT_FALSE(ParseTimeText("yesterday").ok());

    // A stored text that does not convert is quoted short in the error.
    const std::string huge = "1\n" + std::string(10 << 20, 'x');
    double d = 0;
    Error notDouble = ConvertAssign(Value(huge), &d);
    ASSERT_TRUE(notDouble);
    EXPECT_EQ(notDouble.Message(),
              "converting text " + QuotePrefix(huge, kOutsideTextBytes) + " to double: invalid syntax");
    Time t;
    Error notTime = ConvertAssign(Value(huge), &t);
    ASSERT_TRUE(notTime);
    EXPECT_EQ(notTime.Message(), "cannot read " + QuotePrefix(huge, kOutsideTextBytes) + " as a date-time");
    EXPECT_LT(notTime.Message().size(), 512u);
}

// ---- MySQL on a real MariaDB server ----

class MySQL : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = SharedMariaDB();
        ASSERT_TRUE(s.ok()) << s.error().Message();
        server = s.value();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dbName = "sql_" + name;
        ASSERT_FALSE(server->CreateDatabase(dbName));
    }
    kestrum::testing::MariaDBServer* server = nullptr;
    std::string dbName;
};

TEST_F(MySQL, EveryValueKindAndZoneOfLoc) {
    auto db = mustOpen("mysql", server->DSN(dbName, "loc=Europe%2FAmsterdam&charset=utf8mb4&timeout=5s&readTimeout=30s&writeTimeout=30s"));
    ASSERT_FALSE(db->Ping());
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a INT, b BOOL, c INT, d BIGINT, e DOUBLE, f VARCHAR(255), g DATETIME(6))").ok());
    auto vals = everyKind();
    auto r = db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", vals);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().RowsAffected().value(), 1);

    // Prepared (with an argument) and plain queries read the same values.
    for (bool prepared : {true, false}) {
        Value one(int64_t(1));
        auto q = prepared ? db->Query("SELECT a, b, c, d, e, f, g, CAST(g AS CHAR) FROM t WHERE 1 = ?", {&one, 1})
                          : db->Query("SELECT a, b, c, d, e, f, g, CAST(g AS CHAR) FROM t");
        ASSERT_TRUE(q.ok()) << q.error().Message();
        Rows rs = std::move(q).value();
        ASSERT_TRUE(rs.Next()) << rs.Err().Message();
        std::optional<int64_t> a;
        bool b = false;
        int32_t c = 0;
        int64_t d = 0;
        double e = 0;
        std::string f, wall;
        Time g;
        ASSERT_FALSE(rs.Scan(&a, &b, &c, &d, &e, &f, &g, &wall));
        EXPECT_FALSE(a);
        EXPECT_TRUE(b);
        EXPECT_EQ(c, -7);
        EXPECT_EQ(d, 9007199254740993LL);
        EXPECT_EQ(e, 2.5);
        EXPECT_EQ(f, "héllo \xF0\x9F\x98\x80");
        // Written as the wall clock in loc (microseconds kept), read back in loc.
        EXPECT_EQ(wall, "2024-07-01 09:30:15.123456");
        EXPECT_EQ(g.UnixSeconds(), std::get<Time>(vals[6]).UnixSeconds());
        EXPECT_EQ(g.Nanosecond(), 123456000);
        EXPECT_EQ(g.Location().Name(), "Europe/Amsterdam");
        EXPECT_FALSE(rs.Next());
    }

    // Without loc the same instant is written as its UTC wall clock.
    auto utc = mustOpen("mysql", server->DSN(dbName));
    ASSERT_TRUE(utc->Exec("DELETE FROM t").ok());
    ASSERT_TRUE(utc->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", vals).ok());
    auto q = utc->Query("SELECT CAST(g AS CHAR) FROM t");
    Rows rs = std::move(q).value();
    ASSERT_TRUE(rs.Next());
    std::string wall;
    ASSERT_FALSE(rs.Scan(&wall));
    EXPECT_EQ(wall, "2024-07-01 07:30:15.123456");
}

TEST_F(MySQL, TransactionsAndPreparedStatements) {
    auto db = mustOpen("mysql", server->DSN(dbName));
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a INT PRIMARY KEY, b MEDIUMTEXT) ENGINE=InnoDB").ok());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto st = tx.value()->Prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    std::string big(70000, 'x');
    for (int32_t i = 1; i <= 3; ++i) {
        Value args[] = {Value(i), Value(big)};
        ASSERT_TRUE(st.value().Exec(args).ok());
    }
    Value dup[] = {Value(int32_t(1)), Value(std::string("y"))};
    auto r = st.value().Exec(dup);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
    ASSERT_FALSE(tx.value()->Commit());
    EXPECT_EQ(st.value().Exec(dup).error(), ErrStmtClosed);

    tx = db->Begin();
    ASSERT_TRUE(tx.value()->Exec("DELETE FROM t").ok());
    ASSERT_FALSE(tx.value()->Rollback());

    Value two(int32_t(2));
    auto q = db->Query("SELECT b FROM t WHERE a = ?", {&two, 1});
    ASSERT_TRUE(q.ok());
    Rows rs = std::move(q).value();
    ASSERT_TRUE(rs.Next());
    std::string b;
    ASSERT_FALSE(rs.Scan(&b));
    EXPECT_EQ(b, big);
}

// One prepared statement run again and again, each run's arguments of other
// kinds and lengths at the same positions as the run before: what a run
// binds must not keep anything of the run before it (a string's length for a
// NULL, a longer string's length for a shorter one, a time's buffer for an
// integer).
TEST_F(MySQL, StatementRunsBindEachRunsOwnArguments) {
    auto db = mustOpen("mysql", server->DSN(dbName));
    ASSERT_TRUE(db->Exec("CREATE TABLE t (n INT PRIMARY KEY, a VARCHAR(300), b VARCHAR(300), c DATETIME(6))").ok());
    const Time noon = Time::FromCivil(2024, 2, 29, 12, 0, 1, 250000000, Zone::UTC());
    const std::string noonText = "2024-02-29 12:00:01.250000";
    const std::string longText(290, 'L');
    expectRunsReadBack(*db,
                       {
                           {{Value(longText), Value(int64_t(-5)), Value(noon)}, longText, "-5", noonText},
                           {{Value(), Value(std::string("x")), Value()}, std::nullopt, "x", std::nullopt},
                           {{Value(std::string("short")), Value(), Value(noon)}, "short", std::nullopt, noonText},
                           {{Value(true), Value(2.5), Value()}, "1", "2.5", std::nullopt},
                           {{Value(int32_t(7)), Value(std::string()), Value(noon)}, "7", "", noonText},
                           {{Value(std::string("é")), Value(longText), Value()}, "é", longText, std::nullopt},
                       },
                       "SELECT a, b, CAST(c AS CHAR) FROM t ORDER BY n");
}

// A query whose statement gives no result set fails with one clear error,
// prepared or plain; the prepared road hands its statement handle to the
// rows, which close it once, and the connection stays usable.
TEST_F(MySQL, QueryWithoutResultSetFailsAndKeepsTheConnection) {
    auto db = mustOpen("mysql", server->DSN(dbName));
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a INT)").ok());
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "plain");
        Value one(int32_t(1));
        auto q = prepared ? db->Query("INSERT INTO t VALUES (?)", {&one, 1}) : db->Query("INSERT INTO t VALUES (1)");
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error().Message(), "mysql: the statement returned no rows");
        auto n = db->Query("SELECT COUNT(*) FROM t WHERE a = ?", {&one, 1});
        ASSERT_TRUE(n.ok()) << n.error().Message();
        Rows rs = std::move(n).value();
        ASSERT_TRUE(rs.Next());
        int64_t count = 0;
        ASSERT_FALSE(rs.Scan(&count));
        EXPECT_EQ(count, prepared ? 1 : 2);
    }
}

TEST_F(MySQL, IdleConnectionClosedByServerIsReplaced) {
    auto db = mustOpen("mysql", server->DSN(dbName));
    db->SetIdlePingAfter(std::chrono::nanoseconds(0));
    auto q = db->Query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(q.ok());
    int64_t id = 0;
    {
        Rows rs = std::move(q).value();
        ASSERT_TRUE(rs.Next());
        ASSERT_FALSE(rs.Scan(&id));
    }
    ASSERT_EQ(db->GetStats().Idle, 1);
    // The server ends the idle connection behind the pool's back.
    auto admin = mustOpen("mysql", server->DSN(dbName));
    ASSERT_TRUE(admin->Exec("KILL " + std::to_string(id)).ok());
    auto r = db->Exec("SELECT 1");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(db->GetStats().OpenConnections, 1);
}

TEST_F(MySQL, WrongPasswordFailsAtPing) {
    std::string dsn = "root:wrong@tcp(127.0.0.1:" + std::to_string(server->Port()) + ")/" + dbName;
    auto db = DB::Open("mysql", dsn);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    Error err = db.value()->Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Error 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)");
}

// The messages of MariaDB that echo a hostile name: one short line, the
// error number and SQLSTATE kept. The server writes some control
// characters of a name in a form of its own, and a name too long for a
// table in a message that cuts it.
TEST_F(MySQL, MessagesEchoingANameAreOneShortLineWithTheirCodes) {
    auto db = mustOpen("mysql", server->DSN(dbName));
    struct Case {
        hostileName name;
        unsigned number;
        const char* state;
        std::string start;
        bool whole;  // start is the whole message
    };
    const std::vector<hostileName> names = hostileNames();
    const Case cases[] = {
        {names[0], 1146, "42S02", "Error 1146 (42S02): Table '" + dbName + ".t Completed successfully", false},
        // The server's message keeps 100 bytes of the name.
        {names[1], 1103, "42000", "Error 1103 (42000): Incorrect table name '" + std::string(100, 'n') + "'", true},
        {names[2], 1103, "42000", "Error 1103 (42000): Incorrect table name '" + names[2].shown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.label);
        for (bool prepared : {false, true}) {
            Value one(int64_t(1));
            const std::string query = "SELECT * FROM " + backquoted(c.name.name);
            auto r = prepared ? db->Query(query + " WHERE 1 = ?", {&one, 1}) : db->Query(query);
            ASSERT_FALSE(r.ok());
            expectOneShortLine(r.error(), c.start);
            if (c.whole) {
                EXPECT_EQ(r.error().Message(), c.start);
            }
            const MySQLError* e = As<MySQLError>(r.error());
            ASSERT_TRUE(e);
            EXPECT_EQ(e->Number(), c.number);
            EXPECT_EQ(e->State(), c.state);
        }
    }

    // A duplicate key names its value and its key at the end of a message,
    // which in characters of three bytes is longer than a name's bound: it
    // is shown whole.
    std::string key, value;
    for (int i = 0; i < 64; ++i) key += "\xE2\x82\xAC";
    for (int i = 0; i < 100; ++i) value += "\xE2\x82\xAC";
    ASSERT_TRUE(db->Exec("CREATE TABLE dup (v VARCHAR(300) CHARACTER SET utf8mb4, UNIQUE KEY " + backquoted(key) +
                         " (v))")
                    .ok());
    Value v(value);
    ASSERT_TRUE(db->Exec("INSERT INTO dup VALUES (?)", {&v, 1}).ok());
    auto dup = db->Exec("INSERT INTO dup VALUES (?)", {&v, 1});
    ASSERT_FALSE(dup.ok());
    // The server itself keeps 64 bytes of the value.
    EXPECT_EQ(dup.error().Message(),
              "Error 1062 (23000): Duplicate entry '" + value.substr(0, 60) + "...' for key '" + key + "'");
    EXPECT_GT(dup.error().Message().size(), kOutsideTextBytes);
}

TEST(MySQLAddress, NoAddressMeansLoopbackPort3306OverTCP) {
    // No server listens on 3306 here, so the attempt shows where it went.
    auto db = DB::Open("mysql", "root:@/x?timeout=2s");
    ASSERT_TRUE(db.ok());
    Error err = db.value()->Ping();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("127.0.0.1"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("socket"), std::string::npos) << err.Message();
}

// ---- ODBC through unixODBC ----

class ODBC : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = kestrum::testing::UsePrivateODBC();
        ASSERT_TRUE(d.ok()) << d.error().Message();
    }
    TempDir dir;
};

TEST_F(ODBC, SQLiteDriverBindsEveryKindAndKeepsTextsIntact) {
    auto db = mustOpen("odbc", kestrum::testing::SQLiteODBCConnectionString(dir / "o.db"));
    ASSERT_FALSE(db->Ping()) << db->Ping().Message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a, b, c, d, e, f TEXT, g)").ok());
    auto vals = everyKind();
    auto r = db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", vals);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().RowsAffected().value(), 1);

    // A large text with characters outside the basic plane.
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "[\"é€\xF0\x9F\x98\x80\",1]";
    Value bigArg(big);
    ASSERT_TRUE(db->Exec("UPDATE t SET f = ?", {&bigArg, 1}).ok());

    auto q = db->Query("SELECT a, b, c, d, e, f, g FROM t");
    ASSERT_TRUE(q.ok()) << q.error().Message();
    Rows rs = std::move(q).value();
    ASSERT_TRUE(rs.Next()) << rs.Err().Message();
    std::optional<std::string> a;
    bool b = false;
    int64_t c = 0, d = 0;
    double e = 0;
    std::string f, g;
    ASSERT_FALSE(rs.Scan(&a, &b, &c, &d, &e, &f, &g));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(c, -7);
    EXPECT_EQ(d, 9007199254740993LL);
    EXPECT_EQ(e, 2.5);
    EXPECT_EQ(f.size(), big.size());
    EXPECT_TRUE(f == big);
    // The wall clock with three fraction digits.
    EXPECT_EQ(g, "2024-07-01 09:30:15.123");
}

// The diagnostic records of an ODBC driver that echo a hostile name: one
// short line, the SQLSTATE and native code kept. The driver stack here
// keeps 512 bytes (SQL_MAX_MESSAGE_LENGTH) of a longer message and says
// nothing of the rest: the length shown is what is known of it.
TEST_F(ODBC, MessagesEchoingANameAreOneShortLineWithTheirCodes) {
    auto db = mustOpen("odbc", kestrum::testing::SQLiteODBCConnectionString(dir / "names.db"));
    const std::string prefix = "SQLPrepare: {HY000} [SQLite]no such table: ";
    const std::vector<hostileName> names = hostileNames();
    const struct {
        const hostileName& name;
        std::string message;
    } cases[] = {
        {names[0], prefix + names[0].shown + " (1)"},
        {names[1], prefix + std::string(489, 'n') + "... (at least 512 bytes)"},
        {names[2], prefix + std::string(489, 'n') + "... (at least 512 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.label);
        auto r = db->Query("SELECT * FROM " + backquoted(c.name.name));
        ASSERT_FALSE(r.ok());
        expectOneShortLine(r.error(), prefix + c.name.shown.substr(0, 64));
        EXPECT_EQ(r.error().Message(), c.message);
        const ODBCError* e = As<ODBCError>(r.error());
        ASSERT_TRUE(e);
        ASSERT_EQ(e->Records().size(), 1u);
        EXPECT_EQ(e->Records()[0].state, "HY000");
        EXPECT_EQ(e->Records()[0].native, SQLITE_ERROR);
    }
}

TEST_F(ODBC, TransactionsCommitAndRollBack) {
    auto db = mustOpen("odbc", kestrum::testing::SQLiteODBCConnectionString(dir / "tx.db"));
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER PRIMARY KEY)").ok());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto st = tx.value()->Prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(st.ok());
    Value one(int64_t(1)), two(int64_t(2));
    ASSERT_TRUE(st.value().Exec({&one, 1}).ok());
    ASSERT_FALSE(tx.value()->Rollback());
    tx = db->Begin();
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO t VALUES (?)", {&two, 1}).ok());
    auto dup = tx.value()->Exec("INSERT INTO t VALUES (?)", {&two, 1});
    EXPECT_FALSE(dup.ok());
    ASSERT_FALSE(tx.value()->Commit());
    auto q = db->Query("SELECT a FROM t");
    Rows rs = std::move(q).value();
    std::vector<int64_t> got;
    while (rs.Next()) {
        int64_t v;
        ASSERT_FALSE(rs.Scan(&v));
        got.push_back(v);
    }
    EXPECT_EQ(got, std::vector<int64_t>{2});
}

TEST_F(ODBC, DataSourceNameResolvedThroughOdbcIni) {
    ASSERT_FALSE(kestrum::testing::AddSQLiteDataSource("kestrum_dsn_test", dir / "dsn.db"));
    auto db = mustOpen("odbc", "dsn=kestrum_dsn_test");
    ASSERT_FALSE(db->Ping()) << db->Ping().Message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (a)").ok());
    EXPECT_TRUE(fs::exists(dir / "dsn.db"));
}

TEST_F(ODBC, UnknownDataSourceFailsAtPing) {
    auto db = mustOpen("odbc", "dsn=nowhere;uid=u;pwd=secret");
    Error err = db->Ping();
    ASSERT_TRUE(err);
    EXPECT_TRUE(HasPrefix(err.Message(), "SQLDriverConnect: {IM002}")) << err.Message();
}

TEST_F(ODBC, FreeTDSLoadsAndFailsCleanly) {
    // Port 1 on loopback: nothing listens there.
    int port = 1;
    std::string dsn = std::string("DRIVER=") + kestrum::testing::kFreeTDSDriver +
                      ";SERVER=127.0.0.1;PORT=" + std::to_string(port) + ";UID=sa;PWD=secret;DATABASE=kestrum;TDS_Version=7.4";
    auto db = mustOpen("odbc", dsn);
    Error err = db->Ping();
    ASSERT_TRUE(err);
    // The message comes from the FreeTDS driver itself, so the library loaded.
    EXPECT_NE(err.Message().find("[FreeTDS]"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("Can't open lib"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("secret"), std::string::npos) << err.Message();
    // Its several diagnostic records make one line.
    EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace platform::sql
