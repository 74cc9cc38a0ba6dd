// SQL Server through ODBC.
#include "kestrum/db/dialects.h"
#include "platform/text.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;
using platform::Value;
namespace sql = platform::sql;

// The LEFT JOIN keeps columns outside the primary key, and COALESCE gives them 0, while key
// columns get their position in the key. Only the caller's default schema is searched, the table
// name is the one parameter, and the rows come in column order. The test pins this text's length
// and line count.
const char* const mssqlTableSchemaQuery =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.DATETIME_PRECISION,\n"
    "COALESCE(k.ORDINAL_POSITION, 0)\n"
    "FROM INFORMATION_SCHEMA.COLUMNS c\n"
    "LEFT JOIN (\n"
    "  SELECT ku.TABLE_CATALOG, ku.TABLE_SCHEMA, ku.TABLE_NAME, ku.COLUMN_NAME, ku.ORDINAL_POSITION\n"
    "  FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc\n"
    "  JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku\n"
    "    ON tc.CONSTRAINT_CATALOG = ku.CONSTRAINT_CATALOG\n"
    "   AND tc.CONSTRAINT_SCHEMA = ku.CONSTRAINT_SCHEMA\n"
    "   AND tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME\n"
    "  WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
    ") k ON c.TABLE_CATALOG = k.TABLE_CATALOG\n"
    "   AND c.TABLE_SCHEMA = k.TABLE_SCHEMA\n"
    "   AND c.TABLE_NAME = k.TABLE_NAME\n"
    "   AND c.COLUMN_NAME = k.COLUMN_NAME\n"
    "WHERE c.TABLE_NAME = ? AND c.TABLE_SCHEMA = SCHEMA_NAME()\n"
    "ORDER BY c.ORDINAL_POSITION";

std::string mssql::BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) const {
    return mssqlBuildDSN(c, zone);
}

// Only "]" is doubled, so "a]b[c" becomes "[a]]b[c]".
std::string mssql::EscapeName(std::string_view name) const {
    std::string out = "[";
    for (char c : name) {
        if (c == ']') out += "]]";
        else out += c;
    }
    return out + "]";
}

// Copies the string, replacing each value whose key matches "pwd=" in any case. The key is always
// written as "pwd=***". A braced value ends only at a single "}", so ";" and "}}" inside it are
// skipped. For "PWD={se;c}}ret};Encrypt=yes" the scan skips past "}}" and stops after the last
// "}", giving "pwd=***;Encrypt=yes".
std::string mssql::SanitizeDSN(std::string_view dsn) const {
    std::string out;
    size_t i = 0;
    while (i < dsn.size()) {
        // The size check keeps substr from reading past the end near the end of the string.
        if (i + 4 <= dsn.size() && platform::ToLower(dsn.substr(i, 4)) == "pwd=") {
            out += "pwd=***";
            size_t j = i + 4;
            if (j < dsn.size() && dsn[j] == '{') {
                // A braced value may hold ";"; "}}" stands for one "}".
                for (++j; j < dsn.size(); ++j) {
                    if (dsn[j] == '}') {
                        if (j + 1 < dsn.size() && dsn[j + 1] == '}') {
                            ++j;
                            continue;
                        }
                        ++j;
                        break;
                    }
                }
            }
            // Setting i to the ";" rather than past it lets the next loop copy the separator. With
            // no ";" left, the rest of the string is dropped.
            size_t semi = dsn.find(';', j);
            i = semi == std::string_view::npos ? dsn.size() : semi;
            continue;
        }
        out += dsn[i++];
    }
    return out;
}

// The SQL Server type text of one catalogue row.
std::string mssqlColumnType(const std::string& dataType, const std::optional<int64_t>& charMax,
                            const std::optional<int64_t>& numPrecision, const std::optional<int64_t>& dtPrecision) {
    std::string t = platform::ToUpper(dataType);
    // Only FLOAT takes its precision, so "real" with precision 24 stays REAL. Numeric types such
    // as DECIMAL and TINYINT are written bare.
    if (t == "FLOAT" && numPrecision) {
        t += "(" + std::to_string(*numPrecision) + ")";
    } else if ((t == "VARCHAR" || t == "NVARCHAR") && charMax) {
        // SQL Server reports -1 as the length of a MAX column, e.g. NVARCHAR(MAX).
        t += *charMax == -1 ? std::string("(MAX)") : "(" + std::to_string(*charMax) + ")";
    } else if (t == "DATETIME2" && dtPrecision) {
        t += "(" + std::to_string(*dtPrecision) + ")";
    }
    // Normalising last makes this text compare equal to the normalised text of TypeFor results.
    return normalizeSQLType(DialectKind::MSSQL, t);
}

// Passes the table's raw text as the one bound parameter. Nullable catalogue columns scan into
// optionals. A table that matches no rows yields an empty schema, not an error.
Result<kestrum::db::TableSchema> mssql::TableSchema(const platform::OutsideText& table) {
    Value arg(table.Raw());
    auto q = query(mssqlTableSchemaQuery, {&arg, 1});
    if (!q.ok()) return q.error();
    sql::Rows rows = std::move(q).value();
    kestrum::db::TableSchema schema;
    while (rows.Next()) {
        std::string name, dataType;
        std::optional<int64_t> charMax, numPrecision, dtPrecision;
        int64_t keyPos = 0;
        if (Error err = rows.Scan(&name, &dataType, &charMax, &numPrecision, &dtPrecision, &keyPos)) return err;
        schema.Columns.push_back({name, mssqlColumnType(dataType, charMax, numPrecision, dtPrecision), int(keyPos)});
    }
    // Checks the error that ended Next, so a read that breaks off midway is not returned as a
    // short schema.
    if (Error err = rows.Err()) return err;
    return schema;
}

// Lists only base tables, not views, from the caller's default schema.
Result<std::vector<platform::OutsideText>> mssql::Tables() {
    return queryNames(
        "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='BASE TABLE' AND "
        "TABLE_SCHEMA=SCHEMA_NAME()");
}

// Types are matched exactly and case-sensitively. FLOAT(53) is SQL Server's double precision,
// DATETIME2(3) keeps milliseconds, and anything else becomes VARCHAR(255).
std::string mssql::TypeFor(const twc::Field& field) const {
    const std::string& t = field.Type.Raw();
    if (t == "boolean") return "TINYINT";
    if (t == "integer") return "INT";
    if (t == "long") return "BIGINT";
    if (t == "double") return "FLOAT(53)";
    if (t == "text") return "NVARCHAR(MAX)";
    if (t == "string") return "VARCHAR(255)";
    if (t == "date") return "DATE";
    if (t == "time") return "TIME";
    if (t == "datetime") return "DATETIME2(3)";
    return "VARCHAR(255)";
}

// A count mismatch returns before any value is changed. For each "time" field holding a Time, the
// value becomes the same hour, minute and second on 2000-01-01 in UTC, without its fraction. Null
// and non-Time values are left as they are.
std::vector<Error> mssql::Validate(const twc::Resource& resource, twc::Object& record) const {
    std::vector<Error> errs;
    if (!fieldCountMatches(resource, record, errs)) return errs;
    for (size_t i = 0; i < resource.Fields.size(); ++i) {
        if (resource.Fields[i].Type.Raw() != "time") continue;
        if (auto* t = std::get_if<platform::Time>(&record.Values[i])) {
            platform::Civil c = t->Fields();
            record.Values[i] = platform::Time::FromCivil(2000, 1, 1, c.hour, c.minute, c.second, 0, platform::Zone::UTC());
        }
    }
    return errs;
}

}  // namespace kestrum::db
