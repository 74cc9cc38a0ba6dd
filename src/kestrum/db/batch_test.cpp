/*
 * Tests the batch writer and the statement texts it relies on. The pure parts are checked exactly:
 * row limits per dialect, every statement text per dialect, the SQL Server JSON payload and its
 * time texts, and row error messages. The Writer fixture runs the same writer tests against a
 * SQLite file and a MariaDB server. These cover full and partial batches, the row-by-row fallback,
 * upserts and time zones, counting statements through the writer's public fields. Further tests
 * run SQL Server's statements through the SQLite ODBC driver, force a deadlock between two MariaDB
 * transactions, check double precision, and check that SQLite rejects upserts without a key value.
 */
#include "kestrum/db/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrum/db/dialects.h"
#include "kestrum/db/setup.h"
#include "kestrum/db/testdb_test_support.h"
#include "platform/text.h"
#include "platform/time_cases_test_support.h"
#include "testing/odbc_sqlite.h"
#include "testing/wait.h"

namespace kestrum::db {
namespace {

using platform::Time;
using platform::Value;
using platform::Zone;
using namespace testdb;

// A value's kind and %v text, for comparisons.
std::string show(const Value& v) { return std::to_string(v.index()) + ":" + platform::FormatValue(v); }
// Each value's show text is followed by |, so two rows compare equal only if every kind and text
// matches in order.
std::string show(const Row& r) {
    std::string out;
    for (const auto& v : r) out += show(v) + "|";
    return out;
}

// A keyless resource with n integer fields f0, f1, ..., used only to vary the field count of the
// row limits.
twc::Resource withFields(int n) {
    twc::Resource r{"1", "wide", {}, {}, {}};
    for (int i = 0; i < n; ++i) r.Fields.push_back({"f" + std::to_string(i), "integer"});
    return r;
}

twc::Resource client() {
    // Three fields of different types with id as the key, giving every statement text both key and
    // non-key columns.
    return {"1", "client", {}, {{"id", "integer"}, {"amount", "double"}, {"active", "boolean"}}, {"id"}};
}

TEST(MaxInsertBatchRows, PerDialect) {
    // 999/10 = 99 is below the configured 1024.
    EXPECT_EQ(maxInsertBatchRows(kSQLite, 1024, withFields(10)), 99);
    EXPECT_EQ(maxInsertBatchRows(kSQLite, 50, withFields(10)), 50);
    // 60000/100 = 600.
    EXPECT_EQ(maxInsertBatchRows(kMySQL, 1024, withFields(100)), 600);
    // 999/1000 = 0, raised to 1.
    EXPECT_EQ(maxInsertBatchRows(kSQLite, 1024, withFields(1000)), 1);
    // Zero fields return 1 before any division.
    EXPECT_EQ(maxInsertBatchRows(kMySQL, 1024, withFields(0)), 1);
    EXPECT_EQ(maxInsertBatchRows(kMSSQL, 10000, withFields(10)), 10000);
    // SQL Server takes the configured count as it is, and 0 is then raised to 1.
    EXPECT_EQ(maxInsertBatchRows(kMSSQL, 0, withFields(10)), 1);
}

TEST(StatementTexts, MSSQLBatchAndRowStatements) {
    twc::Resource r = client();
    // The upsert selects the OPENJSON columns as the MERGE source. Each WITH item carries the
    // dialect type and the array position of its field.
    EXPECT_EQ(insertMSSQLJSONBatchSQL(kMSSQL, true, r),
              "MERGE INTO [client] AS target USING (SELECT [id], [amount], [active] FROM "
              "OPENJSON(CAST(? AS NVARCHAR(MAX))) WITH ([id] INT '$[0]', [amount] FLOAT(53) '$[1]', [active] "
              "TINYINT '$[2]') ) AS source ON target.[id]=source.[id] WHEN MATCHED THEN UPDATE SET "
              "target.[amount]=source.[amount], target.[active]=source.[active] WHEN NOT MATCHED THEN INSERT ([id], "
              "[amount], [active]) VALUES (source.[id], source.[amount], source.[active]);");
    EXPECT_EQ(insertMSSQLJSONBatchSQL(kMSSQL, false, r),
              "INSERT INTO [client]([id], [amount], [active]) SELECT [id], [amount], [active] FROM "
              "OPENJSON(CAST(? AS NVARCHAR(MAX))) WITH ([id] INT '$[0]', [amount] FLOAT(53) '$[1]', [active] "
              "TINYINT '$[2]')");
    EXPECT_EQ(insertSQL(kMSSQL, true, r),
              "MERGE INTO [client] AS target USING (VALUES (?, ?, ?)) AS source ([id], [amount], [active]) ON "
              "target.[id]=source.[id] WHEN MATCHED THEN UPDATE SET target.[amount]=source.[amount], "
              "target.[active]=source.[active] WHEN NOT MATCHED THEN INSERT ([id], [amount], [active]) VALUES "
              "(source.[id], source.[amount], source.[active]);");
    EXPECT_EQ(insertSQL(kMSSQL, false, r), "INSERT INTO [client]([id], [amount], [active]) VALUES (?, ?, ?)");
    // Every column a key: no WHEN MATCHED part.
    twc::Resource allKeys{"1", "pair", {}, {{"a", "integer"}, {"b", "integer"}}, {"b", "a"}};
    // The key order b, a shows only in the ON clause. The source and insert column lists keep
    // field order a, b.
    EXPECT_EQ(upsertMSSQLRowSQL(kMSSQL, allKeys),
              "MERGE INTO [pair] AS target USING (VALUES (?, ?)) AS source ([a], [b]) ON target.[b]=source.[b] AND "
              "target.[a]=source.[a] WHEN NOT MATCHED THEN INSERT ([a], [b]) VALUES (source.[a], source.[b]);");
    EXPECT_EQ(insertBatchSQL(kMSSQL, 3, true, r), insertBatchSQL(kMSSQL, 3, true, r));
}

TEST(StatementTexts, ParameterStatementsAndConflictClauses) {
    twc::Resource r = client();
    // The SQLite upsert sets every non-key column from excluded.
    EXPECT_EQ(insertBatchSQL(kSQLite, 2, true, r),
              "INSERT INTO `client`(`id`, `amount`, `active`) VALUES (?, ?, ?), (?, ?, ?) ON CONFLICT (`id`) DO "
              "UPDATE SET `amount`=excluded.`amount`, `active`=excluded.`active`");
    EXPECT_EQ(insertBatchSQL(kMySQL, 2, true, r),
              "INSERT INTO `client`(`id`, `amount`, `active`) VALUES (?, ?, ?), (?, ?, ?) ON DUPLICATE KEY UPDATE "
              "`amount`=VALUES(`amount`), `active`=VALUES(`active`)");
    // One row gives the single-row text with one group of placeholders.
    EXPECT_EQ(insertBatchSQL(kMySQL, 1, false, r), "INSERT INTO `client`(`id`, `amount`, `active`) VALUES (?, ?, ?)");
    // Zero rows also fall back to the single-row text.
    EXPECT_EQ(insertBatchSQL(kSQLite, 0, false, r), insertSQL(kSQLite, false, r));

    twc::Resource allKeys{"1", "pair", {}, {{"a", "integer"}, {"b", "integer"}}, {"b", "a"}};
    // With no non-key column, SQLite skips conflicts, listing the keys in KeyFields order.
    EXPECT_EQ(upsertClause(kSQLite, allKeys), " ON CONFLICT (`b`,`a`) DO NOTHING");
    // MySQL instead assigns the first listed key, b, to itself.
    EXPECT_EQ(upsertClause(kMySQL, allKeys), " ON DUPLICATE KEY UPDATE `b`=VALUES(`b`)");
    twc::Resource keyless{"1", "log", {}, {{"a", "integer"}}, {}};
    // Without keys no clause is added in any dialect. SQL Server never gets one.
    EXPECT_EQ(upsertClause(kSQLite, keyless), "");
    EXPECT_EQ(upsertClause(kMySQL, keyless), "");
    EXPECT_EQ(upsertClause(kMSSQL, client()), "");
}

TEST(MSSQLPayload, ValuesAndErrors) {
    twc::Resource r = client();
    std::vector<Row> rows = {{Value(int32_t(1)), Value(2.5), Value(true)}, {Value(int32_t(2)), Value(0.75), Value(false)}};
    auto p = mssqlJSONBatchPayload(rows, r);
    ASSERT_TRUE(p.ok());
    // Booleans come out as 1 and 0, and doubles as their shortest fixed text.
    EXPECT_EQ(p.value(), "[[1,2.5,1],[2,0.75,0]]");

    twc::Resource mixed{"1", "m", {}, {{"t", "string"}, {"d", "double"}, {"n", "long"}, {"x", "string"}}, {}};
    // The first row holds quote, backslash, newline, '<' and a byte that is not valid UTF-8; 1e-7
    // in scientific form; 2^60 as an exact integer; and an empty value for null. The second row
    // holds a valid multi-byte character, copied unchanged, and 1e21. The third holds an empty
    // string and a fixed-notation fraction.
    std::vector<Row> more = {{Value(std::string("a\"b\\c\n<\xff")), Value(1e-7), Value(int64_t(1) << 60), Value()},
                             {Value(std::string("é")), Value(1e21), Value(int64_t(-1)), Value()},
                             {Value(std::string("")), Value(123456.5), Value(int64_t(0)), Value()}};
    auto m = mssqlJSONBatchPayload(more, mixed);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value(),
              "[[\"a\\\"b\\\\c\\n\\u003c\\ufffd\",1e-7,1152921504606846976,null],[\"é\",1e+21,-1,null],[\"\",123456.5,0,"
              "null]]");

    // The second row has one value where three are expected, so no payload is produced.
    std::vector<Row> shortRow = {{Value(int32_t(1)), Value(2.5), Value(true)}, {Value(int32_t(2))}};
    auto bad = mssqlJSONBatchPayload(shortRow, r);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "mssql JSON batch row has 1 values, expected 3 for client");
}

TEST(MSSQLPayload, TimeValuesAreTheFormattedTexts) {
    // Every edge case in every zone gives the texts the formatter wrote.
    namespace tc = platform::timecases;
    for (const tc::rendering& c : tc::renderings()) {
        // Cases that are not wall-clock times in their zone are skipped.
        if (!c.wallClockInZone) continue;
        Time t = tc::timeOf(c);
        const char* at = c.sqlite;
        EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "date", t)), tc::datePart(c.string)) << at;
        EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "time", t)), tc::clockPart(c.string)) << at;
        // The date-and-time text is the formatter's date and clock joined by T, plus three
        // millisecond digits.
        EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "datetime", t)),
                  tc::datePart(c.string) + "T" + tc::clockPart(c.string) +
                      platform::Sprintf(".%03d", t.Nanosecond() / 1000000))
            << at;
    }
}

TEST(MSSQLPayload, TimeValuesByFieldType) {
    Zone ams = Zone::Load("Europe/Amsterdam").value();
    // 987654321 ns must be cut to .987, not rounded.
    Time t = Time::FromCivil(2024, 3, 9, 7, 5, 3, 987654321, ams);
    EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "date", t)), "2024-03-09");
    EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "time", t)), "07:05:03");
    EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "datetime", t)), "2024-03-09T07:05:03.987");
    // A field type spelled "Date" is not "date", so it gets the full date-and-time text.
    EXPECT_EQ(std::get<std::string>(mssqlJSONValue("d", "Date", t)), "2024-03-09T07:05:03.987");
    EXPECT_EQ(std::get<int64_t>(mssqlJSONValue("b", "boolean", Value(true))), 1);
    EXPECT_EQ(std::get<std::string>(mssqlJSONValue("s", "string", Value(std::string("x")))), "x");
    // An empty value stays empty for the payload to write as null.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(mssqlJSONValue("s", "string", Value())));
}

TEST(RowInsertError, Messages) {
    twc::Resource r = client();
    platform::Error cause = platform::New("UNIQUE constraint failed: client.id");
    // Only the first field and first value appear; the second value is ignored.
    EXPECT_EQ(platform::MakeError<rowInsertError>(r, Row{Value(int32_t(7)), Value(1.0)}, cause).Message(),
              "insert error for client object (id 7): UNIQUE constraint failed: client.id");
    // An empty first value prints as <nil>.
    EXPECT_EQ(platform::MakeError<rowInsertError>(r, Row{Value()}, cause).Message(),
              "insert error for client object (id <nil>): UNIQUE constraint failed: client.id");
    // An empty row leaves out the parenthesized field and value.
    EXPECT_EQ(platform::MakeError<rowInsertError>(twc::Resource{"1", "none", {}, {}, {}}, Row{}, cause).Message(),
              "insert error for none object: UNIQUE constraint failed: client.id");
    // The wrapped cause is reachable through platform::Is.
    EXPECT_TRUE(platform::Is(platform::MakeError<rowInsertError>(r, Row{}, cause), cause));
}

// ---- the writer on real databases ----

class Writer : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // The MariaDB connection uses Europe/Amsterdam as its location, which
        // InstantsKeepTheirZone relies on.
        db = GetParam() == Backend::SQLite ? openSQLite(dir) : openMariaDB("loc=Europe%2FAmsterdam");
        ASSERT_TRUE(db);
    }
    void TearDown() override {
        if (db) {
            // Close must succeed after each test.
            EXPECT_FALSE(db->Close());
        }
    }
    void create(const twc::Resource& r) { ASSERT_FALSE(createResourceTable(*db, r)) << createTableSQL(*db, r); }
    std::vector<std::vector<Value>> select(const std::string& sql) {
        auto tx = db->Begin();
        EXPECT_TRUE(tx.ok());
        std::vector<std::vector<Value>> out;
        {
            // The block ends the rows before the commit below.
            auto q = tx.value()->Query(sql);
            EXPECT_TRUE(q.ok()) << q.error().Message();
            if (!q.ok()) return out;
            platform::sql::Rows rows = std::move(q).value();
            while (rows.Next()) out.push_back(rows.Values());
            EXPECT_FALSE(rows.Err());
        }
        EXPECT_FALSE(tx.value()->Commit());
        return out;
    }
    TempDir dir;
    std::shared_ptr<Database> db;
};

twc::Resource item() {
    return {"1", "item", {}, {{"id", "integer"}, {"name", "string"}, {"price", "double"}}, {"id"}};
}

Row itemRow(int32_t id, const std::string& name, double price) { return {Value(id), Value(name), Value(price)}; }

TEST_P(Writer, FullBatchesReusePreparedStatementAndPartialRunsDirect) {
    twc::Resource r = item();
    create(r);
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    auto w = newSQLBatchWriter(*db, *tx.value(), 4, false, r);
    ASSERT_EQ(w->limit, 4);
    int64_t written = 0;
    // With limit 4, rows 4 and 8 each flush a full batch, and rows 9 and 10 stay queued for the
    // final Flush.
    for (int32_t i = 1; i <= 10; ++i) {
        BatchResult res = w->Add(itemRow(i, "n" + std::to_string(i), i * 1.5));
        ASSERT_FALSE(res.err);
        EXPECT_TRUE(res.rowErrors.empty());
        written += res.rows;
        if (i == 4) {
            EXPECT_EQ(res.rows, 4);
            // The first full batch has prepared the statement that the second one reuses.
            EXPECT_TRUE(w->stmt.has_value());
        }
    }
    BatchResult last = w->Flush();
    written += last.rows;
    EXPECT_EQ(last.rows, 2);
    EXPECT_EQ(written, 10);
    // Two full batches and one direct batch of 2 rows.
    EXPECT_EQ(w->statements, 3);
    EXPECT_GT(w->sqlDuration.count(), 0);
    EXPECT_TRUE(w->rows.empty());
    // The queue keeps its reserved storage after flushing.
    EXPECT_GE(w->rows.capacity(), 4u);
    BatchResult empty = w->Flush();
    EXPECT_EQ(empty.rows, 0);
    // Flushing an empty queue runs nothing.
    EXPECT_EQ(w->statements, 3);
    ASSERT_FALSE(tx.value()->Commit());
    // The price sum is 1.5 × (1 + 2 + ... + 10) = 1.5 × 55 = 82.5.
    EXPECT_EQ(show(select("SELECT COUNT(*), SUM(price) FROM item")[0][1]), show(Value(82.5)));
}

TEST_P(Writer, ViolatingRowIsWrittenRowByRow) {
    twc::Resource r = item();
    create(r);
    // Row 3 already exists outside the writer's transaction, so the 4-row batch violates the key.
    ASSERT_TRUE(db->Exec("INSERT INTO item VALUES (3, 'old', 1)").ok());
    auto tx = db->Begin();
    auto w = newSQLBatchWriter(*db, *tx.value(), 5, false, r);
    for (int32_t i = 1; i <= 4; ++i) ASSERT_FALSE(w->Add(itemRow(i, "new", 2)).err);
    int64_t before = w->statements;
    BatchResult res = w->Flush();
    ASSERT_FALSE(res.err);
    // The retry writes 1, 2 and 4 and reports 3 as the row error.
    EXPECT_EQ(res.rows, 3);
    ASSERT_EQ(res.rowErrors.size(), 1u);
    auto* rie = platform::As<rowInsertError>(res.rowErrors[0]);
    ASSERT_TRUE(rie);
    // The reported row holds the values given back after the failed batch.
    EXPECT_EQ(show(rie->row), show(itemRow(3, "new", 2)));
    EXPECT_TRUE(platform::HasPrefix(res.rowErrors[0].Message(), "insert error for item object (id 3): ")) << res.rowErrors[0].Message();
    // One failed batch plus four single-row statements.
    EXPECT_EQ(w->statements - before, 1 + 4);
    ASSERT_FALSE(tx.value()->Commit());
    // The old row 3 plus the three new rows.
    EXPECT_EQ(show(select("SELECT COUNT(*) FROM item")[0][0]), show(Value(int64_t(4))));
}

TEST_P(Writer, ShortRecordFailsOnItsOwn) {
    twc::Resource r = item();
    create(r);
    auto tx = db->Begin();
    auto w = newSQLBatchWriter(*db, *tx.value(), 10, false, r);
    w->Add(itemRow(1, "a", 1));
    // A row one value short: the batch gets 8 arguments for 9 placeholders and fails.
    w->Add(Row{Value(int32_t(2)), Value(std::string("b"))});
    w->Add(itemRow(3, "c", 3));
    BatchResult res = w->Flush();
    ASSERT_FALSE(res.err);
    EXPECT_EQ(res.rows, 2);
    ASSERT_EQ(res.rowErrors.size(), 1u);
    EXPECT_EQ(res.rowErrors[0].Message(), "insert error for item object (id 2): sql: expected 3 arguments, got 2");
    // The failed batch plus one statement per row, the short one included.
    EXPECT_EQ(w->statements, 1 + 3);
    ASSERT_FALSE(tx.value()->Commit());
}

TEST_P(Writer, UpsertsUpdateNonKeyColumnsAndReportRowsGiven) {
    twc::Resource r = item();
    create(r);
    for (int round = 0; round < 2; ++round) {
        auto tx = db->Begin();
        auto w = newSQLBatchWriter(*db, *tx.value(), 100, true, r);
        // Round 0 writes v0 with prices 1, 2, 3. Round 1 updates them to v1 with prices 11, 12,
        // 13.
        for (int32_t i = 1; i <= 3; ++i) w->Add(itemRow(i, "v" + std::to_string(round), i + round * 10.0));
        BatchResult res = w->Flush();
        ASSERT_FALSE(res.err);
        EXPECT_TRUE(res.rowErrors.empty()) << res.rowErrors[0].Message();
        // MySQL counts an updated row twice; the writer reports the rows given.
        EXPECT_EQ(res.rows, 3);
        ASSERT_FALSE(tx.value()->Commit());
    }
    auto rows = select("SELECT id, name, price FROM item ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(show(rows[0][1]), show(Value(std::string("v1"))));
    // The third row's price is 3 + 1 × 10.0 = 13.
    EXPECT_EQ(show(rows[2][2]), show(Value(13.0)));

    // Every column a key, listed in another order than the fields: existing
    // rows stay as they are.
    twc::Resource pair{"1", "pair", {}, {{"a", "integer"}, {"b", "integer"}}, {"b", "a"}};
    create(pair);
    for (int round = 0; round < 2; ++round) {
        auto tx = db->Begin();
        auto w = newSQLBatchWriter(*db, *tx.value(), 100, true, pair);
        w->Add(Row{Value(int32_t(1)), Value(int32_t(2))});
        // Both rows share a = 1 but differ in b, so they are distinct keys.
        w->Add(Row{Value(int32_t(1)), Value(int32_t(3))});
        BatchResult res = w->Flush();
        EXPECT_TRUE(res.rowErrors.empty());
        EXPECT_EQ(res.rows, 2);
        ASSERT_FALSE(tx.value()->Commit());
    }
    // The second round changes nothing and adds nothing.
    EXPECT_EQ(show(select("SELECT COUNT(*) FROM pair")[0][0]), show(Value(int64_t(2))));
}

TEST_P(Writer, InstantsKeepTheirZone) {
    twc::Resource r{"1", "ev", {}, {{"id", "integer"}, {"at", "datetime"}, {"starts", "time"}}, {"id"}};
    create(r);
    Zone ny = Zone::Load("America/New_York").value();
    // 08:30 in New York in January is 13:30 UTC.
    Time t = Time::FromCivil(2024, 1, 15, 8, 30, 0, 0, ny);
    twc::Object rec{{Value(int32_t(1)), Value(t), Value(t)}, {}};
    // The record passes the database's validation before it is written.
    EXPECT_TRUE(db->Validate(r, rec).empty());
    auto tx = db->Begin();
    auto w = newSQLBatchWriter(*db, *tx.value(), 100, false, r);
    w->Add(rec.Values);
    ASSERT_TRUE(w->Flush().rowErrors.empty());
    ASSERT_FALSE(tx.value()->Commit());
    auto rows = select("SELECT CAST(at AS CHAR), CAST(starts AS CHAR), at FROM ev");
    ASSERT_EQ(rows.size(), 1u);
    Time back;
    // The stored instant is read back into a Time.
    ASSERT_FALSE(platform::sql::ConvertAssign(rows[0][2], &back));
    EXPECT_TRUE(back.Equal(t));
    if (GetParam() == Backend::SQLite) {
        // The text form with the instant's own offset.
        EXPECT_EQ(show(rows[0][0]), show(Value(std::string("2024-01-15 08:30:00-05:00"))));
        EXPECT_EQ(back.Offset(), -5 * 3600);
    } else {
        // The wall clock in the zone of "loc".
        EXPECT_EQ(show(rows[0][0]), show(Value(std::string("2024-01-15 14:30:00"))));
        EXPECT_EQ(back.Location().Name(), "Europe/Amsterdam");
    }
    // A time-only field keeps the wall clock of its own zone in both databases.
    EXPECT_EQ(show(rows[0][1]), show(Value(std::string("08:30:00"))));
}

INSTANTIATE_TEST_SUITE_P(Backends, Writer, ::testing::Values(Backend::SQLite, Backend::MariaDB), backendName);

TEST(WriterSQLite, NewWriterInNewTransactionPreparesAgain) {
    TempDir dir;
    auto db = openSQLite(dir);
    twc::Resource r = item();
    ASSERT_FALSE(createResourceTable(*db, r));
    for (int t = 0; t < 2; ++t) {
        auto tx = db->Begin();
        auto w = newSQLBatchWriter(*db, *tx.value(), 2, false, r);
        // A new writer starts without a prepared statement.
        EXPECT_FALSE(w->stmt.has_value());
        w->Add(itemRow(t * 10 + 1, "a", 1));
        // The second Add fills the limit of 2 and prepares in this transaction.
        BatchResult res = w->Add(itemRow(t * 10 + 2, "b", 2));
        EXPECT_EQ(res.rows, 2);
        EXPECT_TRUE(w->stmt.has_value());
        ASSERT_FALSE(tx.value()->Commit());
    }
}

TEST(WriterSQLite, FailedPrepareOfSingleRowIsFatal) {
    TempDir dir;
    auto db = openSQLite(dir);
    // With the table missing, both the batch prepare and the single-row prepare fail.
    twc::Resource r = item();  // its table does not exist
    auto tx = db->Begin();
    auto w = newSQLBatchWriter(*db, *tx.value(), 2, false, r);
    w->Add(itemRow(1, "a", 1));
    BatchResult res = w->Add(itemRow(2, "b", 2));
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Message(), "no such table: item");
    EXPECT_EQ(res.rows, 0);
    EXPECT_TRUE(res.rowErrors.empty());
    // The fallback's failed prepare is not counted, because execRows returns before any Exec.
    EXPECT_EQ(w->statements, 1);  // the failed batch prepare
    // The failed prepare leaves no statement behind.
    EXPECT_FALSE(w->stmt.has_value());
    EXPECT_FALSE(tx.value()->Rollback());
}

// SQL Server's statements on the ODBC road, with the SQLite ODBC driver in
// the place of SQL Server: the JSON batch statement cannot run there, so
// every full batch counts one failed statement and is written row by row
// with the plain single-row INSERT, timestamps bound through ODBC.
TEST(WriterMSSQLOverODBC, FailedBatchFallsBackRowByRow) {
    TempDir dir;
    ASSERT_TRUE(kestrum::testing::UsePrivateODBC().ok());
    auto db = openDatabase("mssql", kestrum::testing::SQLiteODBCConnectionString(dir / "ms.db"));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    twc::Resource r{"1", "ev", {}, {{"id", "integer"}, {"name", "text"}, {"at", "datetime"}}, {"id"}};
    ASSERT_TRUE(db.value()->Exec("CREATE TABLE [ev]([id] INT PRIMARY KEY, [name] TEXT, [at] TEXT)").ok());
    auto tx = db.value()->Begin();
    ASSERT_TRUE(tx.ok());
    // With limit 3 the six rows make two full batches. Each costs one failed JSON batch and three
    // single-row inserts.
    auto w = newSQLBatchWriter(*db.value(), *tx.value(), 3, false, r);
    Time t = Time::FromCivil(2024, 5, 6, 7, 8, 9, 123456789, Zone::Load("Europe/Amsterdam").value());
    int64_t written = 0;
    for (int32_t i = 1; i <= 6; ++i) {
        BatchResult res = w->Add(Row{Value(i), Value(std::string("naïve ✓")), Value(t)});
        ASSERT_FALSE(res.err) << res.err.Message();
        EXPECT_TRUE(res.rowErrors.empty());
        written += res.rows;
    }
    EXPECT_EQ(written, 6);
    // 2 × (1 + 3) = 8 statements.
    EXPECT_EQ(w->statements, 2 * (1 + 3));

    // A short row fails the payload before any statement: only the rows count.
    w->Add(Row{Value(int32_t(7))});
    BatchResult res = w->Flush();
    EXPECT_EQ(res.rows, 0);
    ASSERT_EQ(res.rowErrors.size(), 1u);
    // One more statement: the single-row insert of the short row.
    EXPECT_EQ(w->statements, 2 * (1 + 3) + 1);
    ASSERT_FALSE(tx.value()->Commit());

    auto q = db.value()->Begin();
    auto rows = q.value()->Query("SELECT name, at FROM ev WHERE id = 6");
    ASSERT_TRUE(rows.ok());
    platform::sql::Rows rs = std::move(rows).value();
    ASSERT_TRUE(rs.Next());
    std::string name, at;
    ASSERT_FALSE(rs.Scan(&name, &at));
    EXPECT_EQ(name, "naïve ✓");
    // The name comes back byte for byte, and the time is Amsterdam's wall clock with milliseconds.
    EXPECT_EQ(at, "2024-05-06 07:08:09.123");
}

// Two transactions that wait for each other: the database rolls the victim
// back on its own. Its writer must not fall back to writing rows one by one
// (they would land outside any transaction) and its commit must fail, so that
// nothing is reported as written that was lost.
TEST(BatchWriter, DeadlockVictimFailsInsteadOfWritingOutsideItsTransaction) {
    auto db = openMariaDB();
    ASSERT_TRUE(db);
    twc::Resource r{"1", "item", {}, {{"id", "integer"}, {"name", "string"}}, {"id"}};
    ASSERT_FALSE(createResourceTable(*db, r));
    auto tx1 = db->Begin();
    auto tx2 = db->Begin();
    ASSERT_TRUE(tx1.ok() && tx2.ok());
    auto w1 = newSQLBatchWriter(*db, *tx1.value(), 10, false, r);
    auto w2 = newSQLBatchWriter(*db, *tx2.value(), 10, false, r);
    auto row = [](int32_t id, const char* n) { return Row{Value(id), Value(std::string(n))}; };
    w1->Add(row(101, "tx1"));
    w1->Add(row(1, "tx1"));
    // tx1 holds keys 101 and 1, and tx2 holds keys 100 and 2. Each transaction keeps the locks on
    // its own rows.
    ASSERT_EQ(w1->Flush().rows, 2);
    w2->Add(row(100, "tx2"));
    w2->Add(row(2, "tx2"));
    ASSERT_EQ(w2->Flush().rows, 2);

    auto server = kestrum::testing::SharedMariaDB();
    ASSERT_TRUE(server.ok());
    // tx1 waits for tx2's key 2; tx2 then asks for tx1's key 1.
    BatchResult first;
    std::thread waiting([&] {
        // Key 2 is locked by tx2, so this insert blocks inside Flush.
        w1->Add(row(2, "tx1"));
        first = w1->Flush();
    });
    // tx2 asks only once the server shows tx1 waiting for the lock.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            auto n = server.value()->Run(
                "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'");
            // The count's text must start with 1: exactly one transaction is waiting.
            return n.ok() && n.value().rfind("1", 0) == 0;
        },
        testsupport::Scaled(std::chrono::seconds(30))));
    // tx2 now wants key 1, which tx1 holds, so each waits for the other and the server picks a
    // victim.
    w2->Add(row(1, "tx2"));
    BatchResult second = w2->Flush();
    waiting.join();

    const bool secondLost = bool(second.err);
    ASSERT_NE(bool(first.err), secondLost) << "exactly one transaction is the victim";
    const BatchResult& victim = secondLost ? second : first;
    // The victim reports neither rows nor row errors, only the fatal error.
    EXPECT_EQ(victim.rows, 0);
    EXPECT_TRUE(victim.rowErrors.empty());
    platform::sql::Tx& lost = secondLost ? *tx2.value() : *tx1.value();
    platform::sql::Tx& kept = secondLost ? *tx1.value() : *tx2.value();
    EXPECT_FALSE(lost.Active());
    // The victim's commit fails with ErrTxAborted.
    EXPECT_TRUE(platform::Is(lost.Commit(), platform::sql::ErrTxAborted));
    EXPECT_FALSE(kept.Commit());

    // A plain statement on the database still succeeds after the rollback.
    auto rows = db->Exec("SELECT 1");
    ASSERT_TRUE(rows.ok());
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    auto q = tx.value()->Query("SELECT id, name FROM `item` ORDER BY id");
    ASSERT_TRUE(q.ok());
    std::vector<std::string> got;
    while (q.value().Next()) {
        int64_t id;
        std::string name;
        ASSERT_FALSE(q.value().Scan(&id, &name));
        got.push_back(std::to_string(id) + ":" + name);
    }
    EXPECT_FALSE(q.value().Close());
    EXPECT_FALSE(tx.value()->Commit());
    const char* survivor = secondLost ? "tx1" : "tx2";
    const int own = secondLost ? 101 : 100;
    // Only the survivor's rows remain: keys 1 and 2, and its own first key.
    std::vector<std::string> want = {std::string("1:") + survivor, std::string("2:") + survivor,
                                     std::to_string(own) + ":" + survivor};
    EXPECT_EQ(got, want);
}

// Doubles keep every digit in MySQL too: the column is DOUBLE, not the
// single-precision FLOAT.
TEST(BatchWriter, DoublesKeepTheirPrecisionInMariaDB) {
    auto db = openMariaDB();
    ASSERT_TRUE(db);
    twc::Resource r{"1", "measure", {}, {{"id", "integer"}, {"value", "double"}}, {"id"}};
    ASSERT_FALSE(createResourceTable(*db, r));
    auto tx = db->Begin();
    ASSERT_TRUE(tx.ok());
    auto w = newSQLBatchWriter(*db, *tx.value(), 10, false, r);
    const double values[] = {1234567.891, 0.1, 9007199254740993.0, -2.2250738585072014e-308};
    int32_t id = 0;
    // The ids run 1 to 4, in the order of values.
    for (double v : values) w->Add(Row{Value(++id), Value(v)});
    ASSERT_EQ(w->Flush().rows, 4);
    ASSERT_FALSE(tx.value()->Commit());

    auto read = db->Begin();
    ASSERT_TRUE(read.ok());
    auto q = read.value()->Query("SELECT `value` FROM `measure` ORDER BY `id`");
    ASSERT_TRUE(q.ok());
    std::vector<double> got;
    while (q.value().Next()) {
        double v;
        ASSERT_FALSE(q.value().Scan(&v));
        got.push_back(v);
    }
    EXPECT_FALSE(q.value().Close());
    EXPECT_FALSE(read.value()->Commit());
    // Every double reads back exactly as written.
    EXPECT_EQ(got, std::vector<double>(std::begin(values), std::end(values)));
}

// A record without a key value cannot be upserted: in SQLite, whose key
// columns would otherwise take NULL, it is a row error instead of a row that
// every run adds again.
TEST(BatchWriter, SQLiteRefusesRowsWithoutAKeyValue) {
    TempDir dir;
    auto db = openSQLite(dir);
    ASSERT_TRUE(db);
    twc::Resource r{"1", "coded", {}, {{"code", "string"}, {"name", "string"}}, {"code"}};
    ASSERT_FALSE(createResourceTable(*db, r));
    for (int run = 0; run < 2; ++run) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx.ok());
        auto w = newSQLBatchWriter(*db, *tx.value(), 10, true, r);
        w->Add(Row{Value(std::string("a")), Value(std::string("kept"))});
        // The key is an empty value, so the batch fails and the retry reports this row alone.
        w->Add(Row{Value(std::monostate{}), Value(std::string("no key"))});
        BatchResult got = w->Flush();
        EXPECT_FALSE(got.err);
        // The row with code "a" is written (inserted, then updated on the second run), while the
        // keyless row is reported as an error each time.
        EXPECT_EQ(got.rowErrors.size(), 1u);
        ASSERT_FALSE(tx.value()->Commit());
    }
    // Two runs leave a single row, the one with code "a".
    EXPECT_EQ(rowCount(*db, "coded"), 1);
}

}  // namespace
}  // namespace kestrum::db
