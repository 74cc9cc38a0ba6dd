// The built-in drivers of the access layer, looked up by name.
#pragma once

#include <memory>
#include <string_view>

#include "platform/sql/sql.h"

namespace platform::sql {

// The connector of the named driver for a connection string; "sql: unknown
// driver %q" for a name no driver has.
Result<std::unique_ptr<driver::Connector>> openConnector(std::string_view driverName, std::string_view dsn);

Result<std::unique_ptr<driver::Connector>> openSQLite3(std::string_view dsn);
Result<std::unique_ptr<driver::Connector>> openMySQL(std::string_view dsn);
Result<std::unique_ptr<driver::Connector>> openODBC(std::string_view dsn);

// The text an instant is stored as in SQLite:
// "2006-01-02 15:04:05.999999999-07:00" in the instant's own zone.
std::string SQLiteTimeText(const Time& t);

}  // namespace platform::sql
