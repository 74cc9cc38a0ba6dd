// The three dialects of Database. Each is a small value over one shared
// pool: copies share it. A value made without a pool serves only BuildDSN,
// SanitizeDSN, EscapeName, TypeFor and Validate (start-up builds the run's
// connection string this way); its other operations fail with
// "sql: database is closed".
#pragma once

#include <memory>

#include "kestrum/db/db.h"

namespace kestrum::db {

// Shared by the three dialects: the pool operations.
class pooledDatabase : public Database {
public:
    pooledDatabase() = default;
    explicit pooledDatabase(std::shared_ptr<platform::sql::DB> pool) : pool_(std::move(pool)) {}

    platform::Result<std::unique_ptr<platform::sql::Tx>> Begin() override;
    platform::Error Close() override;
    platform::Result<platform::sql::ExecResult> Exec(std::string_view query, platform::sql::Args args = {}) override;
    void GiveWayToOtherConnections() override;

protected:
    // A catalogue query on the pool.
    platform::Result<platform::sql::Rows> query(std::string_view q, platform::sql::Args args = {});
    // The first column of every row of a catalogue query, as text, in the
    // order the database delivers them; the rows are closed on every way out
    // and a failed close goes to closeFailed when one is given.
    platform::Result<std::vector<platform::OutsideText>> queryNames(
        std::string_view q, void (*closeFailed)(const platform::Error&) = nullptr);
    std::shared_ptr<platform::sql::DB> pool_;
};

class mssql : public pooledDatabase {
public:
    using pooledDatabase::pooledDatabase;
    std::string BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const override;
    std::string EscapeName(std::string_view name) const override;
    std::string SanitizeDSN(std::string_view dsn) const override;
    platform::Result<kestrum::db::TableSchema> TableSchema(const platform::OutsideText& table) override;
    platform::Result<std::vector<platform::OutsideText>> Tables() override;
    std::string TypeFor(const twc::Field& field) const override;
    std::vector<platform::Error> Validate(const twc::Resource& resource, twc::Object& record) const override;
    DialectKind Kind() const override { return DialectKind::MSSQL; }
    // The database's collation decides there; Kestrum takes names without
    // regard to case, which is what the usual collations do.
    platform::Result<NameRule> TableNameRule() override { return NameRule::CaseFold; }
    NameRule ColumnNameRule() const override { return NameRule::CaseFold; }
};

class mysql : public pooledDatabase {
public:
    using pooledDatabase::pooledDatabase;
    std::string BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const override;
    std::string EscapeName(std::string_view name) const override;
    std::string SanitizeDSN(std::string_view dsn) const override;
    platform::Result<kestrum::db::TableSchema> TableSchema(const platform::OutsideText& table) override;
    platform::Result<std::vector<platform::OutsideText>> Tables() override;
    std::string TypeFor(const twc::Field& field) const override;
    std::vector<platform::Error> Validate(const twc::Resource& resource, twc::Object& record) const override;
    DialectKind Kind() const override { return DialectKind::MySQL; }
    // Its lower_case_table_names: 0 (the default on Linux) keeps table
    // names apart by case, 1 and 2 do not.
    platform::Result<NameRule> TableNameRule() override;
    NameRule ColumnNameRule() const override { return NameRule::LowerCase; }
};

class sqlite3 : public pooledDatabase {
public:
    using pooledDatabase::pooledDatabase;
    std::string BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const override;
    std::string EscapeName(std::string_view name) const override;
    std::string SanitizeDSN(std::string_view dsn) const override;
    platform::Result<kestrum::db::TableSchema> TableSchema(const platform::OutsideText& table) override;
    platform::Result<std::vector<platform::OutsideText>> Tables() override;
    std::string TypeFor(const twc::Field& field) const override;
    std::vector<platform::Error> Validate(const twc::Resource& resource, twc::Object& record) const override;
    DialectKind Kind() const override { return DialectKind::SQLite3; }
    platform::Result<NameRule> TableNameRule() override { return NameRule::ASCIICase; }
    NameRule ColumnNameRule() const override { return NameRule::ASCIICase; }
};

// The SQL Server type text of one INFORMATION_SCHEMA.COLUMNS row: the upper-case
// DATA_TYPE with the precision or length that FLOAT, VARCHAR, NVARCHAR and
// DATETIME2 carry, normalised.
std::string mssqlColumnType(const std::string& dataType, const std::optional<int64_t>& charMax,
                            const std::optional<int64_t>& numPrecision, const std::optional<int64_t>& dtPrecision);

// The SQL Server catalogue query of TableSchema (seventeen lines).
extern const char* const mssqlTableSchemaQuery;

// The "validation error for %s object: expected %d fields, but was %d"
// check shared by the dialects; true when the counts match.
bool fieldCountMatches(const twc::Resource& resource, const twc::Object& record,
                       std::vector<platform::Error>& errs);

}  // namespace kestrum::db
