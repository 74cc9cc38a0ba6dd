// The local database behind one interface: SQL Server (through ODBC), MySQL
// and SQLite. A dialect builds and masks its connection string, quotes
// identifiers, reads the table and column catalogue, maps field types to
// column types and adapts record values before they are written.
//
// Thread-safety: one Database serves every database worker of a run at once;
// its operations keep no state beyond the pool, whose locking they rely on.
// The sqlite3 pool has exactly one connection, so while a transaction is
// open, every other statement, catalogue read and Begin waits for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/config/dialect.h"
#include "kestrum/config/dsn.h"
#include "platform/errors.h"
#include "platform/outside_text.h"
#include "platform/sql/sql.h"
#include "platform/time.h"
#include "twc/types.h"

namespace kestrum::db {

// One column of a table.
struct TableColumn {
    // As the catalogue reports it or as the resource's field spells it:
    // outside text either way.
    platform::OutsideText Name;
    // The SQL type after normalizeSQLType for the dialect.
    std::string Type;
    // 1-based place in the primary key; 0 outside it.
    int PrimaryKeyPosition = 0;

    friend bool operator==(const TableColumn&, const TableColumn&) = default;
};

// How a database tells two names of one kind apart: to it, names with the
// same nameKey are one name.
enum class NameRule {
    // Byte for byte (MySQL's table names under lower_case_table_names 0).
    Exact,
    // The ASCII letters without regard to case, every other byte as it is
    // (SQLite, for table and column names alike).
    ASCIICase,
    // Unicode's simple lower-case mapping (MySQL's column names, and its
    // table names under lower_case_table_names 1 and 2).
    LowerCase,
    // Unicode simple case folding (SQL Server).
    CaseFold,
};

// The key of a name under a rule: two names are one to the database exactly
// when their keys are equal.
std::string nameKey(NameRule rule, std::string_view name);

// The columns of a table in column order.
struct TableSchema {
    std::vector<TableColumn> Columns;
};

// "database driver not supported"
extern const platform::Error errDatabaseDriverNotSupported;

class Database {
public:
    virtual ~Database() = default;

    // A transaction with the database's default isolation level.
    virtual platform::Result<std::unique_ptr<platform::sql::Tx>> Begin() = 0;
    // The connection string of the dialect; needs no pool. The zone may be
    // absent.
    virtual std::string BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const = 0;
    virtual platform::Error Close() = 0;
    // The identifier quoted for the dialect.
    virtual std::string EscapeName(std::string_view name) const = 0;
    // One statement on a free connection, outside any transaction.
    virtual platform::Result<platform::sql::ExecResult> Exec(std::string_view query,
                                                             platform::sql::Args args = {}) = 0;
    // The connection string with its password masked.
    virtual std::string SanitizeDSN(std::string_view dsn) const = 0;
    // The columns of one existing table (named as Tables listed it) in
    // catalogue order.
    virtual platform::Result<kestrum::db::TableSchema> TableSchema(const platform::OutsideText& table) = 0;
    // The table names in the order the database lists them. They came from
    // a server, or from whoever else made tables in the database: outside
    // text, shown only in its harmless form.
    virtual platform::Result<std::vector<platform::OutsideText>> Tables() = 0;
    // The SQL column type of a field.
    virtual std::string TypeFor(const twc::Field& field) const = 0;
    // Checks a record against the resource and adapts its "time" values in
    // place; an empty list when it passes.
    virtual std::vector<platform::Error> Validate(const twc::Resource& resource, twc::Object& record) const = 0;

    virtual DialectKind Kind() const = 0;
    // How the database tells table names apart. MySQL asks its server on
    // every call (its lower_case_table_names): call it once per run and
    // keep the answer. Errors of the access layer come back unchanged.
    virtual platform::Result<NameRule> TableNameRule() = 0;
    // How the database tells the column names of one table apart.
    virtual NameRule ColumnNameRule() const = 0;
    // Makes this database's connections give way to the other connections
    // of this process to the same SQLite file (sql::DB::SetGivesWay): the
    // background drop's, so that the run's own statements go first. The
    // servers of the other dialects arbitrate their locks themselves.
    virtual void GiveWayToOtherConnections() = 0;
};

// Opens the dialect's pool ("mssql" through the "odbc" driver, "mysql",
// "sqlite3" limited to one open connection) and pings it once. Errors of
// the access layer and of the ping come back unchanged; a dialect name
// without a driver fails when the pool opens, and a driver without a
// dialect gives errDatabaseDriverNotSupported.
platform::Result<std::shared_ptr<Database>> openDatabase(std::string_view dialect, std::string_view dsn);

// Brings a column type as the catalogue reports it and one that TypeFor
// gives to one canonical form; idempotent.
std::string normalizeSQLType(DialectKind dialect, std::string_view type);

// The dialect's pool holds a single connection (SQLite): transactions of
// different threads can only take turns.
bool hasOneConnection(const Database& db);

// SQLite's column affinity of an upper-case type text: "INTEGER", "TEXT",
// "BLOB", "REAL" or "NUMERIC".
std::string sqliteTypeAffinity(std::string_view upperType);

}  // namespace kestrum::db
