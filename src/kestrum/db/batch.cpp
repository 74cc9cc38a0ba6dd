/*
 * Turns the queued rows of one resource into dialect-specific insert or upsert statements and runs
 * them inside the caller's transaction. sqlBatchWriter::Add queues rows until `limit`, taken from
 * maxInsertBatchRows, is reached, and then calls Flush. Flush hands the rows to the builder chosen
 * by newSQLBatchBuilder: parameterBatchBuilder binds each value as a parameter of an N-row INSERT,
 * while mssqlJSONBatchBuilder packs the whole batch into one JSON text that OPENJSON reads. When a
 * batch fails, execRows writes the rows one by one with the single-row statement, unless the
 * transaction is no longer active. After every flush the rows go to spareRows, and takeSpareRow
 * hands them back so their storage can be reused.
 */
#include "kestrum/db/batch.h"

#include <charconv>
#include <cmath>

#include "platform/text.h"
#include "platform/time_text.h"
#include "platform/utf8.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;
using platform::Value;
using Clock = std::chrono::steady_clock;

// ---- rows per statement ----

int64_t maxInsertBatchRows(const Database& db, int64_t configuredRows, const twc::Resource& resource) {
    int64_t fields = int64_t(resource.Fields.size());
    // A resource without fields gets batches of one row. Returning here also keeps the divisions
    // below from dividing by zero.
    if (fields == 0) return 1;
    int64_t n = configuredRows;
    switch (db.Kind()) {
        // Example: with 10 fields, SQLite caps a configured 1024 at 999/10 = 99 rows, and a
        // configured 50 stays 50. With 1000 fields the quotient is 0, which is raised to 1 below.
        case DialectKind::SQLite3: n = std::min(configuredRows, 999 / fields); break;
        // With 100 fields, MySQL gets 60000/100 = 600 rows, whatever larger count is configured.
        case DialectKind::MySQL: n = std::min(configuredRows, 60000 / fields); break;
        // SQL Server sends one JSON parameter per batch, so the field count does not limit the
        // rows and the configured count is used as it is.
        case DialectKind::MSSQL: n = configuredRows; break;
    }
    // A configured count of 0 or less, or a quotient of 0, still yields batches of one row.
    return n < 1 ? 1 : n;
}

// ---- statement texts ----

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The column order matches placeholders(), withItems() and the value order of a Row. Positions
// alone link values to columns.
std::string columnList(const Database& db, const twc::Resource& r) {
    std::vector<std::string> c;
    for (const auto& f : r.Fields) c.push_back(db.EscapeName(f.Name.Raw()));
    return join(c, ", ");
}

std::string placeholders(const twc::Resource& r) {
    std::string out;
    // One marker per field, so three fields give "?, ?, ?".
    for (size_t i = 0; i < r.Fields.size(); ++i) out += i ? ", ?" : "?";
    return out;
}

std::vector<std::string> keyNames(const Database& db, const twc::Resource& r) {
    std::vector<std::string> k;
    // Keys come in KeyFields order, which may differ from field order. Keys {b, a} put b first in
    // ON and ON CONFLICT clauses.
    for (const auto& name : r.KeyFields) k.push_back(db.EscapeName(name.Raw()));
    return k;
}

std::vector<std::string> nonKeyNames(const Database& db, const twc::Resource& r) {
    std::vector<std::string> n;
    for (const auto& f : r.Fields) {
        // These are the columns an upsert overwrites when a row matches.
        if (!r.IsKeyField(f.Name.Raw())) n.push_back(db.EscapeName(f.Name.Raw()));
    }
    return n;
}

// The ON, WHEN MATCHED and WHEN NOT MATCHED parts of the SQL Server MERGE.
std::string mergeTail(const Database& db, const twc::Resource& r) {
    std::vector<std::string> on;
    for (const auto& k : keyNames(db, r)) on.push_back("target." + k + "=source." + k);
    std::string out = " ON " + join(on, " AND ");
    auto n = nonKeyNames(db, r);
    // When every column is a key there is nothing to update, so the WHEN MATCHED branch is left
    // out and a matching row stays as it is.
    if (!n.empty()) {
        std::vector<std::string> set;
        for (const auto& c : n) set.push_back("target." + c + "=source." + c);
        out += " WHEN MATCHED THEN UPDATE SET " + join(set, ", ");
    }
    std::vector<std::string> src;
    for (const auto& f : r.Fields) src.push_back("source." + db.EscapeName(f.Name.Raw()));
    out += " WHEN NOT MATCHED THEN INSERT (" + columnList(db, r) + ") VALUES (" + join(src, ", ") + ");";
    return out;
}

std::string withItems(const Database& db, const twc::Resource& r) {
    std::vector<std::string> w;
    // Field i is read from element $[i] of each row array, for example [id] INT '$[0]'. The
    // payload must therefore write its values in field order.
    for (size_t i = 0; i < r.Fields.size(); ++i) {
        w.push_back(
            platform::Sprintf("%s %s '$[%d]'", db.EscapeName(r.Fields[i].Name.Raw()), db.TypeFor(r.Fields[i]), i));
    }
    return join(w, ", ");
}

}  // namespace

std::string upsertClause(const Database& db, const twc::Resource& r) {
    // A resource without keys has no conflict target and gets a plain insert. SQL Server expresses
    // upserts as whole MERGE statements, so it gets no clause either. Both cases return an empty
    // string.
    if (r.KeyFields.empty() || db.Kind() == DialectKind::MSSQL) return "";
    auto k = keyNames(db, r);
    auto n = nonKeyNames(db, r);
    if (db.Kind() == DialectKind::SQLite3) {
        // When all columns are keys there is nothing to set, so conflicting rows are skipped.
        if (n.empty()) return " ON CONFLICT (" + join(k, ",") + ") DO NOTHING";
        std::vector<std::string> set;
        // excluded.c is the value proposed for insertion, for example `amount`=excluded.`amount`.
        for (const auto& c : n) set.push_back(c + "=excluded." + c);
        return " ON CONFLICT (" + join(k, ",") + ") DO UPDATE SET " + join(set, ", ");
    }
    std::vector<std::string> set;
    for (const auto& c : n) set.push_back(c + "=VALUES(" + c + ")");
    // ON DUPLICATE KEY UPDATE needs at least one assignment. Assigning the first key its incoming
    // value changes nothing when every column is a key, because the duplicate already holds that
    // value.
    if (set.empty()) set.push_back(k[0] + "=VALUES(" + k[0] + ")");
    return " ON DUPLICATE KEY UPDATE " + join(set, ", ");
}

std::string upsertMSSQLRowSQL(const Database& db, const twc::Resource& r) {
    // This MERGE has a one-row VALUES source. It serves single-row upserts, including the
    // row-by-row retry on SQL Server.
    return "MERGE INTO " + db.EscapeName(r.Table.Raw()) + " AS target USING (VALUES (" + placeholders(r) +
           ")) AS source (" + columnList(db, r) + ")" + mergeTail(db, r);
}

std::string insertSQL(const Database& db, bool upsert, const twc::Resource& r) {
    // A SQL Server upsert cannot append a clause to an INSERT, so it takes the MERGE form instead.
    if (db.Kind() == DialectKind::MSSQL && upsert) return upsertMSSQLRowSQL(db, r);
    std::string out = "INSERT INTO " + db.EscapeName(r.Table.Raw()) + "(" + columnList(db, r) + ") VALUES (" +
                      placeholders(r) + ")";
    if (upsert) out += upsertClause(db, r);
    return out;
}

std::string insertBatchSQL(const Database& db, int64_t rowCount, bool upsert, const twc::Resource& r) {
    // A count of 0 or 1 falls back to the single-row text, so insertBatchSQL(db, 0, ...) equals
    // insertSQL.
    if (rowCount < 2) return insertSQL(db, upsert, r);
    std::string group = "(" + placeholders(r) + ")";
    std::string out = "INSERT INTO " + db.EscapeName(r.Table.Raw()) + "(" + columnList(db, r) + ") VALUES ";
    // Reserves space for rowCount groups, their ", " separators and 256 bytes of slack, so the
    // loop below rarely regrows the string.
    out.reserve(out.size() + size_t(rowCount) * (group.size() + 2) + 256);
    for (int64_t i = 0; i < rowCount; ++i) {
        if (i) out += ", ";
        out += group;
    }
    if (upsert) out += upsertClause(db, r);
    return out;
}

std::string upsertMSSQLJSONBatchSQL(const Database& db, const std::string& columns, const std::string& with,
                                    const twc::Resource& r) {
    // The single ? is the whole JSON payload. OPENJSON splits it into one source row per array
    // element, typed by the WITH items.
    return "MERGE INTO " + db.EscapeName(r.Table.Raw()) + " AS target USING (SELECT " + columns +
           " FROM OPENJSON(CAST(? AS NVARCHAR(MAX))) WITH (" + with + ") ) AS source" + mergeTail(db, r);
}

std::string insertMSSQLJSONBatchSQL(const Database& db, bool upsert, const twc::Resource& r) {
    std::string c = columnList(db, r);
    std::string w = withItems(db, r);
    if (upsert) return upsertMSSQLJSONBatchSQL(db, c, w, r);
    // The same column list appears twice: once as the insert target and once as the projection of
    // the OPENJSON rows.
    return "INSERT INTO " + db.EscapeName(r.Table.Raw()) + "(" + c + ") SELECT " + c +
           " FROM OPENJSON(CAST(? AS NVARCHAR(MAX))) WITH (" + w + ")";
}

// ---- SQL Server JSON payload ----

Value mssqlJSONValue(const std::string&, const std::string& fieldType, const Value& value) {
    // Booleans become the integers 1 and 0.
    if (auto* b = std::get_if<bool>(&value)) return Value(int64_t(*b ? 1 : 0));
    if (auto* t = std::get_if<platform::Time>(&value)) {
        namespace timetext = platform::timetext;
        platform::Civil c = t->Fields();
        char buf[timetext::kMaxStamp];
        char* p = buf;
        // The field type is compared case-sensitively: "Date" falls through to the date-and-time
        // branch.
        if (fieldType == "date") {
            p = timetext::Date(p, c);
        } else if (fieldType == "time") {
            p = timetext::Clock(p, c);
        } else {
            // Milliseconds, further digits cut off.
            p = timetext::Date(p, c);
            *p++ = 'T';
            p = timetext::Clock(p, c);
            // Example: 987654321 ns gives 987 ms, written as the digits 9, 8, 7. 5 ms gives "005"
            // because each digit is taken separately.
            int ms = c.nanosecond / 1000000;
            *p++ = '.';
            *p++ = static_cast<char>('0' + ms / 100);
            *p++ = static_cast<char>('0' + ms / 10 % 10);
            *p++ = static_cast<char>('0' + ms % 10);
        }
        return Value(std::string(buf, p));
    }
    // Every other kind passes through unchanged for the payload switch to write.
    return value;
}

namespace {

// Writes s as a quoted JSON string. ASCII is handled byte by byte. Other bytes are decoded as
// UTF-8, so valid sequences are copied unchanged.
void appendJSONString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += char(c);
                    }
            }
            s.remove_prefix(1);
            continue;
        }
        auto [r, n] = platform::DecodeRune(s);
        if (r == platform::kRuneError && n == 1) {
            out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.data(), n);
        }
        // Advancing at least one byte guarantees the loop ends even if the decoder reports length
        // 0.
        s.remove_prefix(n ? n : 1);
    }
    out += '"';
}

Error appendJSONDouble(std::string& out, double d) {
    // NaN and the infinities have no JSON form, so they fail the whole payload.
    if (std::isnan(d) || std::isinf(d)) {
        return platform::Errorf("json: unsupported value: %s", platform::FormatFloat(d));
    }
    char buf[64];
    double a = std::fabs(d);
    // Numbers below 1e-6 or from 1e21 up use scientific notation; zero and everything else use
    // fixed notation. to_chars without a precision gives the shortest text that reads back to the
    // same double. So 1e-7 gives 1e-07, 1e21 gives 1e+21, and 123456.5 stays 123456.5.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (sci) {
        // e-07 becomes e-7, as the standard writer has it.
        size_t n = s.size();
        // Only a two-digit negative exponent that starts with 0 loses that zero. An exponent like
        // e-308 is left alone.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out += s;
    return Error();
}

}  // namespace

Result<std::string> mssqlJSONBatchPayload(const std::vector<Row>& rows, const twc::Resource& resource) {
    // Every row is checked before anything is written, so a single short row fails the whole
    // payload. The message then reads, for example, "row has 1 values, expected 3 for client".
    for (const auto& row : rows) {
        if (row.size() != resource.Fields.size()) {
            return platform::Errorf("mssql JSON batch row has %d values, expected %d for %s", row.size(),
                                    resource.Fields.size(), resource.Table);
        }
    }
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (size_t j = 0; j < rows[i].size(); ++j) {
            if (j) out += ',';
            const twc::Field& f = resource.Fields[j];
            // Converting first (bools to integers, times to text) means the switch below sees the
            // converted kinds.
            Value v = mssqlJSONValue(f.Name.Raw(), f.Type.Raw(), rows[i][j]);
            switch (platform::KindOf(v)) {
                // An empty value becomes JSON null.
                case platform::ValueKind::Empty: out += "null"; break;
                case platform::ValueKind::Bool: out += std::get<bool>(v) ? "true" : "false"; break;
                case platform::ValueKind::Double:
                    if (Error err = appendJSONDouble(out, std::get<double>(v))) return err;
                    break;
                case platform::ValueKind::Int32: out += std::to_string(std::get<int32_t>(v)); break;
                case platform::ValueKind::Int64: out += std::to_string(std::get<int64_t>(v)); break;
                case platform::ValueKind::Text: appendJSONString(out, std::get<std::string>(v)); break;
                // Any other kind is written as a JSON string of its formatted text.
                default: appendJSONString(out, platform::FormatValue(v)); break;
            }
        }
        out += ']';
    }
    out += ']';
    // Example: two client rows give [[1,2.5,1],[2,0.75,0]].
    return out;
}

// ---- builders ----

Error parameterBatchBuilder::SQL(const Database& db, const twc::Resource& resource, std::vector<Row>& rows,
                                 Statement& st) const {
    st.args.clear();
    size_t total = 0;
    for (const auto& row : rows) total += row.size();
    st.args.reserve(total);
    for (auto& row : rows) {
        // Values are moved out in row-major order, not copied. giveBack walks the same order to
        // return them, so the rows must not change between SQL and giveBack.
        for (auto& v : row) st.args.push_back(std::move(v));
    }
    // The text is rebuilt only when the row count changes. Repeated full batches of 4 reuse it, a
    // final batch of 2 rebuilds it, and the next full batch rebuilds it again.
    if (st.textRows != int64_t(rows.size())) {
        st.text = insertBatchSQL(db, int64_t(rows.size()), upsert, resource);
        st.textRows = int64_t(rows.size());
    }
    return Error();
}

void parameterBatchBuilder::giveBack(std::vector<Row>& rows, Statement& st) const {
    size_t k = 0;
    for (auto& row : rows) {
        // k walks st.args in the order SQL filled them, putting each value back into its slot.
        for (auto& v : row) v = std::move(st.args[k++]);
    }
    // clear() keeps the vector's capacity, so the next batch fills args without allocating.
    st.args.clear();
}

Error mssqlJSONBatchBuilder::SQL(const Database& db, const twc::Resource& resource, std::vector<Row>& rows,
                                 Statement& st) const {
    auto payload = mssqlJSONBatchPayload(rows, resource);
    // The payload is built first, so a short row returns before the text or args change.
    if (!payload.ok()) return payload.error();
    // -1 is the initial textRows. 0 marks the text as built, because the JSON statement does not
    // depend on the row count.
    if (st.textRows < 0) {
        // One text whatever the row count.
        st.text = insertMSSQLJSONBatchSQL(db, upsert, resource);
        st.textRows = 0;
    }
    st.args.clear();
    // The whole batch travels as this one text argument.
    st.args.push_back(Value(std::move(payload).value()));
    return Error();
}

std::unique_ptr<sqlBatchBuilder> newSQLBatchBuilder(const Database& db, bool upsert) {
    if (db.Kind() == DialectKind::MSSQL) return std::make_unique<mssqlJSONBatchBuilder>(upsert);
    return std::make_unique<parameterBatchBuilder>(upsert);
}

// ---- row errors ----

std::string rowInsertError::Message() const {
    // Names the table, the first field and the row's first value, for example "insert error for
    // client object (id 7): ...". Without fields, the field name is replaced by
    // platform::OutsideText(). An empty row drops the parenthesized part.
    if (!row.empty()) {
        // The first value is the server's and of any size: one line, cut.
        return platform::Sprintf("insert error for %s object (%s %s): %s", resource.Table,
                                 resource.Fields.empty() ? platform::OutsideText() : resource.Fields[0].Name,
                                 platform::ShowOutside(platform::FormatValue(row[0])), err.Message());
    }
    return platform::Sprintf("insert error for %s object: %s", resource.Table, err.Message());
}

// ---- the writer ----

sqlBatchWriter::sqlBatchWriter(Database& db, platform::sql::Tx& tx, int64_t limit, bool upsert,
                               twc::Resource resource)
    : db(&db), tx(&tx), resource(std::move(resource)), limit(limit), upsert(upsert) {
    // The queue never reallocates before it flushes. This capacity also bounds how many rows
    // spareRows keeps.
    rows.reserve(size_t(limit));
    batch = newSQLBatchBuilder(db, upsert);
}

std::unique_ptr<sqlBatchWriter> newSQLBatchWriter(Database& db, platform::sql::Tx& tx, int64_t configuredRows,
                                                  bool upsert, const twc::Resource& resource) {
    // The limit is fixed for the writer's lifetime. execBatch compares each batch's size with it
    // to decide whether to use the prepared statement.
    int64_t limit = maxInsertBatchRows(db, configuredRows, resource);
    return std::make_unique<sqlBatchWriter>(db, tx, limit, upsert, resource);
}

Row sqlBatchWriter::takeSpareRow() {
    // Returns a new empty Row when no flushed row is left; otherwise it returns the last one with
    // its values still inside.
    if (spareRows.empty()) return Row();
    Row row = std::move(spareRows.back());
    spareRows.pop_back();
    return row;
}

BatchResult sqlBatchWriter::Add(Row row) {
    rows.push_back(std::move(row));
    // The returned result is empty unless this row filled the queue.
    if (int64_t(rows.size()) >= limit) return Flush();
    return {};
}

BatchResult sqlBatchWriter::Flush() {
    // An empty queue runs no statement and counts nothing, so a second Flush in a row costs
    // nothing.
    if (rows.empty()) return {};
    std::vector<Row> taken;
    // The queued rows move to taken, and rows stays empty while the statement runs.
    taken.swap(rows);
    struct restore {
        std::vector<Row>& taken;
        std::vector<Row>& rows;
        std::vector<Row>& spare;
        ~restore() {
            // The rows go back to the parser with their values: it writes
            // the next records over them in place, so a text's buffer serves
            // again instead of being freed here, on the database's thread,
            // and allocated anew on the parser's.
            for (Row& row : taken) {
                // At most taken.capacity() rows are kept as spares. Any others are destroyed when
                // taken is cleared.
                if (spare.size() < taken.capacity()) spare.push_back(std::move(row));
            }
            taken.clear();
            // The emptied taken, which still has its capacity, becomes the queue again. The guard
            // does this on every return path of Flush.
            rows.swap(taken);
        }
    } guard{taken, rows, spareRows};

    countResult r = execBatch(taken);
    if (r.err) {
        // Rows one by one only make sense inside the transaction: when the
        // database has rolled it back (a deadlock victim, say), what this
        // transaction wrote is gone and the error is the transaction's.
        if (!tx->Active()) {
            BatchResult failed;
            failed.err = r.err;
            return failed;
        }
        // Any other failed batch, whether from a constraint violation or a short row, is retried
        // row by row. The result then counts only the rows that went in.
        return execRows(taken);
    }
    BatchResult out;
    // For upserts the number of rows given is reported, because an upsert's affected count can
    // exceed it. Plain inserts report the driver's count.
    out.rows = upsert ? int64_t(taken.size()) : r.rows;
    return out;
}

sqlBatchWriter::countResult sqlBatchWriter::execBatch(std::vector<Row>& batchRows) {
    // A builder error, such as a short row in the JSON payload, fails the batch before any
    // statement runs, so it is not counted in statements.
    if (Error err = batch->SQL(*db, resource, batchRows, built)) return {0, err};
    auto start = Clock::now();
    Result<platform::sql::ExecResult> res = platform::Error();
    // Only full batches use the cached prepared statement: every full batch has the same text, so
    // one prepare serves all of them. A smaller final batch runs directly through tx->Exec.
    if (int64_t(batchRows.size()) == limit) {
        Error prepErr;
        if (!stmt) {
            // A failed prepare leaves stmt empty, so the next full batch tries again. The attempt
            // still counts as one statement below.
            auto p = tx->Prepare(built.text);
            if (p.ok()) stmt = std::move(p).value();
            else prepErr = p.error();
        }
        if (prepErr) res = prepErr;
        else res = stmt->Exec(built.args);
    } else {
        res = tx->Exec(built.text, built.args);
    }
    // The timing includes the prepare when one happens.
    sqlDuration += Clock::now() - start;
    ++statements;
    if (!res.ok()) {
        // The rows are written again one by one.
        batch->giveBack(batchRows, built);
        return {0, res.error()};
    }
    batch->giveBack(batchRows, built);
    auto affected = res.value().RowsAffected();
    // When the driver cannot report affected rows, the batch size is used instead.
    return {affected.ok() ? affected.value() : int64_t(batchRows.size()), Error()};
}

BatchResult sqlBatchWriter::execRows(const std::vector<Row>& batchRows) {
    BatchResult out;
    // The single-row statement is prepared once per fallback. If that fails, err makes the flush
    // fatal and no rows are counted.
    auto p = tx->Prepare(insertSQL(*db, upsert, resource));
    if (!p.ok()) {
        out.err = p.error();
        return out;
    }
    platform::sql::Stmt single = std::move(p).value();
    for (const auto& row : batchRows) {
        auto start = Clock::now();
        auto r = single.Exec(row);
        sqlDuration += Clock::now() - start;
        ++statements;
        if (!r.ok()) {
            if (!tx->Active()) {
                // The statement is given up with the transaction; r's error is
                // the answer.
                IgnoreError(single.Close());
                // Rows counted earlier in this call are reset and their errors dropped, because
                // the rollback undid them.
                out.rows = 0;
                out.rowErrors.clear();
                out.err = r.error();
                return out;
            }
            // The error keeps a copy of the row's values and the driver's error, and the loop
            // moves on to the next row.
            out.rowErrors.push_back(platform::MakeError<rowInsertError>(resource, row, r.error()));
        } else {
            ++out.rows;
        }
    }
    // Closing a statement only frees it; the rows stand or fall with the commit.
    IgnoreError(single.Close());
    return out;
}

}  // namespace kestrum::db
