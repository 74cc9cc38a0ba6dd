// Owners of ODBC handles (see platform/c_handle.h). Header only: a library
// that includes it links the ODBC driver manager itself.
#pragma once

#include <sql.h>

#include <memory>

namespace platform::sql {

// Frees a handle of one ODBC handle type; a connection is disconnected
// first, as the driver manager frees no connection that is still open.
template <SQLSMALLINT Type>
struct FreeODBCHandle {
    using pointer = SQLHANDLE;
    void operator()(SQLHANDLE handle) const noexcept {
        if constexpr (Type == SQL_HANDLE_DBC) SQLDisconnect(handle);
        SQLFreeHandle(Type, handle);
    }
};

using ODBCConnection = std::unique_ptr<void, FreeODBCHandle<SQL_HANDLE_DBC>>;
using ODBCStatement = std::unique_ptr<void, FreeODBCHandle<SQL_HANDLE_STMT>>;

}  // namespace platform::sql
