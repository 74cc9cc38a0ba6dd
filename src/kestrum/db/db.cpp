/*
 * Opens a database's connection pool and wraps it in the matching dialect object, and holds
 * helpers the dialects share: name keys, SQL type normalization, a field-count check, and
 * pooledDatabase, whose operations forward to the pool. openDatabase pings before it looks at the
 * dialect kind, so a driver that opens but has no dialect is still pinged, then closed and
 * rejected. Every pooledDatabase operation first checks pool_ and, when it is absent, fails with
 * sql::ErrDBClosed, except Close, which succeeds, and GiveWayToOtherConnections, which does
 * nothing.
 */
#include "kestrum/db/db.h"

#include "kestrum/db/dialects.h"
#include "platform/casefold.h"
#include "platform/text.h"

namespace kestrum::db {

using platform::Error;
using platform::Result;
namespace sql = platform::sql;

const Error errDatabaseDriverNotSupported = platform::New("database driver not supported");

Result<std::shared_ptr<Database>> openDatabase(std::string_view dialect, std::string_view dsn) {
    // A name that is no dialect is tried as a driver of the access layer.
    const dialectName* known = findDialect(dialect);
    auto pool = sql::DB::Open(std::string(known ? known->driver : dialect), dsn);
    if (!pool.ok()) return pool.error();
    std::shared_ptr<sql::DB> db = pool.value();
    if (Error err = db->Ping()) {
        // The failed ping is the answer; the pool holds no connection to close.
        IgnoreError(db->Close());
        return err;
    }
    if (known) {
        switch (known->kind) {
            case DialectKind::MSSQL: return std::shared_ptr<Database>(std::make_shared<mssql>(db));
            case DialectKind::MySQL: return std::shared_ptr<Database>(std::make_shared<mysql>(db));
            case DialectKind::SQLite3:
                // The cap comes after the ping and before wrapping, so every statement of the run
                // shares one connection; hasOneConnection infers this from Kind alone.
                db->SetMaxOpenConns(1);
                return std::shared_ptr<Database>(std::make_shared<sqlite3>(db));
        }
    }
    IgnoreError(db->Close());  // unused pool; the unsupported dialect is the answer
    // Reached when an unknown name still opened as a driver and answered the ping.
    return errDatabaseDriverNotSupported;
}

std::string nameKey(NameRule rule, std::string_view name) {
    switch (rule) {
        case NameRule::Exact: return std::string(name);
        case NameRule::ASCIICase: return platform::ToLower(name);
        case NameRule::LowerCase: return platform::LowerCase(name);
        case NameRule::CaseFold: return platform::FoldCase(name);
    }
    // A rule value outside the enumerators is treated as Exact.
    return std::string(name);
}

bool hasOneConnection(const Database& db) { return db.Kind() == DialectKind::SQLite3; }

std::string sqliteTypeAffinity(std::string_view t) {
    // The tests run in order, so "INT" wins over later matches: "FLOATINT" gives INTEGER,
    // "VARCHAR(10)" gives TEXT, an empty type gives BLOB, and "DECIMAL(10,2)" falls through to
    // NUMERIC.
    auto has = [&](std::string_view s) { return t.find(s) != std::string_view::npos; };
    if (has("INT")) return "INTEGER";
    if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
    if (t.empty() || has("BLOB")) return "BLOB";
    if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
    return "NUMERIC";
}

std::string normalizeSQLType(DialectKind dialect, std::string_view type) {
    std::string t;
    // Only plain spaces are removed, so "double precision" becomes "DOUBLEPRECISION" and
    // "character varying(255)" matches the cases below.
    for (char c : platform::TrimSpace(type)) {
        if (c != ' ') t += c;
    }
    t = platform::ToUpper(t);
    if (dialect == DialectKind::SQLite3) return sqliteTypeAffinity(t);
    if (dialect == DialectKind::MySQL) {
        size_t open = t.find('(');
        // Drops MySQL's display width from integer types: "INT(11)" becomes "INT", while
        // "TINYINT(1)" is kept so that it maps to BOOL.
        if (open != std::string::npos && open != 0 && !t.empty() && t.back() == ')') {
            std::string base = t.substr(0, open);
            bool integer = base == "INT" || base == "BIGINT" || base == "INTEGER" || base == "SMALLINT" ||
                           base == "MEDIUMINT" || base == "TINYINT";
            if (integer && t != "TINYINT(1)") t = base;
        }
    }
    // Each result maps to itself on a second pass, which keeps the function idempotent.
    if (t == "BOOL" || t == "BOOLEAN" || t == "TINYINT(1)") return "BOOL";
    if (t == "DOUBLEPRECISION") return "FLOAT";
    if (t == "CHARACTERVARYING(255)") return "VARCHAR(255)";
    return t;
}

// ---- pool operations shared by the dialects ----

Result<std::unique_ptr<sql::Tx>> pooledDatabase::Begin() {
    if (!pool_) return sql::ErrDBClosed;
    return pool_->Begin();
}

Error pooledDatabase::Close() {
    if (!pool_) return Error();
    return pool_->Close();
}

Result<sql::ExecResult> pooledDatabase::Exec(std::string_view query, sql::Args args) {
    if (!pool_) return sql::ErrDBClosed;
    return pool_->Exec(query, args);
}

void pooledDatabase::GiveWayToOtherConnections() {
    if (pool_) pool_->SetGivesWay(true);
}

Result<sql::Rows> pooledDatabase::query(std::string_view q, sql::Args args) {
    if (!pool_) return sql::ErrDBClosed;
    return pool_->Query(q, args);
}

Result<std::vector<platform::OutsideText>> pooledDatabase::queryNames(std::string_view q,
                                                                      void (*closeFailed)(const platform::Error&)) {
    auto opened = query(q);
    if (!opened.ok()) return opened.error();
    sql::Rows rows = std::move(opened).value();
    std::vector<platform::OutsideText> names;
    Error err;
    while (rows.Next()) {
        std::string name;
        // The first Scan error ends the loop; rows.Err is consulted only when scanning succeeded,
        // so a Scan error is the one reported.
        if ((err = rows.Scan(&name))) break;
        names.push_back(std::move(name));
    }
    if (!err) err = rows.Err();
    // A close failure goes only to the callback, if one is given, and never replaces the names or
    // the earlier error.
    if (Error cerr = rows.Close(); cerr && closeFailed) closeFailed(cerr);
    if (err) return err;
    return names;
}

bool fieldCountMatches(const twc::Resource& resource, const twc::Object& record, std::vector<Error>& errs) {
    // On a mismatch it appends one error and returns false: 5 fields against 4 values reads
    // "expected 5 fields, but was 4".
    if (record.Values.size() == resource.Fields.size()) return true;
    errs.push_back(platform::Errorf("validation error for %s object: expected %d fields, but was %d", resource.Table,
                                    resource.Fields.size(), record.Values.size()));
    return false;
}

}  // namespace kestrum::db
