// Shared pieces of the database layer's tests: temporary folders, captured
// log lines, databases opened on SQLite files and on the test binary's
// MariaDB server, and what a test reads back from them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrum/db/db.h"
#include "kestrum/db/dialects.h"
#include "platform/io.h"
#include "platform/log.h"
#include "testing/mariadb_server.h"
#include "testing/log_capture.h"
#include "testing/files.h"
#include "testing/test_ca.h"

namespace kestrum::db::testdb {

using testsupport::LogCapture;
using testsupport::TempDir;

// One private MariaDB server for the whole test binary, whichever test files
// it holds. GoogleTest takes a raw new: it owns the environment and deletes it.
[[maybe_unused]] inline auto* mariadbEnv =
    ::testing::AddGlobalTestEnvironment(new kestrum::testing::MariaDBEnvironment);

// Dialect values without a pool, for statement texts and type mappings.
inline const mssql kMSSQL;
inline const mysql kMySQL;
inline const sqlite3 kSQLite;

namespace fs = std::filesystem;

inline std::shared_ptr<Database> openSQLite(const TempDir& dir, const std::string& name = "kestrum") {
    auto db = openDatabase("sqlite3", dir / (name + ".db?cache=shared"));
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? db.value() : nullptr;
}

// A fresh MariaDB database named after the running test.
inline std::shared_ptr<Database> openMariaDB(const std::string& options = "") {
    auto s = kestrum::testing::SharedMariaDB();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return nullptr;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    name = name.substr(0, 60);
    if (platform::Error err = s.value()->CreateDatabase(name)) {
        ADD_FAILURE() << err.Message();
        return nullptr;
    }
    auto db = openDatabase("mysql", s.value()->DSN(name, options));
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? db.value() : nullptr;
}

// The database's tables in name order: each backend lists them in an order
// of its own.
inline std::vector<std::string> sortedTables(Database& db) {
    auto tables = db.Tables();
    EXPECT_TRUE(tables.ok()) << tables.error().Message();
    if (!tables.ok()) return {};
    std::vector<std::string> names;
    for (const platform::OutsideText& t : tables.value()) names.push_back(t.Raw());
    std::sort(names.begin(), names.end());
    return names;
}

// The number of rows in a table, or -1 where it cannot be read. Counted
// through a transaction, the one query road the interface offers; the
// transaction ends before the count returns, so it holds no lock after.
inline int64_t rowCount(Database& db, const std::string& table) {
    auto tx = db.Begin();
    EXPECT_TRUE(tx.ok()) << tx.error().Message();
    if (!tx.ok()) return -1;
    int64_t n = -1;
    auto q = tx.value()->Query("SELECT COUNT(*) FROM " + db.EscapeName(table));
    EXPECT_TRUE(q.ok()) << q.error().Message();
    if (q.ok()) {
        platform::sql::Rows rows = std::move(q).value();
        const bool row = rows.Next();
        EXPECT_TRUE(row) << rows.Err().Message();
        if (row) {
            EXPECT_FALSE(rows.Scan(&n));
        }
        EXPECT_FALSE(rows.Close());
    }
    EXPECT_FALSE(tx.value()->Commit());
    return n;
}

// The backend a parameterised test runs on.
enum class Backend { SQLite, MariaDB };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::SQLite ? "SQLite" : "MariaDB";
}

}  // namespace kestrum::db::testdb
