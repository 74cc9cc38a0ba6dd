// MySQL (and MariaDB).
#include <string_view>

#include "kestrum/db/dialects.h"
#include "platform/text.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;
namespace sql = platform::sql;

std::string mysql::BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const {
    return mysqlBuildDSN(c, zone);
}

std::string backquoteName(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += "``";
        else out += c;
    }
    return out + "`";
}

std::string mysql::EscapeName(std::string_view name) const { return backquoteName(name); }

std::string mysql::SanitizeDSN(std::string_view dsn) const {
    size_t colon = dsn.find(':');
    if (colon == std::string_view::npos) return std::string(dsn);
    size_t at = dsn.rfind('@');
    if (at == std::string_view::npos || at < colon) return std::string(dsn);
    return std::string(dsn.substr(0, colon)) + ":***@" + std::string(dsn.substr(at + 1));
}

Result<kestrum::db::TableSchema> mysql::TableSchema(const platform::OutsideText& table) {
    auto q = query("SHOW COLUMNS FROM " + EscapeName(table.Raw()));
    if (!q.ok()) return q.error();
    sql::Rows rows = std::move(q).value();
    kestrum::db::TableSchema schema;
    int keyPos = 0;
    while (rows.Next()) {
        std::string field, type, null, key, extra;
        std::optional<std::string> def;
        if (Error err = rows.Scan(&field, &type, &null, &key, &def, &extra)) return err;
        int pos = platform::ToUpper(key) == "PRI" ? ++keyPos : 0;
        schema.Columns.push_back({field, normalizeSQLType(DialectKind::MySQL, type), pos});
    }
    if (Error err = rows.Err()) return err;
    return schema;
}

// The base tables of the connection's database (MariaDB calls one with
// system versioning so), not its views or sequences: DROP TABLE refuses a
// view, and a view is no table that a run sets up or drops. The schema is
// compared byte for byte, as the database names are under
// lower_case_table_names 0.
Result<std::vector<platform::OutsideText>> mysql::Tables() {
    return queryNames(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = BINARY DATABASE() AND "
        "TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')");
}

Result<NameRule> mysql::TableNameRule() {
    auto q = query("SELECT @@lower_case_table_names");
    if (!q.ok()) return q.error();
    sql::Rows rows = std::move(q).value();
    int64_t lowerCaseTableNames = 0;
    if (rows.Next()) {
        if (Error err = rows.Scan(&lowerCaseTableNames)) return err;
    }
    if (Error err = rows.Err()) return err;
    return lowerCaseTableNames == 0 ? NameRule::Exact : NameRule::LowerCase;
}

std::string mysql::TypeFor(const twc::Field& field) const {
    const std::string& t = field.Type.Raw();
    if (t == "boolean") return "BOOL";
    if (t == "integer") return "INT";
    if (t == "long") return "BIGINT";
    // DOUBLE, not FLOAT: MySQL's FLOAT holds single precision and would
    // silently round every value to about seven digits.
    if (t == "double") return "DOUBLE";
    if (t == "text") return "MEDIUMTEXT";
    if (t == "string") return "VARCHAR(255)";
    if (t == "date") return "DATE";
    if (t == "time") return "TIME";
    if (t == "datetime") return "DATETIME";
    return "varchar(255)";
}

// The text of a "time" value for MySQL and SQLite: hh:mm:ss in its own zone.
std::vector<Error> validateTimeAsText(const twc::Resource& resource, twc::Object& record) {
    std::vector<Error> errs;
    if (!fieldCountMatches(resource, record, errs)) return errs;
    for (size_t i = 0; i < resource.Fields.size(); ++i) {
        // As a view: a string's compare with a C string costs a call per field.
        if (std::string_view(resource.Fields[i].Type.Raw()) != "time") continue;
        if (auto* t = std::get_if<platform::Time>(&record.Values[i])) {
            record.Values[i] = t->FormatClock();
        }
    }
    return errs;
}

std::vector<Error> mysql::Validate(const twc::Resource& resource, twc::Object& record) const {
    return validateTimeAsText(resource, record);
}

}  // namespace kestrum::db
