// SQLite.
#include "kestrum/db/dialects.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;
namespace sql = platform::sql;

std::string backquoteName(std::string_view name);
std::vector<Error> validateTimeAsText(const twc::Resource& resource, twc::Object& record);

std::string sqlite3::BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const {
    return sqlite3BuildDSN(c, zone);
}

std::string sqlite3::EscapeName(std::string_view name) const { return backquoteName(name); }

// The DSN is returned unchanged, so nothing in it is masked before it is logged.
std::string sqlite3::SanitizeDSN(std::string_view dsn) const { return std::string(dsn); }

Result<kestrum::db::TableSchema> sqlite3::TableSchema(const platform::OutsideText& table) {
    auto q = query("PRAGMA table_info(" + EscapeName(table.Raw()) + ")");
    if (!q.ok()) return q.error();
    sql::Rows rows = std::move(q).value();
    kestrum::db::TableSchema schema;
    while (rows.Next()) {
        int64_t cid = 0, notnull = 0, pk = 0;
        std::string name, type;
        // The column default may be NULL, so it is scanned into an optional.
        std::optional<std::string> def;
        if (Error err = rows.Scan(&cid, &name, &type, &notnull, &def, &pk)) return err;
        // Only the name, the normalized type and pk are kept; pk is 0 for a column outside the
        // primary key and its 1-based position within the key otherwise.
        schema.Columns.push_back({name, normalizeSQLType(DialectKind::SQLite3, type), int(pk)});
    }
    // Next returning false does not tell the end of the rows from a failure; Err does.
    if (Error err = rows.Err()) return err;
    return schema;
}

Result<std::vector<platform::OutsideText>> sqlite3::Tables() {
    // The GLOB leaves out SQLite's internal tables, whose names start with sqlite_; the callback
    // only logs a failed statement close.
    return queryNames("SELECT name FROM sqlite_master WHERE type='table' AND name NOT GLOB 'sqlite_*';",
                      [](const Error& err) { platform::log::Printf("Can't close statement: %s", err); });
}

// Maps a field's type name to a column type, for example "long" to BIGINT; any other name falls
// back to varchar(255).
std::string sqlite3::TypeFor(const twc::Field& field) const {
    const std::string& t = field.Type.Raw();
    if (t == "boolean") return "BOOL";
    if (t == "integer") return "INT";
    if (t == "long") return "BIGINT";
    if (t == "double") return "FLOAT";
    if (t == "text") return "TEXT";
    if (t == "string") return "VARCHAR(255)";
    if (t == "date") return "date";
    if (t == "time") return "TIME";
    if (t == "datetime") return "DATETIME";
    return "varchar(255)";
}

// Delegates to validateTimeAsText; this dialect adds no checks of its own.
std::vector<Error> sqlite3::Validate(const twc::Resource& resource, twc::Object& record) const {
    return validateTimeAsText(resource, record);
}

}  // namespace kestrum::db
