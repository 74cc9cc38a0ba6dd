// The "sqlite3" driver on the SQLite C API.
//
// Connection string: a file name, optionally followed by "?" and options
// joined by "&". The file is opened for reading and writing and created when
// it does not exist. A name that begins with "file:" is handed whole,
// parameters included, to SQLite as a URI. For a plain file name the options
// are the driver's own:
//   cache=shared|private   accepted; each connection keeps a private cache
//   mode=ro|rw|rwc         read-only, read-write, or read-write and created
//                          when missing (the default)
//   _busy_timeout=<ms>     how long a statement waits for a file that
//                          another process has locked (default 5000); also
//                          _timeout. Connections of this process to one
//                          file take turns at its lock (sqlite3_turns.h).
//   _journal_mode=<mode>   DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF;
//                          also _journal
//   _synchronous=<level>   OFF, NORMAL, FULL or EXTRA; also _sync
//   _foreign_keys=<bool>   enforce foreign keys; also _fk
//   _cache_size=<n>        the page cache size (pages, or -KiB)
//   _txlock=<kind>         how transactions begin: deferred (the default),
//                          immediate or exclusive
// Any other option is an error when the pool opens.
//
// Values: the empty value binds NULL, booleans 1 or 0, integers and doubles
// as such, texts as text, and instants as the text
// "2006-01-02 15:04:05.999999999-07:00" read in the instant's own zone
// (fraction without trailing zeros, no "." for a whole second).
#include <sqlite3.h>

#include <cstring>
#include <vector>

#include "platform/io.h"
#include "platform/sql/driver_errors.h"
#include "platform/sql/drivers.h"
#include "platform/sql/sqlite3_handles.h"
#include "platform/sql/sqlite3_turns.h"
#include "platform/text.h"
#include "platform/time_text.h"
#include "platform/url.h"

namespace platform::sql {

namespace {

// The stored text of an instant, written into buf (timetext::kMaxStamp
// bytes); returns its length. Every bound instant passes here, so the text
// is built in place rather than formatted.
size_t sqliteTimeText(char* buf, const Time& t) {
    Civil c = t.Fields();
    char* p = timetext::Date(buf, c);
    *p++ = ' ';
    p = timetext::Clock(p, c);
    p = timetext::Fraction(p, c.nanosecond);
    p = timetext::Offset(p, c.offset, true);
    return static_cast<size_t>(p - buf);
}

Error sqliteError(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db && sqlite3_errcode(db) != rc) msg = sqlite3_errstr(rc);
    return MakeError<SQLiteError>(rc, msg ? msg : "sqlite3 error");
}

struct Options {
    std::string path;
    bool uri = false;
    int busyTimeoutMs = 5000;
    int openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    std::string begin = "BEGIN";
    std::vector<std::string> pragmas;
};

Result<Options> parseDSN(std::string_view dsn) {
    Options o;
    if (HasPrefix(dsn, "file:")) {
        o.path = std::string(dsn);
        o.uri = true;
        return o;
    }
    size_t q = dsn.find('?');
    o.path = std::string(dsn.substr(0, q));
    if (q == std::string_view::npos) return o;
    // Keys and values are taken as written: no escape is decoded.
    for (const QueryPair& option : SplitQuery(dsn.substr(q + 1))) {
        std::string key(option.Key);
        std::string val(option.Value);
        auto oneOf = [&](std::initializer_list<const char*> allowed) -> Result<std::string> {
            std::string up = ToUpper(val);
            for (const char* a : allowed) {
                if (up == a) return up;
            }
            return Errorf("sqlite3: invalid value %q for option %s", val, key);
        };
        if (key == "_timeout") key = "_busy_timeout";
        if (key == "_journal") key = "_journal_mode";
        if (key == "_sync") key = "_synchronous";
        if (key == "_fk") key = "_foreign_keys";
        if (key == "cache") {
            if (val != "shared" && val != "private") return Errorf("sqlite3: invalid value %q for option cache", val);
        } else if (key == "mode") {
            if (val == "ro") o.openFlags = SQLITE_OPEN_READONLY;
            else if (val == "rw") o.openFlags = SQLITE_OPEN_READWRITE;
            else if (val == "rwc") o.openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            else return Errorf("sqlite3: invalid value %q for option mode", val);
        } else if (key == "_txlock") {
            auto v = oneOf({"DEFERRED", "IMMEDIATE", "EXCLUSIVE"});
            if (!v.ok()) return v.error();
            o.begin = "BEGIN " + v.value();
        } else if (key == "_busy_timeout") {
            auto n = ParseInt(val, 32);
            if (!n.ok() || n.value() < 0) return Errorf("sqlite3: invalid value %q for option _busy_timeout", val);
            o.busyTimeoutMs = int(n.value());
        } else if (key == "_journal_mode") {
            auto v = oneOf({"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
            if (!v.ok()) return v.error();
            o.pragmas.push_back("PRAGMA journal_mode=" + v.value());
        } else if (key == "_synchronous") {
            auto v = oneOf({"OFF", "NORMAL", "FULL", "EXTRA"});
            if (!v.ok()) return v.error();
            o.pragmas.push_back("PRAGMA synchronous=" + v.value());
        } else if (key == "_foreign_keys") {
            auto b = ParseBool(val);
            if (!b.ok()) return Errorf("sqlite3: invalid value %q for option _foreign_keys", val);
            o.pragmas.push_back(std::string("PRAGMA foreign_keys=") + (b.value() ? "ON" : "OFF"));
        } else if (key == "_cache_size") {
            auto n = ParseInt(val, 64);
            if (!n.ok()) return Errorf("sqlite3: invalid value %q for option _cache_size", val);
            o.pragmas.push_back("PRAGMA cache_size=" + std::to_string(n.value()));
        } else {
            return Errorf(
                "sqlite3: unknown option %q in connection string (supported: cache, mode, _busy_timeout, "
                "_cache_size, _foreign_keys, _journal_mode, _synchronous, _txlock)",
                key);
        }
    }
    return o;
}

// Binds every argument. Instants are bound as their text: written into
// timeTexts when given (one slot per parameter, kept by the caller until the
// statement has run), so that SQLite need not copy each one; else into a
// stack buffer that SQLite copies.
Error bindArgs(sqlite3* db, sqlite3_stmt* st, Args args, std::vector<char>* timeTexts = nullptr) {
    int want = sqlite3_bind_parameter_count(st);
    if (size_t(want) != args.size()) return ArgCountError(size_t(want), args.size());
    for (int i = 0; i < want; ++i) {
        const Value& v = args[i];
        int rc = SQLITE_OK;
        switch (KindOf(v)) {
            case ValueKind::Empty: rc = sqlite3_bind_null(st, i + 1); break;
            case ValueKind::Bool: rc = sqlite3_bind_int(st, i + 1, std::get<bool>(v) ? 1 : 0); break;
            case ValueKind::Time: {
                if (timeTexts) {
                    // Sized once for all parameters: a reallocation would
                    // move texts already bound.
                    if (timeTexts->size() < args.size() * timetext::kMaxStamp) {
                        timeTexts->resize(args.size() * timetext::kMaxStamp);
                    }
                    char* text = timeTexts->data() + size_t(i) * timetext::kMaxStamp;
                    size_t n = sqliteTimeText(text, std::get<Time>(v));
                    rc = sqlite3_bind_text(st, i + 1, text, int(n), SQLITE_STATIC);
                    break;
                }
                char text[timetext::kMaxStamp];
                size_t n = sqliteTimeText(text, std::get<Time>(v));
                rc = sqlite3_bind_text(st, i + 1, text, int(n), SQLITE_TRANSIENT);
                break;
            }
            case ValueKind::Double: rc = sqlite3_bind_double(st, i + 1, std::get<double>(v)); break;
            case ValueKind::Int32: rc = sqlite3_bind_int(st, i + 1, std::get<int32_t>(v)); break;
            case ValueKind::Int64: rc = sqlite3_bind_int64(st, i + 1, std::get<int64_t>(v)); break;
            case ValueKind::Text: {
                const std::string& s = std::get<std::string>(v);
                rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
        }
        if (rc != SQLITE_OK) return sqliteError(db, rc);
    }
    return Error();
}

// Whether the connection has a read or write transaction open on its files,
// and so holds a lock on them.
bool holdsLock(sqlite3* db) { return sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE; }

// One step of a statement, in turn with the process's other connections to
// the file.
int step(sqlite3* db, sqlite3_stmt* st, sqliteTurn& turn) {
    turn.BeforeStep(holdsLock(db));
    int rc = sqlite3_step(st);
    turn.AfterStep(holdsLock(db));
    return rc;
}

// Ends a statement's run with end(): a reset, or a finalize when the
// statement is no longer needed. Either lets go of a read lock that the
// statement held. A statement finalized after its connection closed may
// free the handle with it, which is then asked nothing more.
template <class End>
int endStatement(sqlite3* db, sqliteTurn& turn, End end) {
    const bool open = turn.ConnectionOpen();
    int rc = end();
    if (open) turn.AfterStep(holdsLock(db));
    return rc;
}

int resetStatement(sqlite3* db, sqlite3_stmt* st, sqliteTurn& turn) {
    return endStatement(db, turn, [st] { return sqlite3_reset(st); });
}

// Finalizes here rather than in the owner's deleter, as the turns must
// hear of it and the caller may want the result.
int finalizeStatement(sqlite3* db, SQLiteStatement st, sqliteTurn& turn) {
    return endStatement(db, turn, [&st] { return sqlite3_finalize(st.release()); });
}

class sqliteRows : public driver::Rows {
public:
    // Rows of a prepared statement that stays: reset on close.
    sqliteRows(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<sqliteTurn> turn)
        : db_(db), st_(st), turn_(std::move(turn)) {}
    // Rows of a statement of their own: finalized on close.
    sqliteRows(sqlite3* db, SQLiteStatement st, std::shared_ptr<sqliteTurn> turn)
        : db_(db), owned_(std::move(st)), st_(owned_.get()), turn_(std::move(turn)) {}
    ~sqliteRows() override { IgnoreError(Close()); }  // a destructor has no one to report to
    std::vector<std::string> Columns() const override {
        std::vector<std::string> cols;
        int n = sqlite3_column_count(st_);
        for (int i = 0; i < n; ++i) cols.emplace_back(sqlite3_column_name(st_, i));
        return cols;
    }
    Error Next(std::vector<Value>& dest) override {
        if (!st_) return ErrRowsClosed;
        int rc = step(db_, st_, *turn_);
        if (rc == SQLITE_DONE) return io::ErrEOF;
        if (rc != SQLITE_ROW) {
            stepFailed_ = true;
            return sqliteError(db_, rc);
        }
        int n = sqlite3_column_count(st_);
        dest.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(st_, i)) {
                case SQLITE_INTEGER: dest[i] = int64_t(sqlite3_column_int64(st_, i)); break;
                case SQLITE_FLOAT: dest[i] = sqlite3_column_double(st_, i); break;
                case SQLITE_NULL: dest[i] = std::monostate{}; break;
                case SQLITE_BLOB: {
                    const void* p = sqlite3_column_blob(st_, i);
                    int len = sqlite3_column_bytes(st_, i);
                    dest[i] = std::string(static_cast<const char*>(p), size_t(len));
                    break;
                }
                default: {
                    const unsigned char* p = sqlite3_column_text(st_, i);
                    int len = sqlite3_column_bytes(st_, i);
                    dest[i] = std::string(reinterpret_cast<const char*>(p), size_t(len));
                }
            }
        }
        return Error();
    }
    Error Close() override {
        if (!st_) return Error();
        const bool open = turn_->ConnectionOpen();
        int rc = owned_ ? finalizeStatement(db_, std::move(owned_), *turn_) : resetStatement(db_, st_, *turn_);
        st_ = nullptr;
        // A reset or finalize reports a failed step's error again; Next has
        // returned that one already.
        if (rc != SQLITE_OK && !stepFailed_) return sqliteError(open ? db_ : nullptr, rc);
        return Error();
    }

private:
    sqlite3* db_;
    SQLiteStatement owned_;
    sqlite3_stmt* st_;
    bool stepFailed_ = false;
    std::shared_ptr<sqliteTurn> turn_;
};

// Runs a statement to its end; the caller then ends the statement's run.
Result<ExecResult> execPrepared(sqlite3* db, sqlite3_stmt* st, sqliteTurn& turn) {
    for (;;) {
        int rc = step(db, st, turn);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return sqliteError(db, rc);
    }
    return ExecResult(int64_t(sqlite3_changes64(db)), true);
}

class sqliteStmt : public driver::Stmt {
public:
    sqliteStmt(sqlite3* db, SQLiteStatement st, std::shared_ptr<sqliteTurn> turn)
        : db_(db), st_(std::move(st)), turn_(std::move(turn)) {}
    ~sqliteStmt() override { IgnoreError(Close()); }  // a destructor has no one to report to
    Result<ExecResult> Exec(Args args) override {
        if (!st_) return ErrStmtClosed;
        sqlite3_reset(st_.get());
        // No clearing first: bindArgs binds every parameter or refuses the
        // run, and a batch statement's hundreds of parameters would all be
        // cleared for nothing on every run.
        if (Error err = bindArgs(db_, st_.get(), args, &timeTexts_)) return err;
        Result<ExecResult> result = execPrepared(db_, st_.get(), *turn_);
        resetStatement(db_, st_.get(), *turn_);
        return result;
    }
    Result<std::unique_ptr<driver::Rows>> Query(Args args) override {
        if (!st_) return ErrStmtClosed;
        sqlite3_reset(st_.get());
        sqlite3_clear_bindings(st_.get());
        if (Error err = bindArgs(db_, st_.get(), args)) return err;
        return std::unique_ptr<driver::Rows>(std::make_unique<sqliteRows>(db_, st_.get(), turn_));
    }
    Error Close() override {
        if (st_) finalizeStatement(db_, std::move(st_), *turn_);
        return Error();
    }

private:
    sqlite3* db_;
    // The texts of the instants that Exec bound, which the statement points
    // to until it is bound again or finalized: declared first, so that they
    // outlive it.
    std::vector<char> timeTexts_;
    SQLiteStatement st_;
    std::shared_ptr<sqliteTurn> turn_;
};

int busyHandler(void* turn, int count) { return static_cast<sqliteTurn*>(turn)->Busy(count) ? 1 : 0; }

class sqliteConn : public driver::Conn {
public:
    sqliteConn(SQLiteConnection db, std::string begin, std::chrono::milliseconds busyTimeout)
        : db_(std::move(db)), begin_(std::move(begin)) {
        const char* file = sqlite3_db_filename(db_.get(), "main");
        turn_ = std::make_shared<sqliteTurn>(file ? file : "", busyTimeout);
        sqlite3_busy_handler(db_.get(), busyHandler, turn_.get());
    }
    ~sqliteConn() override { IgnoreError(Close()); }  // a destructor has no one to report to

    Error Ping() override { return db_ ? Error() : ErrConnDone; }

    // A null statement for a text of only white space or comments.
    Result<SQLiteStatement> prepare(std::string_view query, const char** tail) {
        sqlite3_stmt* st = nullptr;
        // Preparing may read the schema, and wait for the file's lock.
        turn_->BeforeStep(holdsLock(db_.get()));
        int rc = sqlite3_prepare_v2(db_.get(), query.data(), int(query.size()), &st, tail);
        SQLiteStatement prepared(st);
        turn_->AfterStep(holdsLock(db_.get()));
        if (rc != SQLITE_OK) return sqliteError(db_.get(), rc);
        return prepared;
    }

    Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
        auto st = prepare(query, nullptr);
        if (!st.ok()) return st.error();
        if (!st.value()) return New("sqlite3: the statement text is empty");
        return std::unique_ptr<driver::Stmt>(std::make_unique<sqliteStmt>(db_.get(), std::move(st).value(), turn_));
    }

    Result<ExecResult> Exec(std::string_view query, Args args) override {
        // Without arguments several statements separated by ";" may run.
        const char* pos = query.data();
        const char* end = query.data() + query.size();
        int64_t changes = 0;
        bool first = true;
        while (pos < end) {
            const char* tail = nullptr;
            auto st = prepare(std::string_view(pos, size_t(end - pos)), &tail);
            if (!st.ok()) return st.error();
            pos = tail;
            if (!st.value()) break;  // only white space or comments left
            if (first || !args.empty()) {
                if (Error err = bindArgs(db_.get(), st.value().get(), args)) return err;
            }
            auto r = execPrepared(db_.get(), st.value().get(), *turn_);
            finalizeStatement(db_.get(), std::move(st).value(), *turn_);
            if (!r.ok()) return r.error();
            changes = r.value().RowsAffected().value();
            first = false;
            if (!args.empty()) break;
        }
        return ExecResult(changes, true);
    }

    Result<std::unique_ptr<driver::Rows>> Query(std::string_view query, Args args) override {
        auto st = prepare(query, nullptr);
        if (!st.ok()) return st.error();
        if (!st.value()) return New("sqlite3: the statement text is empty");
        if (Error err = bindArgs(db_.get(), st.value().get(), args)) return err;
        return std::unique_ptr<driver::Rows>(std::make_unique<sqliteRows>(db_.get(), std::move(st).value(), turn_));
    }

    Error Begin() override { return simple(begin_.c_str()); }
    Error Commit() override { return simple("COMMIT"); }
    Error Rollback() override { return simple("ROLLBACK"); }
    bool InTransaction() const override { return db_ && sqlite3_get_autocommit(db_.get()) == 0; }
    void SetGivesWay(bool givesWay) override { turn_->SetGivesWay(givesWay); }
    bool OthersWaiting() const override { return turn_->OthersWaiting(); }
    bool IsBad() const override { return db_ == nullptr; }
    Error Close() override {
        if (!db_) return Error();
        // Closed here rather than in the owner's deleter, for the result.
        int rc = sqlite3_close_v2(db_.release());
        // Closing ends an open transaction: the file's lock is free.
        turn_->ConnectionClosed();
        if (rc != SQLITE_OK) return sqliteError(nullptr, rc);
        return Error();
    }

private:
    Error simple(const char* text) {
        char* msg = nullptr;
        turn_->BeforeStep(holdsLock(db_.get()));
        int rc = sqlite3_exec(db_.get(), text, nullptr, nullptr, &msg);
        SQLiteMemory message(msg);
        turn_->AfterStep(holdsLock(db_.get()));
        if (rc != SQLITE_OK) return MakeError<SQLiteError>(rc, msg ? msg : sqlite3_errstr(rc));
        return Error();
    }

    SQLiteConnection db_;
    std::string begin_;
    // Shared with the statements and rows of this connection, which may be
    // closed after it.
    std::shared_ptr<sqliteTurn> turn_;
};

class sqliteConnector : public driver::Connector {
public:
    explicit sqliteConnector(Options o) : o_(std::move(o)) {}
    Result<std::unique_ptr<driver::Conn>> Connect() override {
        sqlite3* handle = nullptr;
        int flags = o_.openFlags | SQLITE_OPEN_NOMUTEX;
        if (o_.uri) flags |= SQLITE_OPEN_URI;
        int rc = sqlite3_open_v2(o_.path.c_str(), &handle, flags, nullptr);
        // Even a failed open may give a handle, which holds the message.
        SQLiteConnection db(handle);
        if (rc != SQLITE_OK) return db ? sqliteError(db.get(), rc) : sqliteError(nullptr, rc);
        sqlite3_extended_result_codes(db.get(), 0);
        auto conn = std::make_unique<sqliteConn>(std::move(db), o_.begin, std::chrono::milliseconds(o_.busyTimeoutMs));
        for (const auto& p : o_.pragmas) {
            auto r = conn->Exec(p, {});
            if (!r.ok()) return r.error();
        }
        return std::unique_ptr<driver::Conn>(std::move(conn));
    }

private:
    Options o_;
};

}  // namespace

std::string SQLiteTimeText(const Time& t) {
    char buf[timetext::kMaxStamp];
    return std::string(buf, sqliteTimeText(buf, t));
}

Result<std::unique_ptr<driver::Connector>> openSQLite3(std::string_view dsn) {
    auto o = parseDSN(dsn);
    if (!o.ok()) return o.error();
    return std::unique_ptr<driver::Connector>(std::make_unique<sqliteConnector>(std::move(o).value()));
}

}  // namespace platform::sql
