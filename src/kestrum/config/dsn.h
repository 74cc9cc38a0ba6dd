// The [database] settings and the connection string each dialect builds from
// them. These work without any connection: start-up builds the run's
// connection string before a database is opened.
#pragma once

#include <optional>
#include <string>

#include "platform/time.h"

namespace kestrum {

// The text settings of the [database] section, each empty when unset. The
// initialisers let a designated initialiser name only the settings it sets
// without g++ taking the others for forgotten.
struct DatabaseConfig {
    std::string Username{};
    std::string Password{};
    std::string Database{};
    std::string Hostname{};
    std::string Port{};
    std::string Options{};
    std::string ODBC{};
};

// "dsn=…;uid=…;pwd=…;database=…;server=…;port=…" with empty parts left out,
// then the options; the zone is not used. A value that holds ";", "{" or
// "}", or starts or ends with a blank, is written in braces with "}"
// doubled.
std::string mssqlBuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone);
// "user:password@tcp(host:port)/database?loc=Zone%2FName&options", every
// "/" of the options written "%2F" as well, and "%", "/", "?" and "@" of the
// database name written "%25", "%2F", "%3F" and "%40".
std::string mysqlBuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone);
// "database.db?cache=shared" or "database.db?options[&cache=shared]".
std::string sqlite3BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone);

}  // namespace kestrum
