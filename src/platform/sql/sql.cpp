/*
 * Implements the pool, sessions, statements, rows and value conversions declared in sql.h. DB
 * lends out driver connections through acquire, which reuses idle ones (pinging stale ones first)
 * or opens new ones up to the open limit and otherwise waits on cv_. Every borrower (DB::Exec, the
 * Rows of DB::Query, a Tx, a Conn) gives its connection back through release, which keeps it idle
 * or closes it. A Session holds one connection plus the shared state of each statement prepared on
 * it, and closes those statements in end before the connection goes back. ConvertAssign turns
 * column values into scan destinations, using ParseTimeText for date-time text.
 */
#include "platform/sql/sql.h"

#include <charconv>
#include <functional>
#include <cmath>
#include <limits>

#include "platform/io.h"
#include "platform/sql/drivers.h"
#include "platform/text.h"

namespace platform::sql {

const Error ErrDBClosed = New("sql: database is closed");
const Error ErrTxDone = New("sql: transaction has already been committed or rolled back");
// Returned by Tx::Commit when the driver reports that the transaction is no longer open.
const Error ErrTxAborted = New("sql: the database rolled the transaction back on its own");
const Error ErrConnDone = New("sql: connection is already closed");
const Error ErrStmtClosed = New("sql: statement is closed");
const Error ErrRowsClosed = New("sql: rows are closed");
const Error ErrNoRows = New("sql: no rows in result set");
const Error ErrRowsAffectedUnknown = New("sql: rows affected is not known for this statement");

Error ArgCountError(size_t want, size_t got) {
    return Errorf("sql: expected %d arguments, got %d", want, got);
}

// A default-constructed ExecResult counts as unknown, so it yields the error rather than 0.
Result<int64_t> ExecResult::RowsAffected() const {
    if (!known_) return ErrRowsAffectedUnknown;
    return rows_;
}

// ---- Rows ----

Rows::Rows(std::unique_ptr<driver::Rows> rows, std::function<void(bool)> release)
    : rows_(std::move(rows)), release_(std::move(release)), closed_(false) {}

// The source is marked closed and loses its release callback, so its destructor neither calls
// Close on the moved rows_ nor gives the connection back a second time.
Rows::Rows(Rows&& o) noexcept
    : rows_(std::move(o.rows_)),
      release_(std::move(o.release_)),
      row_(std::move(o.row_)),
      err_(std::move(o.err_)),
      onRow_(o.onRow_),
      closed_(o.closed_) {
    o.closed_ = true;
    o.release_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
    if (this != &o) {
        // Assignment has no way to report; a caller who cares closes first.
        IgnoreError(Close());
        // Close above has already given back this object's own connection before the other's state
        // is taken over.
        rows_ = std::move(o.rows_);
        release_ = std::move(o.release_);
        row_ = std::move(o.row_);
        err_ = std::move(o.err_);
        onRow_ = o.onRow_;
        closed_ = o.closed_;
        o.closed_ = true;
        o.release_ = nullptr;
    }
    return *this;
}

Rows::~Rows() { IgnoreError(Close()); }  // a destructor has no one to report to

// onRow_ is cleared first, so a Scan after a false return fails. A default-constructed Rows starts
// closed, so this returns false without touching the null rows_.
bool Rows::Next() {
    onRow_ = false;
    if (closed_) return false;
    Error err = rows_->Next(row_);
    if (err) {
        // io::ErrEOF is the normal end and leaves err_ empty; any other error is kept for Err.
        // Both paths close, which gives back a pooled connection.
        if (!Is(err, io::ErrEOF)) err_ = err;
        // The drivers' close after the last row or a failed one adds nothing
        // to err_: it only frees the handle (SQLite repeats the step's error).
        IgnoreError(Close());
        return false;
    }
    onRow_ = true;
    return true;
}

std::vector<std::string> Rows::Columns() const {
    // After Close, rows_ is reset, so the column names are no longer available and the list is
    // empty.
    return rows_ ? rows_->Columns() : std::vector<std::string>{};
}

// closed_ makes Close idempotent. The callback is moved out and cleared before it is called, so it
// runs at most once. It is passed false because the callback asks the connection's IsBad itself.
Error Rows::Close() {
    if (closed_) return Error();
    closed_ = true;
    onRow_ = false;
    Error err = rows_->Close();
    rows_.reset();
    if (release_) {
        auto release = std::move(release_);
        release_ = nullptr;
        release(false);
    }
    return err;
}

// ---- conversions ----

namespace {

// Used only in error messages. Text leaves the switch and falls through to the final return.
std::string typeName(const Value& v) {
    switch (KindOf(v)) {
        case ValueKind::Empty: return "NULL";
        case ValueKind::Bool: return "bool";
        case ValueKind::Time: return "time";
        case ValueKind::Double: return "double";
        case ValueKind::Int32: return "int32";
        case ValueKind::Int64: return "int64";
        case ValueKind::Text: break;
    }
    return "text";
}

Error unsupported(const Value& src, const char* dest) {
    return Errorf("converting %s to %s is unsupported", typeName(src), dest);
}

}  // namespace

Error ConvertAssign(const Value& src, std::string* dest) {
    if (auto* s = std::get_if<std::string>(&src)) {
        *dest = *s;
        return Error();
    }
    // NULL is refused here; only the optional overload and the Value overload accept it.
    if (std::holds_alternative<std::monostate>(src)) return unsupported(src, "string");
    if (auto* t = std::get_if<Time>(&src)) {
        *dest = t->FormatRFC3339();
        return Error();
    }
    *dest = FormatValue(src);
    return Error();
}

// Bool becomes 1 or 0. A double must be whole and within [-2^63, 2^63): 3.0 gives 3, while 3.5,
// NaN (NaN != trunc(NaN)) and ±infinity are rejected. The upper bound is exclusive because 2^63
// itself does not fit in an int64.
Error ConvertAssign(const Value& src, int64_t* dest) {
    switch (KindOf(src)) {
        case ValueKind::Bool: *dest = std::get<bool>(src) ? 1 : 0; return Error();
        case ValueKind::Int32: *dest = std::get<int32_t>(src); return Error();
        case ValueKind::Int64: *dest = std::get<int64_t>(src); return Error();
        case ValueKind::Double: {
            double d = std::get<double>(src);
            if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
                return Errorf("converting double %v to int64: not a whole number in range", d);
            }
            *dest = int64_t(d);
            return Error();
        }
        case ValueKind::Text: {
            auto r = ParseInt(std::get<std::string>(src), 64);
            if (!r.ok()) return Errorf("converting text to int64: %s", r.error());
            *dest = r.value();
            return Error();
        }
        default: return unsupported(src, "int64");
    }
}

// Converts through int64 and then range-checks, so "-5" gives -5 while 3000000000 fails, whether
// it arrives as text, int64 or double.
Error ConvertAssign(const Value& src, int32_t* dest) {
    int64_t v = 0;
    Error err = ConvertAssign(src, &v);
    if (err) return err;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return Errorf("converting %d to int32: value out of range", v);
    }
    *dest = int32_t(v);
    return Error();
}

// Bool is not accepted here and falls into the default case. An int64 beyond 2^53 may lose
// precision.
Error ConvertAssign(const Value& src, double* dest) {
    switch (KindOf(src)) {
        case ValueKind::Double: *dest = std::get<double>(src); return Error();
        case ValueKind::Int32: *dest = std::get<int32_t>(src); return Error();
        case ValueKind::Int64: *dest = double(std::get<int64_t>(src)); return Error();
        case ValueKind::Text: {
            const std::string& s = std::get<std::string>(src);
            double d = 0;
            auto res = std::from_chars(s.data(), s.data() + s.size(), d);
            // from_chars must consume the whole text and does not skip leading spaces, so "1.5x"
            // and " 1.5" are rejected. An out-of-range value also sets ec.
            if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
                return Errorf("converting text %s to double: invalid syntax", QuoteOutside(s));
            }
            *dest = d;
            return Error();
        }
        default: return unsupported(src, "double");
    }
}

// Any nonzero integer is true. A double is not accepted.
Error ConvertAssign(const Value& src, bool* dest) {
    switch (KindOf(src)) {
        case ValueKind::Bool: *dest = std::get<bool>(src); return Error();
        case ValueKind::Int32: *dest = std::get<int32_t>(src) != 0; return Error();
        case ValueKind::Int64: *dest = std::get<int64_t>(src) != 0; return Error();
        case ValueKind::Text: {
            auto r = ParseBool(std::get<std::string>(src));
            if (!r.ok()) return Errorf("converting text to bool: %s", r.error());
            *dest = r.value();
            return Error();
        }
        default: return unsupported(src, "bool");
    }
}

Error ConvertAssign(const Value& src, Time* dest) {
    if (auto* t = std::get_if<Time>(&src)) {
        *dest = *t;
        return Error();
    }
    if (auto* s = std::get_if<std::string>(&src)) {
        auto r = ParseTimeText(*s);
        if (!r.ok()) return r.error();
        *dest = r.value();
        return Error();
    }
    return unsupported(src, "time");
}

// Copies any value, NULL included.
Error ConvertAssign(const Value& src, Value* dest) {
    *dest = src;
    return Error();
}

// A hand-written cursor parser. digits reads exactly n digits and lit matches one character;
// neither moves pos when it fails. The order is: a required date, an optional time after ' ' or
// 'T', an optional fraction, an optional single space, then 'Z' or a ±hh[[:]mm] offset. Example:
// "2006-01-02 15:04:05.5-07:00" gives nanos 500000000 and offset -25200.
Result<Time> ParseTimeText(std::string_view s) {
    auto bad = [&]() { return Errorf("cannot read %s as a date-time", QuoteOutside(s)); };
    size_t pos = 0;
    auto digits = [&](size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        pos += n;
        return true;
    };
    auto lit = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int y, mo, d, h = 0, mi = 0, sec = 0;
    int64_t nanos = 0;
    if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return bad();
    if (pos < s.size()) {
        if (!lit(' ') && !lit('T')) return bad();
        if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, sec)) return bad();
        if (lit('.')) {
            int n = 0;
            // The first fractional digit is worth 10^8 ns, so ".123" gives 123000000. Digits after
            // the ninth are consumed but dropped.
            int64_t scale = 100000000;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                if (n < 9) nanos += (s[pos] - '0') * scale;
                scale /= 10;
                ++n;
                ++pos;
            }
            // A '.' with no digits after it is rejected.
            if (n == 0) return bad();
        }
    }
    int offset = 0;
    bool hasOffset = false;
    // One space is allowed before the zone, so "15:04:05 +07:00" parses as well.
    if (pos < s.size() && s[pos] == ' ') ++pos;
    if (lit('Z')) {
        hasOffset = true;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om = 0;
        if (!digits(2, oh)) return bad();
        if (lit(':')) {
            if (!digits(2, om)) return bad();
        } else if (pos < s.size() && !digits(2, om)) {
            return bad();
        }
        offset = sign * (oh * 3600 + om * 60);
        hasOffset = true;
    }
    // Any trailing characters make the whole text invalid.
    if (pos != s.size()) return bad();
    // Fields are range-checked only after the text has parsed completely. A leap second (60) is
    // rejected, and February follows DaysInMonth.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return bad();
    // "Z", "+00:00" and a missing offset all give UTC.
    Zone zone = hasOffset && offset != 0 ? Zone::Fixed(offset) : Zone::UTC();
    return Time::FromCivil(y, mo, d, h, mi, sec, nanos, zone);
}

// ---- statements ----

struct Stmt::State {
    // Shared between each Stmt handle and its session's stmts_. When the session ends and closes
    // it, any handle still held by a caller sees closed and fails with ErrStmtClosed.
    std::unique_ptr<driver::Stmt> stmt;
    bool closed = false;
    Error close() {
        if (closed) return Error();
        closed = true;
        Error err = stmt->Close();
        stmt.reset();
        return err;
    }
};

Result<ExecResult> Stmt::Exec(Args args) {
    // A moved-from Stmt has no state and reports the same error.
    if (!s_ || s_->closed) return ErrStmtClosed;
    return s_->stmt->Exec(args);
}

Result<Rows> Stmt::Query(Args args) {
    if (!s_ || s_->closed) return ErrStmtClosed;
    auto r = s_->stmt->Query(args);
    if (!r.ok()) return r.error();
    // No release callback is given: the connection belongs to the session, which is why a
    // session's rows must be closed before it ends.
    return Rows(std::move(r).value(), nullptr);
}

Error Stmt::Close() {
    if (!s_) return Error();
    return s_->close();
}

// ---- sessions ----

Session::Session(std::shared_ptr<DB> db, std::unique_ptr<driver::Conn> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

// Passes false here; end still consults the connection's own IsBad.
Session::~Session() { end(false); }

Error Session::checkOpen() const {
    // conn_ is null once end has run; the subclass picks ErrTxDone or ErrConnDone.
    if (!conn_) return doneError();
    return Error();
}

// Statements are closed before their connection goes back. A second end finds conn_ already moved
// out and does nothing beyond clearing the empty list.
void Session::end(bool bad) {
    // Closing a statement frees its handle; none of the drivers can fail it.
    for (auto& s : stmts_) IgnoreError(s->close());
    stmts_.clear();
    if (conn_) {
        bool isBad = bad || conn_->IsBad();
        db_->release(std::move(conn_), isBad);
    }
}

Result<ExecResult> Session::Exec(std::string_view query, Args args) {
    if (Error err = checkOpen()) return err;
    return conn_->Exec(query, args);
}

Result<Rows> Session::Query(std::string_view query, Args args) {
    if (Error err = checkOpen()) return err;
    auto r = conn_->Query(query, args);
    if (!r.ok()) return r.error();
    return Rows(std::move(r).value(), nullptr);
}

Result<Stmt> Session::Prepare(std::string_view query) {
    if (Error err = checkOpen()) return err;
    auto r = conn_->Prepare(query);
    if (!r.ok()) return r.error();
    auto state = std::make_shared<Stmt::State>();
    state->stmt = std::move(r).value();
    // Statements closed early are dropped from the list now and then, so a
    // long-lived session does not grow it without bound.
    if (stmts_.size() >= 64) {
        std::erase_if(stmts_, [](const auto& s) { return s->closed; });
    }
    stmts_.push_back(state);
    return Stmt(state);
}

// Returns false once the session has ended.
bool Session::OthersWaiting() { return !checkOpen() && conn_->OthersWaiting(); }

// After Commit or Rollback, conn() is null and nothing runs. This destructor runs before ~Session,
// so the rollback happens while the connection is still held.
Tx::~Tx() {
    // A transaction neither committed nor rolled back is given up; its
    // owner has returned another failure already.
    if (conn()) IgnoreError(Rollback());
}

bool Tx::Active() { return !checkOpen() && conn()->InTransaction(); }

Error Tx::Commit() {
    if (Error err = checkOpen()) return err;
    if (!conn()->InTransaction()) {
        // A COMMIT now would succeed without keeping anything. The rollback
        // only resets the connection; ErrTxAborted is the answer either way.
        IgnoreError(conn()->Rollback());
        end(false);
        return ErrTxAborted;
    }
    Error err = conn()->Commit();
    // A failed commit marks the connection bad, so the pool discards it instead of reusing it.
    end(bool(err));
    return err;
}

Error Tx::Rollback() {
    if (Error err = checkOpen()) return err;
    Error err = conn()->Rollback();
    end(bool(err));
    return err;
}

Conn::~Conn() { IgnoreError(Close()); }  // a destructor has no one to report to

// A second Close returns ErrConnDone; the destructor ignores that error.
Error Conn::Close() {
    if (Error err = checkOpen()) return err;
    end(false);
    return Error();
}

// ---- pool ----

DB::DB(std::string driverName, std::unique_ptr<driver::Connector> connector)
    : driverName_(std::move(driverName)), connector_(std::move(connector)) {}

DB::~DB() { IgnoreError(Close()); }  // a destructor has no one to report to

Result<std::shared_ptr<DB>> DB::Open(std::string_view driverName, std::string_view dsn) {
    // Only the connector is made here, which checks the connection string; no connection is opened
    // yet.
    auto c = openConnector(driverName, dsn);
    if (!c.ok()) return c.error();
    return std::make_shared<DB>(std::string(driverName), std::move(c).value());
}

void DB::SetMaxOpenConns(int n) {
    // A negative limit is stored as 0, which for the open limit means no limit.
    setLimits([n](int& maxOpen, int&) { maxOpen = n < 0 ? 0 : n; });
}

void DB::SetMaxIdleConns(int n) {
    setLimits([n](int&, int& maxIdle) { maxIdle = n < 0 ? 0 : n; });
}

void DB::setLimits(const std::function<void(int& maxOpen, int& maxIdle)>& change) {
    std::vector<std::unique_ptr<driver::Conn>> drop;
    {
        MutexLock lock(&mu_);
        change(maxOpen_, maxIdle_);
        // The idle limit is clamped to a nonzero open limit: maxOpen 5 with maxIdle 10 leaves
        // maxIdle 5.
        if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
        // Surplus idle connections are taken from the newest end and closed only after the lock is
        // released. NotifyAll follows because freed slots or a raised limit may let waiters
        // proceed.
        while (int(idle_.size()) > maxIdle_) {
            drop.push_back(std::move(idle_.back()));
            idle_.pop_back();
            idleSince_.pop_back();
            --numOpen_;
        }
    }
    cv_.NotifyAll();
    // Connections over the new limit are dropped; no one waits for them.
    for (auto& c : drop) IgnoreError(c->Close());
}

void DB::SetIdlePingAfter(std::chrono::nanoseconds d) {
    MutexLock lock(&mu_);
    idlePingAfter_ = d;
}

// The current give-way setting is read under the lock and applied to each connection as it is
// handed out.
Result<std::unique_ptr<driver::Conn>> DB::acquire() {
    auto c = acquireConn();
    if (!c.ok()) return c;
    bool givesWay;
    {
        MutexLock lock(&mu_);
        givesWay = givesWay_;
    }
    c.value()->SetGivesWay(givesWay);
    return c;
}

void DB::SetGivesWay(bool givesWay) {
    MutexLock lock(&mu_);
    givesWay_ = givesWay;
    // Idle connections change now; connections in use pick up the setting when they are next
    // acquired.
    for (auto& c : idle_) c->SetGivesWay(givesWay);
}

// Idle connections are reused newest first. A fresh, healthy one is returned at once; a stale one
// is pinged with the lock released (Ping returns an empty Error on success) and replaced if the
// ping fails or the connection turns bad. closed_ is rechecked on every round, so waiters woken by
// Close return ErrDBClosed.
Result<std::unique_ptr<driver::Conn>> DB::acquireConn() {
    MutexLock lock(&mu_);
    for (;;) {
        if (closed_) return ErrDBClosed;
        while (!idle_.empty()) {
            auto c = std::move(idle_.back());
            auto since = idleSince_.back();
            idle_.pop_back();
            idleSince_.pop_back();
            bool stale = std::chrono::steady_clock::now() - since >= idlePingAfter_;
            if (!c->IsBad() && !stale) return c;
            lock.Unlock();
            if (!c->IsBad() && !c->Ping() && !c->IsBad()) return c;
            // A connection that failed its ping is dropped for a new one.
            IgnoreError(c->Close());
            lock.Lock();
            --numOpen_;
        }
        // The slot is reserved with ++numOpen_ before unlocking, so concurrent callers cannot
        // exceed maxOpen_. A failed Connect returns the slot and wakes one waiter to use it.
        // Example: with maxOpen 2, numOpen 2 and no idle connections, the caller waits.
        if (maxOpen_ == 0 || numOpen_ < maxOpen_) {
            ++numOpen_;
            lock.Unlock();
            auto r = connector_->Connect();
            if (!r.ok()) {
                lock.Lock();
                --numOpen_;
                lock.Unlock();
                cv_.NotifyOne();
                return r.error();
            }
            return std::move(r).value();
        }
        cv_.Wait(mu_);
    }
}

void DB::release(std::unique_ptr<driver::Conn> conn, bool bad) {
    MutexLock lock(&mu_);
    // The connection is closed instead of kept when it is bad, the pool is closed, or the idle
    // list is full: with maxIdle 2 and two idle, a third is closed. Closing happens outside the
    // lock, and kept connections are timestamped for the staleness check.
    if (bad || closed_ || int(idle_.size()) >= maxIdle_) {
        --numOpen_;
        lock.Unlock();
        cv_.NotifyOne();
        // A connection not kept for reuse is dropped; no one waits for it.
        IgnoreError(conn->Close());
        return;
    }
    idle_.push_back(std::move(conn));
    idleSince_.push_back(std::chrono::steady_clock::now());
    lock.Unlock();
    cv_.NotifyOne();
}

Error DB::Ping() {
    auto c = acquire();
    if (!c.ok()) return c.error();
    Error err = c.value()->Ping();
    // A failed ping gives the connection back as bad.
    release(std::move(c).value(), bool(err));
    return err;
}

Result<ExecResult> DB::Exec(std::string_view query, Args args) {
    auto c = acquire();
    if (!c.ok()) return c.error();
    auto conn = std::move(c).value();
    // The connection goes back before the result is returned, so the result does not hold it.
    auto r = conn->Exec(query, args);
    bool bad = conn->IsBad();
    release(std::move(conn), bad);
    return r;
}

Result<Rows> DB::Query(std::string_view query, Args args) {
    auto c = acquire();
    if (!c.ok()) return c.error();
    // The connection sits in a shared holder so that the Rows callback can give it back later. The
    // callback captures self, which keeps the pool alive, and it gives back nothing once the
    // holder is empty.
    auto holder = std::make_shared<std::unique_ptr<driver::Conn>>(std::move(c).value());
    auto r = (*holder)->Query(query, args);
    if (!r.ok()) {
        bool bad = (*holder)->IsBad();
        release(std::move(*holder), bad);
        return r.error();
    }
    auto self = shared_from_this();
    return Rows(std::move(r).value(), [self, holder](bool bad) {
        if (!*holder) return;
        bool isBad = bad || (*holder)->IsBad();
        self->release(std::move(*holder), isBad);
    });
}

Result<std::unique_ptr<Tx>> DB::Begin() {
    auto c = acquire();
    if (!c.ok()) return c.error();
    auto conn = std::move(c).value();
    // On failure the connection goes back at once. Tx and Conn use shared_from_this, so the DB
    // must be owned by a shared_ptr, as Open makes it.
    if (Error err = conn->Begin()) {
        bool bad = conn->IsBad();
        release(std::move(conn), bad);
        return err;
    }
    return std::make_unique<Tx>(shared_from_this(), std::move(conn));
}

Result<std::unique_ptr<sql::Conn>> DB::Conn() {
    auto c = acquire();
    if (!c.ok()) return c.error();
    return std::make_unique<sql::Conn>(shared_from_this(), std::move(c).value());
}

Error DB::Close() {
    std::vector<std::unique_ptr<driver::Conn>> drop;
    {
        MutexLock lock(&mu_);
        if (closed_) return Error();
        closed_ = true;
        // Only the idle connections are closed and uncounted here. Connections in use stay counted
        // until release sees closed_ and closes them. NotifyAll wakes waiters so they return
        // ErrDBClosed.
        drop.swap(idle_);
        idleSince_.clear();
        numOpen_ -= int(drop.size());
    }
    cv_.NotifyAll();
    Error first;
    for (auto& c : drop) {
        Error err = c->Close();
        // Only the first close error is returned; later ones are dropped.
        if (err && !first) first = err;
    }
    return first;
}

DB::Stats DB::GetStats() {
    MutexLock lock(&mu_);
    Stats s;
    s.OpenConnections = numOpen_;
    s.Idle = int(idle_.size());
    // InUse is derived, so it also counts slots reserved by acquireConn while a connection is
    // still being opened: 5 open with 2 idle gives 3.
    s.InUse = numOpen_ - s.Idle;
    return s;
}

}  // namespace platform::sql

namespace platform::sql {

Result<std::unique_ptr<driver::Connector>> openConnector(std::string_view driverName, std::string_view dsn) {
    // The driver name must match exactly; any other name is an error.
    if (driverName == "sqlite3") return openSQLite3(dsn);
    if (driverName == "mysql") return openMySQL(dsn);
    if (driverName == "odbc") return openODBC(dsn);
    return Errorf("sql: unknown driver %q", std::string(driverName));
}

}  // namespace platform::sql
