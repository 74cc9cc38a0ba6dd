// Owners of MariaDB Connector/C handles (see platform/c_handle.h). Header
// only: a library that includes it links the connector itself.
#pragma once

#include <mysql.h>

#include "platform/c_handle.h"

namespace platform::sql {

using MySQLConnection = CHandle<MYSQL, mysql_close>;
using MySQLStatement = CHandle<MYSQL_STMT, mysql_stmt_close>;
using MySQLResult = CHandle<MYSQL_RES, mysql_free_result>;

}  // namespace platform::sql
