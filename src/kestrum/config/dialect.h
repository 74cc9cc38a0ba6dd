// The database dialects by name: the one list of the values that [database]
// type accepts, each with the driver of the SQL access layer that reaches
// it and the connection string it builds. Validation picks the connection
// string from it and openDatabase (db/db.h) the driver and the dialect.
#pragma once

#include <string_view>

#include "kestrum/config/dsn.h"

namespace kestrum {

// Which dialect a Database is.
enum class DialectKind { MSSQL, MySQL, SQLite3 };

struct dialectName {
    DialectKind kind;
    std::string_view name;    // as [database] type names it: "mssql"
    std::string_view driver;  // the access layer's driver: "odbc"
    std::string (*buildDSN)(const DatabaseConfig& c, const std::optional<platform::Zone>& zone);
};

inline constexpr dialectName dialectNames[] = {
    {DialectKind::MSSQL, "mssql", "odbc", mssqlBuildDSN},
    {DialectKind::MySQL, "mysql", "mysql", mysqlBuildDSN},
    {DialectKind::SQLite3, "sqlite3", "sqlite3", sqlite3BuildDSN},
};

// The dialect of a name, compared exactly; null for any other name.
constexpr const dialectName* findDialect(std::string_view name) {
    for (const dialectName& d : dialectNames) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

}  // namespace kestrum
