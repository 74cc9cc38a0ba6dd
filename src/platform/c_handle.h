// Owners for handles of C libraries.
//
// A handle that a C library hands out is held by a std::unique_ptr whose
// deleter calls the library's own free function, so that it is let go on
// every way out of a scope (an early return, an exception) and never freed
// by hand in each branch. The per-library headers name the owners:
// platform/openssl_handles.h, platform/http/curl_handles.h,
// platform/sql/sqlite3_handles.h, platform/sql/mariadb_handles.h and
// platform/sql/odbc_handles.h.
//
// Where a caller needs what the free function reports (a close that can
// fail), it hands the handle over with release() at that one place.
#pragma once

#include <memory>

namespace platform {

// Deleter that calls Free on a handle; unique_ptr calls it only for a
// handle that is not null. What Free returns is of no use at that point.
template <auto Free>
struct FreedBy {
    template <class T>
    void operator()(T* handle) const noexcept {
        static_cast<void>(Free(handle));
    }
};

// A handle of type T* owned, released with Free.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreedBy<Free>>;

}  // namespace platform
