#include "kestrum/db/setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "kestrum/db/dialects.h"
#include "kestrum/db/testdb_test_support.h"

namespace kestrum::db {
namespace {

using namespace testdb;

twc::Resource allTypes() {
    return {"1",
            "Every_Type",
            {},
            {{"id", "integer"},
             {"flag", "boolean"},
             {"big", "long"},
             {"ratio", "double"},
             {"note", "text"},
             {"name", "string"},
             {"day", "date"},
             {"at", "time"},
             {"stamp", "datetime"},
             {"other", "uuid"},
             {"region", "string"}},
            {"region", "id"}};
}

TEST(CreateTableSQL, Texts) {
    mssql ms;
    sqlite3 lite;
    // The key follows field order, not the order of the key list.
    twc::Resource r{"1", "client", {}, {{"id", "integer"}, {"amount", "double"}, {"co", "string"}}, {"co", "id", "gone"}};
    EXPECT_EQ(createTableSQL(ms, r), "CREATE TABLE [client]([id] INT, [amount] FLOAT(53), [co] VARCHAR(255), PRIMARY KEY ([id],[co]))");
    EXPECT_EQ(createTableSQL(lite, r),
              "CREATE TABLE `client`(`id` INT NOT NULL, `amount` FLOAT, `co` VARCHAR(255) NOT NULL, PRIMARY KEY "
              "(`id`,`co`))");
    auto cols = expectedTableSchema(lite, r);
    std::vector<TableColumn> want = {{"id", "INTEGER", 1}, {"amount", "REAL", 0}, {"co", "TEXT", 2}};
    EXPECT_EQ(cols, want);

    twc::Resource noKey{"1", "log", {}, {{"id", "integer"}}, {"nothing"}};
    EXPECT_EQ(createTableSQL(ms, noKey), "CREATE TABLE [log]([id] INT)");
    EXPECT_EQ(expectedTableSchema(ms, noKey)[0].PrimaryKeyPosition, 0);
    EXPECT_EQ(createTableSQL(ms, twc::Resource{"1", "empty", {}, {}, {}}), "CREATE TABLE [empty]()");
}

TEST(TableSchemasEqual, Differences) {
    sqlite3 lite;
    std::vector<TableColumn> want = {{"id", "INT", 1}, {"name", "VARCHAR(255)", 0}};
    struct Case {
        std::vector<TableColumn> existing;
        bool equal;
    } cases[] = {
        {{{"ID", "integer", 1}, {"NAME", "text", 0}}, true},
        {{{"İd", "INT", 1}, {"name", "TEXT", 0}}, false},
        {{{"id", "INT", 1}}, false},
        {{{"id", "INT", 1}, {"name", "TEXT", 0}, {"x", "TEXT", 0}}, false},
        {{{"name", "TEXT", 0}, {"id", "INT", 1}}, false},
        {{{"id", "INT", 0}, {"name", "TEXT", 1}}, false},
        {{{"id", "REAL", 1}, {"name", "TEXT", 0}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tableSchemasEqual(lite, c.existing, want), c.equal) << c.existing[0].Name;
}

// Column names compare as each database compares them: SQL Server under
// simple case folding, MySQL under the simple lower-case mapping, SQLite
// with only the ASCII letters folded.
TEST(TableSchemasEqual, ColumnNamesCompareAsEachDatabaseDoes) {
    struct Case {
        const char* existing;
        const char* expected;
        bool mssql, mysql, sqlite;
    } cases[] = {
        {"ID", "id", true, true, true},
        {"\u00C9COLE", "\u00E9cole", true, true, false},
        {"\u212AIND", "kind", true, true, false},       // Kelvin sign
        {"\u017FIZE", "size", true, false, false},      // long s
        {"\u0130D", "id", false, true, false},          // dotted capital I
        {"\u0131d", "id", false, false, false},         // dotless i
        {"ecole", "\u00E9cole", false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<TableColumn> existing = {{c.existing, "INT", 0}};
        std::vector<TableColumn> expected = {{c.expected, "INT", 0}};
        EXPECT_EQ(tableSchemasEqual(kMSSQL, existing, expected), c.mssql) << c.existing;
        EXPECT_EQ(tableSchemasEqual(kMySQL, existing, expected), c.mysql) << c.existing;
        EXPECT_EQ(tableSchemasEqual(kSQLite, existing, expected), c.sqlite) << c.existing;
    }
}

class TableSetUp : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        db = GetParam() == Backend::SQLite ? openSQLite(dir) : openMariaDB();
        ASSERT_TRUE(db);
    }
    void TearDown() override {
        if (db) {
            EXPECT_FALSE(db->Close());
        }
    }
    // The name under which the backend holds the table of a resource named
    // in lower case: SQLite takes the upper-case name as the same, MariaDB
    // (lower_case_table_names 0) keeps table names apart by case.
    std::string sameTable(const std::string& lower) const {
        return GetParam() == Backend::SQLite ? platform::ToUpper(lower) : lower;
    }
    TempDir dir;
    std::shared_ptr<Database> db;
};


TEST_P(TableSetUp, CreatedTableMatchesExpectedSchema) {
    twc::Resource r = allTypes();
    ASSERT_FALSE(createResourceTable(*db, r));
    auto schema = db->TableSchema(r.Table.Raw());
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    auto want = expectedTableSchema(*db, r);
    EXPECT_EQ(schema.value().Columns, want);
    EXPECT_TRUE(tableSchemasEqual(*db, schema.value().Columns, want));
}

TEST_P(TableSetUp, FiveDecisionsWithTheirLogLines) {
    twc::Resource keyed{"1", "foo", {}, {{"id", "integer"}, {"name", "string"}}, {"id"}};
    twc::Resource keyless{"1", "bar", {}, {{"id", "integer"}, {"name", "string"}}, {}};
    twc::Resource fresh{"1", "baz", {}, {{"id", "integer"}}, {"id"}};
    twc::Resource dropped{"1", "qux", {}, {{"id", "integer"}}, {"id"}};
    // Existing tables: FOO (listed in upper case, where the backend takes
    // that as the same name) and bar with the right layout and a row each,
    // qux with the right layout.
    const std::string foo = sameTable("foo");
    ASSERT_FALSE(createResourceTable(*db, twc::Resource{"1", foo, {}, keyed.Fields, keyed.KeyFields}));
    ASSERT_FALSE(createResourceTable(*db, keyless));
    ASSERT_FALSE(createResourceTable(*db, dropped));
    ASSERT_TRUE(db->Exec("INSERT INTO " + db->EscapeName(foo) + " VALUES (1, 'a')").ok());
    ASSERT_TRUE(db->Exec("INSERT INTO `bar` VALUES (1, 'a')").ok());
    ASSERT_TRUE(db->Exec("INSERT INTO `qux` VALUES (1)").ok());

    ResourceConfigs configs;
    configs["foo"].KeepExistingRecords = true;
    configs["bar"].KeepExistingRecords = true;
    configs["baz"].KeepExistingRecords = true;
    configs["qux"].KeepExistingRecords = false;
    auto plan = newDatabaseSetupPlan(db, configs);

    LogCapture log;
    struct Step {
        const twc::Resource& r;
        TableAction want;
        std::vector<std::string> lines;
    } steps[] = {
        {keyed, actionRetainedUpserted, {"[foo] Retaining table " + foo + " and upserting records"}},
        {keyless, actionRetainedRefreshed, {"[bar] Retaining schema and clearing rows in keyless table bar"}},
        {fresh, actionCreated, {"[baz] Creating table baz"}},
        {dropped, actionRecreated, {}},
    };
    size_t seen = 0;
    for (const auto& s : steps) {
        auto a = plan->prepare(s.r);
        ASSERT_TRUE(a.ok()) << a.error().Message();
        EXPECT_EQ(a.value(), s.want) << s.r.Table;
        auto lines = log.Lines();
        std::vector<std::string> got(lines.begin() + long(seen), lines.end());
        EXPECT_EQ(got, s.lines) << s.r.Table;
        seen = lines.size();
    }
    EXPECT_EQ(rowCount(*db, foo), 1);
    EXPECT_EQ(rowCount(*db, "bar"), 0);
    EXPECT_EQ(rowCount(*db, "qux"), 0);
    EXPECT_EQ(rowCount(*db, "baz"), 0);
}

TEST_P(TableSetUp, MismatchedLayoutsAreRecreatedWithWarning) {
    const std::string foo = db->EscapeName(sameTable("foo"));
    struct Case {
        std::string columns;
        bool recreated;
    } cases[] = {
        {"(`ID` INT, `NAME` VARCHAR(255), PRIMARY KEY (`ID`))", false},
        {"(`id` INT, `name` VARCHAR(255), `extra` INT, PRIMARY KEY (`id`))", true},
        {"(`name` VARCHAR(255), `id` INT, PRIMARY KEY (`id`))", true},
        {"(`id` INT, `name` VARCHAR(255), PRIMARY KEY (`name`))", true},
        {"(`id` INT, `name` VARCHAR(255))", true},
    };
    twc::Resource r{"1", "foo", {}, {{"id", "integer"}, {"name", "string"}}, {"id"}};
    ResourceConfigs configs;
    configs["foo"].KeepExistingRecords = true;
    for (const auto& c : cases) {
        ASSERT_TRUE(db->Exec("DROP TABLE IF EXISTS " + foo).ok());
        ASSERT_TRUE(db->Exec("DROP TABLE IF EXISTS `foo`").ok());
        ASSERT_TRUE(db->Exec("CREATE TABLE " + foo + " " + c.columns).ok()) << c.columns;
        auto plan = newDatabaseSetupPlan(db, configs);
        LogCapture log;
        auto a = plan->prepare(r);
        ASSERT_TRUE(a.ok()) << a.error().Message();
        if (c.recreated) {
            EXPECT_EQ(a.value(), actionRecreated) << c.columns;
            EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                       "[foo] WARNING: Recreating table " + sameTable("foo") +
                                       " because its columns or primary key do not match the schema; existing "
                                       "records are removed"}));
            // FOO was dropped and foo created as the resource spells it.
            EXPECT_EQ(sortedTables(*db), (std::vector<std::string>{"foo"}));
            auto schema = db->TableSchema("foo");
            ASSERT_TRUE(schema.ok());
            EXPECT_EQ(schema.value().Columns, expectedTableSchema(*db, r));
        } else {
            EXPECT_EQ(a.value(), actionRetainedUpserted) << c.columns;
        }
    }
}

// A column that differs from its field beyond the ASCII letters' case is
// the same column to MariaDB, another one to SQLite: kept by the one,
// recreated by the other, and in both the rows of the run can be written.
TEST_P(TableSetUp, ColumnNamesFollowTheDatabasesRule) {
    ASSERT_TRUE(db->Exec("CREATE TABLE `t` (`\u00C9COLE` INT, PRIMARY KEY (`\u00C9COLE`))").ok());
    twc::Resource r{"1", "t", {}, {{"\u00E9cole", "integer"}}, {"\u00E9cole"}};
    ResourceConfigs configs;
    configs["t"].KeepExistingRecords = true;
    auto a = newDatabaseSetupPlan(db, configs)->prepare(r);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a.value(), GetParam() == Backend::SQLite ? actionRecreated : actionRetainedUpserted);
    auto inserted = db->Exec("INSERT INTO `t` (`\u00E9cole`) VALUES (1)");
    EXPECT_TRUE(inserted.ok()) << inserted.error().Message();
}

TEST_P(TableSetUp, KeyListNamingNoFieldStillUpserts) {
    twc::Resource r{"1", "foo", {}, {{"id", "integer"}}, {"missing"}};
    ASSERT_FALSE(createResourceTable(*db, r));
    ResourceConfigs configs;
    configs["foo"].KeepExistingRecords = true;
    auto plan = newDatabaseSetupPlan(db, configs);
    auto a = plan->prepare(r);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.value(), actionRetainedUpserted);
}

TEST_P(TableSetUp, ResourceWithoutFieldsFails) {
    auto plan = newDatabaseSetupPlan(db, {});
    auto a = plan->prepare(twc::Resource{"1", "empty", {}, {}, {}});
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().Message().find("syntax"), std::string::npos) << a.error().Message();
}

TEST_P(TableSetUp, ListingIsMadeOnce) {
    auto plan = newDatabaseSetupPlan(db, {});
    ASSERT_TRUE(plan->prepare(twc::Resource{"1", "a", {}, {{"id", "integer"}}, {}}).ok());
    // A table made after the listing is not known to the plan: a second
    // create of it fails rather than dropping it.
    ASSERT_TRUE(db->Exec("CREATE TABLE `b` (id INT)").ok());
    auto b = plan->prepare(twc::Resource{"1", "b", {}, {{"id", "integer"}}, {}});
    EXPECT_FALSE(b.ok());
}

TEST_P(TableSetUp, DropUnselectedTablesInByteOrder) {
    const std::string foo = sameTable("foo");
    for (const std::string& t : {foo, std::string("bar"), std::string("Zeta")}) {
        ASSERT_TRUE(db->Exec("CREATE TABLE " + db->EscapeName(t) + " (id INT)").ok());
    }
    LogCapture log;
    auto n = dropUnselectedTables(*db, {twc::Resource{"1", "foo", {}, {}, {}}});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(n.value(), 2);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Dropping table Zeta because it is not selected for this download",
                                                     "Dropping table bar because it is not selected for this download"}));
    EXPECT_EQ(sortedTables(*db), (std::vector<std::string>{foo}));

    LogCapture quiet;
    auto none = dropUnselectedTables(*db, {twc::Resource{"1", foo, {}, {}, {}}});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), 0);
    EXPECT_TRUE(quiet.Lines().empty());
}

// Two tables that the database keeps apart, named alike but for case, each
// belong to their own resource: neither the drop nor the set-up takes the
// one for the other, run after run.
TEST_P(TableSetUp, TableNamesFollowTheDatabasesRule) {
    const bool sqlite = GetParam() == Backend::SQLite;
    // SQLite folds only the ASCII letters; MariaDB keeps every case apart.
    const std::vector<std::string> names =
        sqlite ? std::vector<std::string>{"\u00C9t", "\u00E9t"} : std::vector<std::string>{"Dup", "dup"};
    std::vector<twc::Resource> resources;
    ResourceConfigs configs;
    for (const std::string& name : names) {
        resources.push_back({"1", name, {}, {{"id", "integer"}}, {"id"}});
        configs[name].KeepExistingRecords = true;
    }
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        auto dropped = dropUnselectedTables(*db, resources);
        ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
        EXPECT_EQ(dropped.value(), 0);
        auto plan = newDatabaseSetupPlan(db, configs);
        LogCapture log;
        for (const auto& r : resources) {
            auto a = plan->prepare(r);
            ASSERT_TRUE(a.ok()) << a.error().Message();
            EXPECT_EQ(a.value(), run == 1 ? actionCreated : actionRetainedUpserted) << r.Table;
            if (run > 1) {
                EXPECT_EQ(log.Matching("[" + r.Table.Raw() + "] Retaining table " + r.Table.Raw() + " and upserting records").size(),
                          1u);
            }
            ASSERT_TRUE(db->Exec("INSERT INTO " + db->EscapeName(r.Table.Raw()) + " VALUES (" + std::to_string(run) + ")").ok());
        }
        EXPECT_EQ(sortedTables(*db), names);
        for (const std::string& name : names) EXPECT_EQ(rowCount(*db, name), run) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TableSetUp, ::testing::Values(Backend::SQLite, Backend::MariaDB), backendName);

TEST(SetUpSQLite, ConcurrentPreparesShareOneListing) {
    TempDir dir;
    auto db = openSQLite(dir);
    ASSERT_TRUE(db->Exec("CREATE TABLE t3 (id INT)").ok());
    auto plan = newDatabaseSetupPlan(db, {});
    std::vector<std::thread> threads;
    std::vector<platform::Result<TableAction>> results(8, platform::Error());
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            results[i] = plan->prepare(twc::Resource{"1", "t" + std::to_string(i), {}, {{"id", "integer"}}, {}});
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().Message();
        EXPECT_EQ(results[i].value(), i == 3 ? actionRecreated : actionCreated) << i;
    }
    EXPECT_EQ(db->Tables().value().size(), 8u);
}

// SQLite drops in short transactions: many more tables than one of them
// holds are all dropped, and a DROP that fails keeps the tables before it
// dropped and those after it in place.
TEST(SetUpSQLite, DropWorksInShortTransactions) {
    TempDir dir;
    auto db = openDatabase("sqlite3", dir / "fk.db?_foreign_keys=1");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto& d = *db.value();
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(d.Exec("CREATE TABLE a" + std::to_string(1000 + i) + " (a)").ok());
    // Dropping parent empties it first, which its child's row forbids.
    ASSERT_TRUE(d.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)").ok());
    ASSERT_TRUE(d.Exec("CREATE TABLE `zchild` (p INTEGER REFERENCES parent(id))").ok());
    ASSERT_TRUE(d.Exec("INSERT INTO parent VALUES (1); INSERT INTO zchild VALUES (1)").ok());

    LogCapture log;
    auto failed = dropUnselectedTables(d, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "drop table parent: FOREIGN KEY constraint failed");
    EXPECT_EQ(sortedTables(d), (std::vector<std::string>{"parent", "zchild"}));
    // Logged are the tables that are gone: not parent, whose DROP failed.
    EXPECT_EQ(log.Matching("because it is not selected for this download").size(), 250u);
    EXPECT_TRUE(log.Matching("Dropping table parent ").empty());

    ASSERT_TRUE(d.Exec("DELETE FROM zchild").ok());
    auto dropped = dropUnselectedTables(d, {});
    ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
    EXPECT_EQ(dropped.value(), 2);
    EXPECT_FALSE(d.Close());
}

// Two resources whose names SQLite takes as one table: the first gets the
// table, the second fails its set-up and leaves the table alone, whether it
// existed before or the first one created it.
TEST(SetUpSQLite, ResourcesNamingOneTableClash) {
    TempDir dir;
    auto db = openSQLite(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE `Foo` (`id` INT NOT NULL, PRIMARY KEY (`id`)); INSERT INTO `Foo` VALUES (1)").ok());
    ResourceConfigs configs;
    configs["Foo"].KeepExistingRecords = true;
    configs["foo"].KeepExistingRecords = true;
    auto plan = newDatabaseSetupPlan(db, configs);
    twc::Resource first{"1", "Foo", {}, {{"id", "integer"}}, {"id"}};
    twc::Resource second{"1", "foo", {}, {{"id", "integer"}}, {"id"}};
    twc::Resource fresh{"1", "BAR", {}, {{"id", "integer"}}, {}};
    twc::Resource freshClash{"1", "bar", {}, {{"id", "integer"}}, {}};

    auto a = plan->prepare(first);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a.value(), actionRetainedUpserted);
    auto c = plan->prepare(fresh);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c.value(), actionCreated);

    LogCapture log;
    auto b = plan->prepare(second);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().Message(), "resource foo names the same table as resource Foo in this database");
    auto d = plan->prepare(freshClash);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), "resource bar names the same table as resource BAR in this database");
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(sortedTables(*db), (std::vector<std::string>{"BAR", "Foo"}));
    EXPECT_EQ(rowCount(*db, "Foo"), 1);
}

// A group's COMMIT that fails (another connection reads the file, so the
// drop cannot write it) leaves every table of the group, and the log names
// none of them as dropped. Once the reader is done, the next drop removes
// and logs them all.
TEST(SetUpSQLite, FailedCommitLogsNoTableAsDropped) {
    TempDir dir;
    const std::string file = dir / "locked.db";
    auto reader = openDatabase("sqlite3", file);
    ASSERT_TRUE(reader.ok()) << reader.error().Message();
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(reader.value()->Exec(std::string("CREATE TABLE ") + t + " (id INT)").ok());
    // A short wait for the lock: the reader keeps it until its transaction ends.
    auto dropper = openDatabase("sqlite3", file + "?_busy_timeout=50");
    ASSERT_TRUE(dropper.ok()) << dropper.error().Message();

    auto readTx = reader.value()->Begin();
    ASSERT_TRUE(readTx.ok());
    {
        auto q = readTx.value()->Query("SELECT COUNT(*) FROM a");
        ASSERT_TRUE(q.ok()) << q.error().Message();
        platform::sql::Rows rows = std::move(q).value();
        ASSERT_TRUE(rows.Next());
    }
    LogCapture log;
    auto failed = dropUnselectedTables(*dropper.value(), {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "drop table a: database is locked");
    EXPECT_EQ(log.Matching("Dropping table"), std::vector<std::string>{});
    EXPECT_FALSE(readTx.value()->Commit());
    auto left = reader.value()->Tables();
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.value().size(), 3u);

    auto dropped = dropUnselectedTables(*dropper.value(), {});
    ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
    EXPECT_EQ(dropped.value(), 3);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Dropping table a because it is not selected for this download",
                                                     "Dropping table b because it is not selected for this download",
                                                     "Dropping table c because it is not selected for this download"}));
    EXPECT_FALSE(dropper.value()->Close());
    EXPECT_FALSE(reader.value()->Close());
}

TEST(SetUpSQLite, FailedListingIsReturnedByEveryPrepare) {
    TempDir dir;
    auto db = openSQLite(dir);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Close());  // every statement now fails
    auto plan = newDatabaseSetupPlan(db, {});
    twc::Resource a{"1", "a", {}, {{"id", "integer"}}, {}};
    twc::Resource b{"1", "b", {}, {{"id", "integer"}}, {}};
    auto ra = plan->prepare(a);
    auto rb = plan->prepare(b);
    ASSERT_FALSE(ra.ok());
    ASSERT_FALSE(rb.ok());
    EXPECT_EQ(ra.error(), rb.error());
    EXPECT_EQ(ra.error(), platform::sql::ErrDBClosed);
}

TEST(SetUpMariaDB, InspectErrorIsWrapped) {
    // A table listed and gone before its columns are read.
    auto db = openMariaDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE foo (id INT)").ok());
    ResourceConfigs configs;
    configs["foo"].KeepExistingRecords = true;
    auto plan = newDatabaseSetupPlan(db, configs);
    plan->loadExistingTables();
    ASSERT_TRUE(db->Exec("DROP TABLE foo").ok());
    auto a = plan->prepare(twc::Resource{"1", "foo", {}, {{"id", "integer"}}, {"id"}});
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(platform::HasPrefix(a.error().Message(), "inspect table foo: Error 1146 (42S02): "))
        << a.error().Message();
    EXPECT_FALSE(a.error().Unwrap().empty());
}

// The views of the database, sorted.
std::vector<std::string> viewNames(Database& db) {
    std::vector<std::string> names;
    auto tx = db.Begin();
    EXPECT_TRUE(tx.ok()) << tx.error().Message();
    if (!tx.ok()) return names;
    auto q = tx.value()->Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'VIEW' "
        "ORDER BY TABLE_NAME");
    EXPECT_TRUE(q.ok()) << q.error().Message();
    if (q.ok()) {
        platform::sql::Rows rows = std::move(q).value();
        while (rows.Next()) {
            std::string name;
            EXPECT_FALSE(rows.Scan(&name));
            names.push_back(name);
        }
        EXPECT_FALSE(rows.Err());
        EXPECT_FALSE(rows.Close());
    }
    EXPECT_FALSE(tx.value()->Commit());
    return names;
}

// Views are no tables of a run: neither dropped nor a cause of failure,
// also when the table under one is dropped before it.
TEST(SetUpMariaDB, ViewsAreLeftAlone) {
    auto db = openMariaDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE a (id INT)").ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE z (id INT)").ok());
    ASSERT_TRUE(db->Exec("CREATE VIEW m AS SELECT id FROM a").ok());
    ASSERT_TRUE(db->Exec("CREATE VIEW kept AS SELECT id FROM z").ok());
    twc::Resource z{"1", "z", {}, {{"id", "integer"}}, {}};
    auto n = dropUnselectedTables(*db, {z});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(n.value(), 1);
    EXPECT_EQ(sortedTables(*db), (std::vector<std::string>{"z"}));
    EXPECT_EQ(viewNames(*db), (std::vector<std::string>{"kept", "m"}));
    // A second drop meets the view over the dropped table and passes it.
    n = dropUnselectedTables(*db, {z});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(n.value(), 0);
}

}  // namespace
}  // namespace kestrum::db
