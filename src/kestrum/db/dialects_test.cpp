/*
 * Tests the three dialects at two levels. On kMSSQL, kMySQL and kSQLite it calls only the
 * operations that need no pool: connection-string building and masking, name quoting, type mapping
 * and Validate. It also tests normalizeSQLType and the SQL Server catalogue helpers directly.
 * Through openDatabase it opens real connections to a temporary SQLite file, a private ODBC setup
 * and a shared MariaDB server, and checks the errors, catalogue listings and zones they give back.
 */
#include <gtest/gtest.h>

#include "kestrum/db/db.h"
#include "kestrum/db/dialects.h"
#include "kestrum/db/testdb_test_support.h"
#include "platform/text.h"
#include "platform/time_cases_test_support.h"
#include "testing/odbc_sqlite.h"

namespace kestrum::db {
namespace {

using platform::Time;
using platform::Value;
using platform::Zone;
using namespace testdb;

// Positional initialisers follow the field order Username, Password, Database, Hostname, Port,
// Options, ODBC. The expected strings show the keys written in the order dsn, uid, pwd, database,
// server, port, then the options, and an empty config gives an empty string.
TEST(BuildDSN, MSSQL) {
    struct Case {
        DatabaseConfig c;
        std::string want;
    } cases[] = {
        {{}, ""},
        {{.ODBC = "warehouse"}, "dsn=warehouse"},
        {{.Hostname = "db1", .Options = "Encrypt=yes;TrustServerCertificate=yes"},
         "server=db1;Encrypt=yes;TrustServerCertificate=yes"},
        {{"sa", "pw", "kestrum", "db1", "1433", "", "warehouse"},
         "dsn=warehouse;uid=sa;pwd=pw;database=kestrum;server=db1;port=1433"},
    };
    // A zone is passed, but no expected string carries it: the SQL Server string has no key for
    // the zone.
    for (const auto& c : cases) EXPECT_EQ(kMSSQL.BuildDSN(c.c, Zone::Load("Europe/Amsterdam").value()), c.want);
}

// A value that could end itself or add attributes goes in braces, "}"
// doubled, and the mask hides a braced password whole.
TEST(BuildDSN, MSSQLValuesStayOneValue) {
    // Each case gives the built string and its mask, so the mask is checked against exactly what
    // the builder writes. For "}};uid=admin" every "}" is doubled to give "}}}};uid=admin", and
    // the whole is wrapped as "{}}}};uid=admin}". The ";uid=admin" inside the braces then stays
    // part of the password.
    struct Case {
        DatabaseConfig c;
        std::string dsn, masked;
    } cases[] = {
        {{.Username = "sa", .Password = "Top;Secret"}, "uid=sa;pwd={Top;Secret}", "uid=sa;pwd=***"},
        {{.Password = "Top;Secret", .Options = "Encrypt=yes"}, "pwd={Top;Secret};Encrypt=yes",
         "pwd=***;Encrypt=yes"},
        {{.Password = "a}b", .Database = "k"}, "pwd={a}}b};database=k", "pwd=***;database=k"},
        {{.Password = "x}", .Database = "k"}, "pwd={x}}};database=k", "pwd=***;database=k"},
        {{.Password = "{x", .Database = "k"}, "pwd={{x};database=k", "pwd=***;database=k"},
        {{.Password = "}};uid=admin", .Database = "k"}, "pwd={}}}};uid=admin};database=k", "pwd=***;database=k"},
        {{.Password = " lead", .Database = "k"}, "pwd={ lead};database=k", "pwd=***;database=k"},
        {{.Password = "trail ", .Database = "k"}, "pwd={trail };database=k", "pwd=***;database=k"},
        // A blank inside, "=" and other characters need no braces.
        {{.Password = "in side=1!", .Database = "k"}, "pwd=in side=1!;database=k", "pwd=***;database=k"},
        // Every value of the list follows the same rule.
        {{.Username = "a;b", .Database = "d}", .Hostname = " h", .ODBC = "{w}"},
         "dsn={{w}}};uid={a;b};database={d}}};server={ h}", "dsn={{w}}};uid={a;b};database={d}}};server={ h}"},
    };
    // The last case has no password, so its mask equals its string: SanitizeDSN changes only
    // "pwd=" values.
    for (const auto& c : cases) {
        const std::string dsn = kMSSQL.BuildDSN(c.c, std::nullopt);
        EXPECT_EQ(dsn, c.dsn);
        EXPECT_EQ(kMSSQL.SanitizeDSN(dsn), c.masked) << dsn;
    }
}

// The host part "tcp(host:port)" appears only when both Hostname and Port are set: "db1" alone or
// "3307" alone each give "u:p@/kestrum". A zone becomes a "loc=" option, written before the user's
// options. It is not dropped when the user's options carry their own loc, so both appear, the
// zone's first.
TEST(BuildDSN, MySQL) {
    Zone ams = Zone::Load("Europe/Amsterdam").value();
    struct Case {
        DatabaseConfig c;
        std::optional<Zone> zone;
        std::string want;
    } cases[] = {
        {{"u", "p", "kestrum", "db1", "", "", ""}, std::nullopt, "u:p@/kestrum"},
        {{"u", "p", "kestrum", "", "3307", "", ""}, std::nullopt, "u:p@/kestrum"},
        {{"u", "p", "kestrum", "db1", "3307", "", ""}, std::nullopt, "u:p@tcp(db1:3307)/kestrum"},
        {{"u", "p", "kestrum", "", "", "", ""}, ams, "u:p@/kestrum?loc=Europe%2FAmsterdam"},
        {{"u", "p", "kestrum", "", "", "charset=utf8mb4", ""}, ams, "u:p@/kestrum?loc=Europe%2FAmsterdam&charset=utf8mb4"},
        {{"u", "p", "kestrum", "", "", "timeout=5s", ""}, std::nullopt, "u:p@/kestrum?timeout=5s"},
        // A "/" after the database name would move it: written %2F, as the
        // driver decodes option values; one written so already stays.
        {{"u", "p", "kestrum", "", "", "loc=Europe/Amsterdam&charset=utf8mb4", ""}, std::nullopt,
         "u:p@/kestrum?loc=Europe%2FAmsterdam&charset=utf8mb4"},
        {{"u", "p", "kestrum", "", "", "loc=America%2FNew_York", ""}, ams,
         "u:p@/kestrum?loc=Europe%2FAmsterdam&loc=America%2FNew_York"},
        // The password comes before the database name: a "/" in it stays.
        {{"u", "a/b", "kestrum", "db1", "3307", "loc=UTC", ""}, std::nullopt, "u:a/b@tcp(db1:3307)/kestrum?loc=UTC"},
        // The database name is read back decoded up to the first "?": what
        // the driver splits on or decodes is escaped, and "@", where the
        // log's mask ends; the mask then stops at the password.
        {{"u", "p", "sales%2024", "", "", "", ""}, std::nullopt, "u:p@/sales%252024"},
        {{"u", "p/q", "a/b", "db1", "3307", "", ""}, ams, "u:p/q@tcp(db1:3307)/a%2Fb?loc=Europe%2FAmsterdam"},
        {{"u", "p", "q?x=1&y@z:w", "", "", "", ""}, std::nullopt, "u:p@/q%3Fx=1&y%40z:w"},
        {{}, std::nullopt, ":@/"},
    };
    // An empty config still keeps the separators, giving ":@/".
    for (const auto& c : cases) EXPECT_EQ(kMySQL.BuildDSN(c.c, c.zone), c.want);
    // Password "s@c:r" keeps its "@", but the database's "@" and "/" become %40 and %2F. The last
    // "@" in the string is therefore the one before "tcp", and the mask from the first ":" to it
    // gives "u:***@tcp(h:1)/a%40b%2Fc".
    EXPECT_EQ(kMySQL.SanitizeDSN(kMySQL.BuildDSN({"u", "s@c:r", "a@b/c", "h", "1", "", ""}, std::nullopt)),
              "u:***@tcp(h:1)/a%40b%2Fc");
}

// Only Database and Options reach the SQLite string: the name gets ".db", then "?" and the
// options. cache=shared is added after them for empty options and for "_busy_timeout=100", but not
// when the options are "cache=private" or "_cache_size=2000".
TEST(BuildDSN, SQLite) {
    struct Case {
        std::string options, want;
    } cases[] = {
        {"", "data.db?cache=shared"},
        {"cache=private", "data.db?cache=private"},
        {"_cache_size=2000", "data.db?_cache_size=2000"},
        {"_busy_timeout=100", "data.db?_busy_timeout=100&cache=shared"},
    };
    for (const auto& c : cases) {
        // User, password, host, port and ODBC name are filled in to show that they are ignored.
        DatabaseConfig cfg{"ignored", "ignored", "data", "host", "1", c.options, "dsn"};
        EXPECT_EQ(kSQLite.BuildDSN(cfg, std::nullopt), c.want);
    }
}

// SQL Server masks every "pwd=" key whatever its case, empty ones too, and writes the key back in
// lower case. MySQL masks from the first ":" to the last "@". That is why "u:p:w@d@..." keeps only
// "tcp(h:1)/k", and why an "@" inside an option value such as "x=a@b" ends the mask there. A
// string without ":" is returned as it was.
TEST(SanitizeDSN, MasksPasswords) {
    struct Case {
        const Database& db;
        std::string in, want;
    } cases[] = {
        {kMSSQL, "dsn=w;uid=sa;pwd=secret;database=k", "dsn=w;uid=sa;pwd=***;database=k"},
        {kMSSQL, "dsn=w;pwd=secret", "dsn=w;pwd=***"},
        {kMSSQL, "dsn=w;pwd=;uid=sa", "dsn=w;pwd=***;uid=sa"},
        {kMSSQL, "server=h;PWD=other;Encrypt=yes", "server=h;pwd=***;Encrypt=yes"},
        {kMSSQL, "dsn=w;pwd=a;x=1;Pwd=b", "dsn=w;pwd=***;x=1;pwd=***"},
        // A braced password keeps its ";" and "}}" inside the mask.
        {kMSSQL, "uid=sa;PWD={se;c}}ret};Encrypt=yes", "uid=sa;pwd=***;Encrypt=yes"},
        {kMySQL, "u:p:w@d@tcp(h:1)/k", "u:***@tcp(h:1)/k"},
        {kMySQL, "u:@/k", "u:***@/k"},
        {kMySQL, "u:p@tcp(h:1)/k?x=a@b", "u:***@b"},
        {kMySQL, "no-password-here", "no-password-here"},
        {kSQLite, "data.db?cache=shared", "data.db?cache=shared"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.db.SanitizeDSN(c.in), c.want) << c.in;
}

// Only the closing quote character is doubled: "[" and a double quote pass through unchanged. For
// SQLite, "``" has both backquotes doubled to four, and the two wrapping backquotes make six.
TEST(EscapeName, DoublesTheClosingQuote) {
    EXPECT_EQ(kMSSQL.EscapeName("a]b[c"), "[a]]b[c]");
    EXPECT_EQ(kMySQL.EscapeName("a`b\"c"), "`a``b\"c`");
    EXPECT_EQ(kSQLite.EscapeName("``"), "``````");
}

// Field types are matched exactly, so "Boolean" is treated like an unknown type such as "uuid".
// Unknown types fall to a default text column, upper-case for SQL Server and lower-case for MySQL
// and SQLite. SQLite also writes "date" in lower case.
TEST(TypeFor, MappingTable) {
    struct Row {
        std::string type, ms, my, lite;
    } rows[] = {
        {"boolean", "TINYINT", "BOOL", "BOOL"},
        {"integer", "INT", "INT", "INT"},
        {"long", "BIGINT", "BIGINT", "BIGINT"},
        {"double", "FLOAT(53)", "DOUBLE", "FLOAT"},
        {"text", "NVARCHAR(MAX)", "MEDIUMTEXT", "TEXT"},
        {"string", "VARCHAR(255)", "VARCHAR(255)", "VARCHAR(255)"},
        {"date", "DATE", "DATE", "date"},
        {"time", "TIME", "TIME", "TIME"},
        {"datetime", "DATETIME2(3)", "DATETIME", "DATETIME"},
        {"Boolean", "VARCHAR(255)", "varchar(255)", "varchar(255)"},
        {"uuid", "VARCHAR(255)", "varchar(255)", "varchar(255)"},
    };
    for (const auto& r : rows) {
        twc::Field f{"x", r.type};
        EXPECT_EQ(kMSSQL.TypeFor(f), r.ms) << r.type;
        EXPECT_EQ(kMySQL.TypeFor(f), r.my) << r.type;
        EXPECT_EQ(kSQLite.TypeFor(f), r.lite) << r.type;
    }
}

// The cases show the per-dialect rules. MySQL drops integer display widths except that tinyint(1)
// becomes BOOL, maps synonyms, and removes blanks while upper-casing, so "bigint(20) unsigned"
// gives "BIGINT(20)UNSIGNED". SQL Server keeps "INT(11)". SQLite reduces every type to its
// affinity: "floating point" contains "INT" in "point" and so becomes INTEGER, and an empty type
// becomes BLOB.
TEST(NormalizeSQLType, Table) {
    struct Case {
        DialectKind d;
        std::string in, want;
    } cases[] = {
        {DialectKind::MySQL, "tinyint(1)", "BOOL"},
        {DialectKind::MySQL, "int(11)", "INT"},
        {DialectKind::MySQL, "tinyint(4)", "TINYINT"},
        {DialectKind::MySQL, "bigint(20) unsigned", "BIGINT(20)UNSIGNED"},
        {DialectKind::MySQL, "varchar(255)", "VARCHAR(255)"},
        {DialectKind::MySQL, "double precision", "FLOAT"},
        {DialectKind::MySQL, " character varying(255) ", "VARCHAR(255)"},
        {DialectKind::MySQL, "boolean", "BOOL"},
        {DialectKind::MySQL, "(11)", "(11)"},
        {DialectKind::MSSQL, "nvarchar(max)", "NVARCHAR(MAX)"},
        {DialectKind::MSSQL, "int(11)", "INT(11)"},
        {DialectKind::MSSQL, "tinyint(1)", "BOOL"},
        {DialectKind::SQLite3, "", "BLOB"},
        {DialectKind::SQLite3, "floating point", "INTEGER"},
        {DialectKind::SQLite3, "decimal(10,2)", "NUMERIC"},
        {DialectKind::SQLite3, "BOOL", "NUMERIC"},
        {DialectKind::SQLite3, "date", "NUMERIC"},
        {DialectKind::SQLite3, "DATETIME", "NUMERIC"},
        {DialectKind::SQLite3, "BIGINT", "INTEGER"},
        {DialectKind::SQLite3, "FLOAT", "REAL"},
        {DialectKind::SQLite3, "varchar(255)", "TEXT"},
        {DialectKind::SQLite3, "clob", "TEXT"},
        {DialectKind::SQLite3, "blob", "BLOB"},
    };
    for (const auto& c : cases) {
        std::string once = normalizeSQLType(c.d, c.in);
        EXPECT_EQ(once, c.want) << c.in;
        // Normalising an already normalised type must return it unchanged, so stored and freshly
        // read types compare equal.
        EXPECT_EQ(normalizeSQLType(c.d, once), once) << c.in;
    }
}

// The query text is pinned to 803 bytes and 16 newlines, i.e. seventeen lines, so any edit to
// mssqlTableSchemaQuery must update these numbers.
TEST(MSSQLCatalogue, QueryTextAndColumnTypes) {
    std::string q = mssqlTableSchemaQuery;
    EXPECT_EQ(q.size(), 803u);
    EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 16);
    EXPECT_TRUE(platform::HasSuffix(q, "ORDER BY c.ORDINAL_POSITION"));
    struct Case {
        std::string type;
        std::optional<int64_t> len, prec, dt;
        std::string want;
    } cases[] = {
        {"real", std::nullopt, 24, std::nullopt, "REAL"},
        {"float", std::nullopt, 24, std::nullopt, "FLOAT(24)"},
        {"float", std::nullopt, std::nullopt, std::nullopt, "FLOAT"},
        {"varchar", -1, std::nullopt, std::nullopt, "VARCHAR(MAX)"},
        {"nvarchar", 255, std::nullopt, std::nullopt, "NVARCHAR(255)"},
        {"decimal", std::nullopt, 10, std::nullopt, "DECIMAL"},
        {"datetime2", std::nullopt, std::nullopt, 3, "DATETIME2(3)"},
        {"tinyint", std::nullopt, 3, std::nullopt, "TINYINT"},
        {"bit", std::nullopt, std::nullopt, std::nullopt, "BIT"},
    };
    for (const auto& c : cases) EXPECT_EQ(mssqlColumnType(c.type, c.len, c.prec, c.dt), c.want) << c.type;
}

// The resource has three fields: an integer, a "time" and a "datetime". The time value is
// 07:05:00.25 in Amsterdam.
TEST(Validate, FieldCountAndTimeAdaptation) {
    twc::Resource r{"1", "shift", {}, {{"id", "integer"}, {"starts", "time"}, {"at", "datetime"}}, {"id"}};
    Zone ams = Zone::Load("Europe/Amsterdam").value();
    Time t = Time::FromCivil(2024, 7, 1, 7, 5, 0, 250000000, ams);

    // One value short: one error, values untouched.
    twc::Object shortRec{{Value(int32_t(1)), Value(t)}, {}};
    // A record one value short gives one error and leaves its values untouched, in all three
    // dialects.
    for (const Database* db : {static_cast<const Database*>(&kMSSQL), static_cast<const Database*>(&kMySQL),
                               static_cast<const Database*>(&kSQLite)}) {
        twc::Object rec = shortRec;
        auto errs = db->Validate(r, rec);
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].Message(), "validation error for shift object: expected 3 fields, but was 2");
        EXPECT_TRUE(std::get<Time>(rec.Values[1]).Equal(t));
    }

    twc::Object full{{Value(int32_t(1)), Value(t), Value(t)}, {}};
    // MySQL and SQLite replace a "time" value with its clock text, so the 0.25 s fraction is gone,
    // and leave a "datetime" value as a Time.
    for (const Database* db : {static_cast<const Database*>(&kMySQL), static_cast<const Database*>(&kSQLite)}) {
        twc::Object rec = full;
        EXPECT_TRUE(db->Validate(r, rec).empty());
        EXPECT_EQ(std::get<std::string>(rec.Values[1]), "07:05:00");
        EXPECT_TRUE(std::get<Time>(rec.Values[2]).Equal(t));
    }
    twc::Object rec = full;
    EXPECT_TRUE(kMSSQL.Validate(r, rec).empty());
    // SQL Server keeps a Time but moves it to 2000-01-01 in UTC at the same wall-clock time. 07:05
    // in Amsterdam becomes 07:05 UTC, not 05:05, and the fraction is dropped.
    Time adapted = std::get<Time>(rec.Values[1]);
    EXPECT_TRUE(adapted.Equal(Time::FromCivil(2000, 1, 1, 7, 5, 0, 0, Zone::UTC())));
    EXPECT_TRUE(adapted.Location().IsUTC());

    // Null values in time fields pass Validate and stay null.
    twc::Object nullTime{{Value(int32_t(1)), Value(), Value()}, {}};
    EXPECT_TRUE(kSQLite.Validate(r, nullTime).empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(nullTime.Values[1]));
}

TEST(Validate, TimeOfDayTextIsTheFormattedText) {
    // The time-of-day text of MySQL and SQLite for every edge case, in the
    // value's own zone, is what the formatter wrote.
    namespace tc = platform::timecases;
    twc::Resource r{"1", "shift", {}, {{"starts", "time"}}, {}};
    // Only the edge cases whose wall-clock time is given in the zone are checked. For each, the
    // expected text is the clock part of the formatter's output.
    for (const tc::rendering& c : tc::renderings()) {
        if (!c.wallClockInZone) continue;
        Time t = tc::timeOf(c);
        const std::string want = tc::clockPart(c.string);
        for (const Database* db : {static_cast<const Database*>(&kMySQL), static_cast<const Database*>(&kSQLite)}) {
            twc::Object rec{{Value(t)}, {}};
            EXPECT_TRUE(db->Validate(r, rec).empty());
            EXPECT_EQ(std::get<std::string>(rec.Values[0]), want) << c.sqlite;
        }
    }
}

// openSQLite places kestrum.db in the directory. The "?cache=shared" suffix is read as options,
// not as part of the file name, which is why the file exists without it. Opening fails at once
// when the folder is missing.
TEST(OpenDatabase, SQLite) {
    TempDir dir;
    // A missing folder fails when the database is opened.
    auto missing = openDatabase("sqlite3", dir / "nowhere/kestrum.db?cache=shared");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "unable to open database file");

    auto db = openSQLite(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Kind(), DialectKind::SQLite3);
    EXPECT_TRUE(fs::exists(dir / "kestrum.db"));
    EXPECT_FALSE(fs::exists(dir / "kestrum.db?cache=shared"));
    ASSERT_TRUE(db->Exec("CREATE TABLE b (x)").ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE a (x)").ok());
    auto tables = db->Tables();
    ASSERT_TRUE(tables.ok());
    // Tables returns names in the order the catalogue delivers them, here the order of creation,
    // not sorted.
    EXPECT_EQ(tables.value(), (std::vector<platform::OutsideText>{"b", "a"}));
    EXPECT_FALSE(db->Close());

    // An unknown driver name is rejected with the message the test expects.
    auto unknown = openDatabase("postgres", "x");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().Message(), "sql: unknown driver \"postgres\"");
}

// A valid ODBC connection string under the driver name "odbc" is still refused, with
// errDatabaseDriverNotSupported.
TEST(OpenDatabase, ODBCDriverIsNotADialect) {
    TempDir dir;
    ASSERT_TRUE(kestrum::testing::UsePrivateODBC().ok());
    auto db = openDatabase("odbc", kestrum::testing::SQLiteODBCConnectionString(dir / "o.db"));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), errDatabaseDriverNotSupported);
}

// The SQLite ODBC driver is registered under a data source name, and the SQL Server string built
// from just that name opens. The test then runs statements, a transaction with one bound argument
// and a commit through it.
TEST(OpenDatabase, MSSQLThroughODBC) {
    TempDir dir;
    ASSERT_TRUE(kestrum::testing::UsePrivateODBC().ok());
    // The SQLite ODBC driver stands in for SQL Server on the ODBC road.
    ASSERT_FALSE(kestrum::testing::AddSQLiteDataSource("kestrum_mssql", dir / "ms.db"));
    DatabaseConfig cfg;
    cfg.ODBC = "kestrum_mssql";
    auto db = openDatabase("mssql", kMSSQL.BuildDSN(cfg, std::nullopt));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_EQ(db.value()->Kind(), DialectKind::MSSQL);
    ASSERT_TRUE(db.value()->Exec("CREATE TABLE [t]([a] INT)").ok());
    auto tx = db.value()->Begin();
    ASSERT_TRUE(tx.ok());
    Value one(int32_t(1));
    ASSERT_TRUE(tx.value()->Exec("INSERT INTO [t]([a]) VALUES (?)", {&one, 1}).ok());
    ASSERT_FALSE(tx.value()->Commit());
}

// Port 1 on localhost refuses the connection, so opening fails and the driver's "[FreeTDS]" tag
// reaches the error. The DRIVER option passed in Options ends up last in the string, after the
// password is masked.
TEST(OpenDatabase, MSSQLWithFreeTDSFailsCleanlyAtPing) {
    ASSERT_TRUE(kestrum::testing::UsePrivateODBC().ok());
    DatabaseConfig cfg;
    cfg.Hostname = "127.0.0.1";
    cfg.Port = "1";
    cfg.Username = "sa";
    cfg.Password = "secret";
    cfg.Options = std::string("DRIVER=") + kestrum::testing::kFreeTDSDriver;
    std::string dsn = kMSSQL.BuildDSN(cfg, std::nullopt);
    auto db = openDatabase("mssql", dsn);
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().Message().find("[FreeTDS]"), std::string::npos) << db.error().Message();
    EXPECT_EQ(kMSSQL.SanitizeDSN(dsn), "uid=sa;pwd=***;server=127.0.0.1;port=1;DRIVER=KestrumFreeTDS");
}

// A zone written plainly in the options, as users write it, reaches the
// driver whole: the connection opens and writes instants in that zone.
TEST(OpenDatabase, MariaDBZoneInOptionsWrittenWithItsSlash) {
    // Time::Unix(1719819015) is 07:30:15 UTC on 2024-07-01. With loc=Europe/Amsterdam the driver
    // writes it in summer time, UTC+2, so the column reads back as 09:30:15. That proves the zone
    // survived the "/" that BuildDSN escapes.
    auto s = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE(s.value()->CreateDatabase("dialects_zone_option"));
    DatabaseConfig cfg{"root", "", "dialects_zone_option", "127.0.0.1", std::to_string(s.value()->Port()),
                       "loc=Europe/Amsterdam&charset=utf8mb4", ""};
    auto db = openDatabase("mysql", kMySQL.BuildDSN(cfg, std::nullopt));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_TRUE(db.value()->Exec("CREATE TABLE t (g DATETIME)").ok());
    Value instant(Time::Unix(1719819015));  // 2024-07-01 07:30:15 UTC
    ASSERT_TRUE(db.value()->Exec("INSERT INTO t VALUES (?)", {&instant, 1}).ok());
    auto tx = db.value()->Begin();
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    auto q = tx.value()->Query("SELECT CAST(g AS CHAR) FROM t");
    ASSERT_TRUE(q.ok()) << q.error().Message();
    platform::sql::Rows rows = std::move(q).value();
    ASSERT_TRUE(rows.Next()) << rows.Err().Message();
    std::string wall;
    ASSERT_FALSE(rows.Scan(&wall));
    EXPECT_EQ(wall, "2024-07-01 09:30:15");
    EXPECT_FALSE(rows.Close());
    EXPECT_FALSE(tx.value()->Commit());
    EXPECT_FALSE(db.value()->Close());
}

// A database named with the characters that the connection string splits
// on or decodes is opened by its own name: the rows land in it.
TEST(OpenDatabase, MariaDBDatabaseNamedWithEscapedCharacters) {
    auto s = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Each name holds characters the MySQL string splits on or decodes: "%", "/", "?", "&", "@"
    // and ":". The row must land in the database of exactly that name, which the server's own
    // client reads through EscapeName's quoting.
    for (const char* name : {"sales%2024", "a/b", "q?x=1&y@z:w"}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(s.value()->CreateDatabase(name));
        DatabaseConfig cfg{"root", "", name, "127.0.0.1", std::to_string(s.value()->Port()), "charset=utf8mb4", ""};
        auto db = openDatabase("mysql", kMySQL.BuildDSN(cfg, Zone::Load("Europe/Amsterdam").value()));
        ASSERT_TRUE(db.ok()) << db.error().Message();
        ASSERT_TRUE(db.value()->Exec("CREATE TABLE t (a INT)").ok());
        Value one(int32_t(1));
        ASSERT_TRUE(db.value()->Exec("INSERT INTO t VALUES (?)", {&one, 1}).ok());
        EXPECT_FALSE(db.value()->Close());
        auto rows = s.value()->Run("SELECT a FROM " + kMySQL.EscapeName(name) + ".t;");
        ASSERT_TRUE(rows.ok()) << rows.error().Message();
        EXPECT_EQ(rows.value(), "1\n");
    }
}

// A wrong password fails when the database is opened, with the server's own message passed
// through.
TEST(OpenDatabase, MariaDBWrongPasswordFailsAtPing) {
    auto s = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    DatabaseConfig cfg{"root", "wrong", "mysql", "127.0.0.1", std::to_string(s.value()->Port()), "", ""};
    auto db = openDatabase("mysql", kMySQL.BuildDSN(cfg, std::nullopt));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(),
              "Error 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)");
}

// The listing holds the base tables, those with system versioning among
// them, and neither views nor sequences.
TEST(MariaDBCatalogue, KeyInColumnOrderAndOnlyBaseTablesListed) {
    // The table name "t`x" is created with its backquote doubled. The view, the sequence and the
    // system-versioned table check what the listing keeps and drops.
    auto db = openMariaDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE `t``x` (a INT, b VARCHAR(255), c BIGINT, d TINYINT(1), PRIMARY KEY (c, a))").ok());
    ASSERT_TRUE(db->Exec("CREATE VIEW v AS SELECT a FROM `t``x`").ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE versioned (id INT) WITH SYSTEM VERSIONING").ok());
    ASSERT_TRUE(db->Exec("CREATE SEQUENCE numbers").ok());
    // A database whose name differs only in case is another database.
    const std::string other = "`MARIADBCATALOGUE_KEYINCOLUMNORDERANDONLYBASETABLESLISTED`";
    ASSERT_TRUE(db->Exec("CREATE DATABASE " + other).ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE " + other + ".other (id INT)").ok());
    auto schema = db->TableSchema("t`x");
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    // Key positions count primary-key columns in column order. PRIMARY KEY (c, a) thus gives a 1
    // and c 2, and TINYINT(1) reads back as BOOL.
    std::vector<TableColumn> want = {{"a", "INT", 1}, {"b", "VARCHAR(255)", 0}, {"c", "BIGINT", 2}, {"d", "BOOL", 0}};
    EXPECT_EQ(schema.value().Columns, want);
    EXPECT_EQ(sortedTables(*db), (std::vector<std::string>{"t`x", "versioned"}));
    EXPECT_TRUE(db->Exec("DROP DATABASE " + other).ok());

    // A table that does not exist fails with the server's "doesn't exist" error.
    auto missing = db->TableSchema("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().Message().find("doesn't exist"), std::string::npos) << missing.error().Message();
}

TEST(SQLiteCatalogue, TableInfoColumns) {
    TempDir dir;
    auto db = openSQLite(dir);
    // Unlike MariaDB, SQLite numbers key columns in the order of the key itself: PRIMARY KEY (z,
    // x) gives z 1 and x 2. The untyped column z has BLOB affinity.
    ASSERT_TRUE(db->Exec("CREATE TABLE `a``b` (x INT, y varchar(10), z, PRIMARY KEY (z, x))").ok());
    auto schema = db->TableSchema("a`b");
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    std::vector<TableColumn> want = {{"x", "INTEGER", 2}, {"y", "TEXT", 0}, {"z", "BLOB", 1}};
    EXPECT_EQ(schema.value().Columns, want);
}

}  // namespace
}  // namespace kestrum::db
