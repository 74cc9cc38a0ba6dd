// A private unixODBC set-up for tests: an odbcinst.ini in a temporary folder
// that registers the SQLite ODBC driver and the FreeTDS driver, and an
// odbc.ini beside it for data sources; ODBCSYSINI and ODBCINI point the
// driver manager there, so that no system or user ODBC file takes part.
//
// Call UsePrivateODBC() before the first ODBC call of the process.
#pragma once

#include <string>

#include "platform/errors.h"

namespace kestrum::testing {

// The driver section names in the private odbcinst.ini.
inline constexpr const char* kSQLiteODBCDriver = "KestrumSQLite3";
inline constexpr const char* kFreeTDSDriver = "KestrumFreeTDS";

// The SQLite ODBC driver library and the FreeTDS ODBC driver library.
inline constexpr const char* kSQLiteODBCLibrary = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
inline constexpr const char* kFreeTDSLibrary = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// Writes the private files once per process and sets the environment;
// returns the folder that holds them.
platform::Result<std::string> UsePrivateODBC();

// Adds a data source of the SQLite ODBC driver for a database file to the
// private odbc.ini.
platform::Error AddSQLiteDataSource(const std::string& name, const std::string& databasePath);

// "DRIVER=KestrumSQLite3;Database=<path>"
std::string SQLiteODBCConnectionString(const std::string& databasePath);

}  // namespace kestrum::testing
