// Owners of SQLite handles (see platform/c_handle.h). Header only: a
// library that includes it links SQLite itself.
#pragma once

#include <sqlite3.h>

#include "platform/c_handle.h"

namespace platform::sql {

// A connection; sqlite3_close_v2 leaves it to its last statement to free
// it when statements are still open.
using SQLiteConnection = CHandle<sqlite3, sqlite3_close_v2>;
using SQLiteStatement = CHandle<sqlite3_stmt, sqlite3_finalize>;
// Memory that SQLite allocated for the caller, such as an error message.
using SQLiteMemory = CHandle<char, sqlite3_free>;

}  // namespace platform::sql
