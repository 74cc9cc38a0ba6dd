// The SQL access layer: connection pools over a driver, transactions,
// prepared statements, execution with positional "?" parameters and queries
// with row scanning.
//
// Drivers: "sqlite3" (SQLite C API), "mysql" (MariaDB Connector/C, server-side
// prepared statements) and "odbc" (unixODBC). The connection string and the
// value binding of each are described at the top of sqlite3_driver.cpp,
// mysql_driver.cpp and odbc_driver.cpp.
//
// Rows hold their connection until they are closed; close the rows of a Tx
// or a Conn before it ends.
//
// Thread-safety: a DB is safe for use by many threads at once. A Tx, a Conn,
// a Stmt and a Rows belong to one thread at a time. Statements prepared on a
// Tx or a Conn are closed when it ends. The DB must outlive everything made
// from it only in the sense that each of them keeps the pool alive itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/mutex.h"
#include "platform/time.h"
#include "platform/value.h"

namespace platform::sql {

// Positional parameters, one per "?" in the statement text.
using Args = std::span<const Value>;

// "sql: database is closed"
extern const Error ErrDBClosed;
// "sql: transaction has already been committed or rolled back"
extern const Error ErrTxDone;
// The database ended a transaction on its own (a deadlock victim, say):
// nothing of it was kept.
extern const Error ErrTxAborted;
// "sql: connection is already closed"
extern const Error ErrConnDone;
// "sql: statement is closed"
extern const Error ErrStmtClosed;
// "sql: rows are closed"
extern const Error ErrRowsClosed;
// "sql: no rows in result set"
extern const Error ErrNoRows;
// "sql: rows affected is not known for this statement"
extern const Error ErrRowsAffectedUnknown;

// What a statement run reports: rows affected, when the driver knows it.
class ExecResult {
public:
    ExecResult() = default;
    ExecResult(int64_t rows, bool known) : rows_(rows), known_(known) {}
    // The number of rows the statement changed, or ErrRowsAffectedUnknown.
    Result<int64_t> RowsAffected() const;
    bool RowsAffectedKnown() const { return known_; }

private:
    int64_t rows_ = 0;
    bool known_ = false;
};

// The interface every driver implements. A driver connection is used by one
// thread at a time (the pool guarantees it).
namespace driver {

class Rows {
public:
    virtual ~Rows() = default;
    virtual std::vector<std::string> Columns() const = 0;
    // Fills dest with the next row (one value per column); io::ErrEOF after
    // the last row.
    virtual Error Next(std::vector<Value>& dest) = 0;
    virtual Error Close() = 0;
};

class Stmt {
public:
    virtual ~Stmt() = default;
    virtual Result<ExecResult> Exec(Args args) = 0;
    virtual Result<std::unique_ptr<Rows>> Query(Args args) = 0;
    virtual Error Close() = 0;
};

class Conn {
public:
    virtual ~Conn() = default;
    virtual Error Ping() = 0;
    virtual Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;
    virtual Result<ExecResult> Exec(std::string_view query, Args args) = 0;
    virtual Result<std::unique_ptr<Rows>> Query(std::string_view query, Args args) = 0;
    // Transactions with the database's default isolation level.
    virtual Error Begin() = 0;
    virtual Error Commit() = 0;
    virtual Error Rollback() = 0;
    // False once the database has ended the open transaction on its own
    // (a deadlock victim, a full disk): later statements would then run
    // outside it. True while it is open, and when the driver cannot tell.
    virtual bool InTransaction() const { return true; }
    // See DB::SetGivesWay and Session::OthersWaiting; a driver whose
    // database arbitrates its own locks ignores them.
    virtual void SetGivesWay(bool) {}
    virtual bool OthersWaiting() const { return false; }
    // True once the connection is known to be unusable; the pool then
    // discards it instead of keeping it idle.
    virtual bool IsBad() const = 0;
    virtual Error Close() = 0;
};

// Opens connections for one parsed connection string.
class Connector {
public:
    virtual ~Connector() = default;
    virtual Result<std::unique_ptr<Conn>> Connect() = 0;
};

}  // namespace driver

class DB;
class Tx;
class Rows;

// The rows of one query. It holds its connection until it is closed (or
// destroyed); read every row or close it early.
class Rows {
public:
    Rows() = default;
    Rows(std::unique_ptr<driver::Rows> rows, std::function<void(bool bad)> release);
    Rows(Rows&& o) noexcept;
    Rows& operator=(Rows&& o) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows();

    // Moves to the next row; false after the last row or on an error (see Err).
    bool Next();
    // The error that ended the iteration, other than the normal end.
    Error Err() const { return err_; }
    std::vector<std::string> Columns() const;
    // The current row's values.
    const std::vector<Value>& Values() const { return row_; }
    // Copies the current row into the destinations, one per column; see
    // ConvertAssign for the conversions.
    template <class... Dest>
    Error Scan(Dest*... dest) {
        if (!onRow_) return New("sql: Scan called without calling Next");
        if (sizeof...(Dest) != row_.size()) {
            return platform::New("sql: expected " + std::to_string(row_.size()) +
                                 " destination arguments in Scan, not " +
                                 std::to_string(sizeof...(Dest)));
        }
        size_t i = 0;
        Error err;
        ((err ? void() : void(err = scanOne(i++, dest))), ...);
        return err;
    }
    Error Close();

private:
    template <class T>
    Error scanOne(size_t i, T* dest);

    std::unique_ptr<driver::Rows> rows_;
    std::function<void(bool)> release_;
    std::vector<Value> row_;
    Error err_;
    bool onRow_ = false;
    bool closed_ = true;
};

// Conversions of a column value into a scan destination. NULL goes only into
// an optional or a Value; numbers into texts as decimal text; texts into
// numbers and booleans when they parse; texts into a Time when they have the
// form "2006-01-02 15:04:05.999999999-07:00" (the "T" separator, "Z", a
// missing offset (UTC) and a date alone are accepted too).
Error ConvertAssign(const Value& src, std::string* dest);
Error ConvertAssign(const Value& src, int64_t* dest);
Error ConvertAssign(const Value& src, int32_t* dest);
Error ConvertAssign(const Value& src, double* dest);
Error ConvertAssign(const Value& src, bool* dest);
Error ConvertAssign(const Value& src, Time* dest);
Error ConvertAssign(const Value& src, Value* dest);
template <class T>
Error ConvertAssign(const Value& src, std::optional<T>* dest) {
    if (std::holds_alternative<std::monostate>(src)) {
        dest->reset();
        return Error();
    }
    T v{};
    Error err = ConvertAssign(src, &v);
    if (!err) *dest = std::move(v);
    return err;
}

// Parses the date-time text forms ConvertAssign accepts.
Result<Time> ParseTimeText(std::string_view s);

template <class T>
Error Rows::scanOne(size_t i, T* dest) {
    Error err = ConvertAssign(row_[i], dest);
    if (err) return Wrap("sql: Scan error on column index " + std::to_string(i) + ": " + err.Message(), {err});
    return Error();
}

// A statement prepared on a Tx or a Conn. Closing is optional: it ends with
// its Tx or Conn.
class Stmt {
public:
    struct State;
    explicit Stmt(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Result<ExecResult> Exec(Args args = {});
    Result<Rows> Query(Args args = {});
    Error Close();

private:
    std::shared_ptr<State> s_;
};


// One connection taken from the pool for the exclusive use of its holder, on
// which a transaction or several statements run. Shared by Tx and Conn.
class Session {
public:
    Session(std::shared_ptr<DB> db, std::unique_ptr<driver::Conn> conn);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Result<ExecResult> Exec(std::string_view query, Args args = {});
    Result<Rows> Query(std::string_view query, Args args = {});
    // Prepares a statement that stays usable until it or this session ends.
    Result<Stmt> Prepare(std::string_view query);
    // Whether another connection of this process waits for the lock of the
    // SQLite file that this session uses (false for the other drivers): a
    // session that gives way ends its transaction soon, so that it gets its
    // turn.
    bool OthersWaiting();

protected:
    Error checkOpen() const;
    // Closes every prepared statement and gives the connection back.
    void end(bool bad);
    driver::Conn* conn() { return conn_.get(); }
    virtual const Error& doneError() const = 0;

private:
    std::shared_ptr<DB> db_;
    std::unique_ptr<driver::Conn> conn_;
    std::vector<std::shared_ptr<Stmt::State>> stmts_;
};

// A transaction. Destroying one that has not ended rolls it back.
class Tx : public Session {
public:
    using Session::Session;
    ~Tx() override;
    // Fails with ErrTxAborted, and rolls back what is left, when the
    // database ended the transaction on its own.
    Error Commit();
    Error Rollback();
    // Whether the transaction is still open on the database's side: false
    // after the database rolled it back on its own.
    bool Active();

private:
    const Error& doneError() const override { return ErrTxDone; }
};

// A dedicated connection outside any transaction.
class Conn : public Session {
public:
    using Session::Session;
    ~Conn() override;
    Error Close();

private:
    const Error& doneError() const override { return ErrConnDone; }
};

// A pool of connections of one driver and one connection string.
class DB : public std::enable_shared_from_this<DB> {
public:
    // Opens a pool; the connection string is checked here, the first
    // connection is made on first use (Ping makes one at once).
    static Result<std::shared_ptr<DB>> Open(std::string_view driverName, std::string_view dsn);
    ~DB();

    // Limits the open connections; 0 (the default) means no limit. The idle
    // limit follows a lower open limit.
    void SetMaxOpenConns(int n);
    // Idle connections kept for reuse; default 2, 0 keeps none.
    void SetMaxIdleConns(int n);
    // Makes the connections of this pool give way to the other connections
    // of this process that use the same SQLite file: they start nothing that
    // takes the file's lock while another one waits for it, and wait for the
    // lock for as long as the process's own connections hold it (only a lock
    // held by another process times them out). The other drivers ignore it.
    void SetGivesWay(bool givesWay);
    // A connection that sat idle for longer than this (default 30 s) is
    // pinged before it is reused and replaced when the ping fails: a server
    // may have closed it meanwhile.
    void SetIdlePingAfter(std::chrono::nanoseconds d);

    Error Ping();
    Result<ExecResult> Exec(std::string_view query, Args args = {});
    Result<Rows> Query(std::string_view query, Args args = {});
    Result<std::unique_ptr<Tx>> Begin();
    Result<std::unique_ptr<sql::Conn>> Conn();
    // Closes the idle connections and refuses further use; connections in
    // use close when they are given back.
    Error Close();

    struct Stats {
        int OpenConnections = 0;
        int Idle = 0;
        int InUse = 0;
    };
    Stats GetStats();

    const std::string& DriverName() const { return driverName_; }

    // Used by Session and Rows: give a connection back.
    void release(std::unique_ptr<driver::Conn> conn, bool bad);

    explicit DB(std::string driverName, std::unique_ptr<driver::Connector> connector);

private:
    // Changes the limits under the lock and closes the idle connections
    // beyond them.
    void setLimits(const std::function<void(int& maxOpen, int& maxIdle)>& change) EXCLUDES(mu_);
    Result<std::unique_ptr<driver::Conn>> acquire() EXCLUDES(mu_);
    Result<std::unique_ptr<driver::Conn>> acquireConn() EXCLUDES(mu_);

    std::string driverName_;
    std::unique_ptr<driver::Connector> connector_;
    Mutex mu_;
    CondVar cv_;
    std::vector<std::unique_ptr<driver::Conn>> idle_ GUARDED_BY(mu_);
    // When each idle connection was given back (same order as idle_).
    std::vector<std::chrono::steady_clock::time_point> idleSince_ GUARDED_BY(mu_);
    int numOpen_ GUARDED_BY(mu_) = 0;
    int maxOpen_ GUARDED_BY(mu_) = 0;
    int maxIdle_ GUARDED_BY(mu_) = 2;
    std::chrono::nanoseconds idlePingAfter_ GUARDED_BY(mu_) = std::chrono::seconds(30);
    bool givesWay_ GUARDED_BY(mu_) = false;
    bool closed_ GUARDED_BY(mu_) = false;
};

// "sql: expected %d arguments, got %d"
Error ArgCountError(size_t want, size_t got);

}  // namespace platform::sql
