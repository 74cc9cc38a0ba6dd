// The "odbc" driver on the unixODBC driver manager.
//
// Connection string: handed unchanged to SQLDriverConnect (no prompting);
// the driver manager resolves "dsn=" through odbc.ini and "DRIVER=" through
// odbcinst.ini. Nothing is checked before the first connection.
//
// Values: the empty value binds NULL; booleans as BIT; 32- and 64-bit
// integers as INTEGER and BIGINT; doubles as DOUBLE; texts as UTF-16 wide
// characters (WVARCHAR, WLONGVARCHAR above 4000 characters) so that every
// character reaches the server intact (invalid UTF-8 becomes U+FFFD);
// instants as TIMESTAMP with their wall-clock date, time and nanoseconds,
// declared with three fraction digits unless the driver describes the
// parameter with another precision (the fraction is cut to the declared
// digits).
//
// Columns come back as 64-bit integers, doubles, booleans (BIT), instants
// (date and timestamp columns, as their wall clock in UTC) and texts.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/io.h"
#include "platform/mutex.h"
#include "platform/sql/driver_errors.h"
#include "platform/sql/drivers.h"
#include "platform/sql/odbc_handles.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace platform::sql {

namespace {

// Diagnostic record i of the handle, its message read to its real length up
// to kOutsideProseBytes; false when there is no such record. A first read
// takes SQL_MAX_MESSAGE_LENGTH bytes, which most messages keep to; a message
// that did not fit is read again into room for the length the driver gave,
// or twice the room where it gave none beyond what fit, until it fits or
// the bound is reached. The length comes with the start: exact when the
// driver said it, else at least what the driver held back proves, which is
// also all that a length at the limit of its type (SQLSMALLINT) says.
//
// A driver or driver manager may keep a message itself in a buffer of the
// old SQL_MAX_MESSAGE_LENGTH and hand on that much as the whole (unixODBC
// with the SQLite ODBC driver does): a message of that length, or one byte
// less where the buffer held its NUL, is given as at least that long, which
// stays true if it was whole.
bool readDiagnostic(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT i, ODBCError::Diagnostic& out) {
    constexpr SQLSMALLINT lengthLimit = std::numeric_limits<SQLSMALLINT>::max();
    static_assert(kOutsideProseBytes < size_t(lengthLimit));
    std::string buf(SQL_MAX_MESSAGE_LENGTH, '\0');
    for (;;) {
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, reinterpret_cast<SQLCHAR*>(buf.data()),
                                     SQLSMALLINT(buf.size()), &len);
        if (!SQL_SUCCEEDED(rc)) return false;
        // The driver ends what it wrote with a NUL; a message that did not
        // fit fills the room before it.
        const size_t room = buf.size() - 1;
        const size_t held = ::strnlen(buf.data(), room);
        const bool cut = len < 0 || size_t(len) > room || (rc == SQL_SUCCESS_WITH_INFO && held == room);
        const bool lengthKnown = len >= 0 && len < lengthLimit && (!cut || size_t(len) > room);
        if (cut && room < kOutsideProseBytes) {
            const size_t wanted = lengthKnown ? size_t(len) + 1 : 2 * buf.size();
            buf.assign(std::min(wanted, kOutsideProseBytes + 1), '\0');
            continue;
        }
        buf.resize(cut ? held : std::min(size_t(len), held));
        out.state = reinterpret_cast<char*>(state);
        out.native = int(native);
        const bool keptAtTheOldLimit =
            !cut && (buf.size() == SQL_MAX_MESSAGE_LENGTH || buf.size() == SQL_MAX_MESSAGE_LENGTH - 1);
        out.messageLength = lengthKnown ? TextLength{len, keptAtTheOldLimit}
                                        : TextLength{std::max<int64_t>(int64_t(held) + 1, len), true};
        out.messageStart = std::move(buf);
        return true;
    }
}

Error odbcError(const char* api, SQLSMALLINT type, SQLHANDLE h) {
    std::vector<ODBCError::Diagnostic> diagnostics;
    for (SQLSMALLINT i = 1; i <= 16; ++i) {
        ODBCError::Diagnostic d;
        if (!readDiagnostic(type, h, i, d)) break;
        diagnostics.push_back(std::move(d));
    }
    return MakeError<ODBCError>(api, std::move(diagnostics));
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto [r, n] = DecodeRune(s);
        s.remove_prefix(n ? n : 1);
        if (r >= 0x10000) {
            r -= 0x10000;
            out += char16_t(0xD800 + (r >> 10));
            out += char16_t(0xDC00 + (r & 0x3FF));
        } else {
            out += char16_t(r);
        }
    }
    return out;
}

void appendUTF8(std::string& out, const SQLWCHAR* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = kRuneError;
        }
        AppendRune(out, c);
    }
}

SQLHENV sharedEnv() {
    static SQLHENV env = [] {
        SQLHENV e = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
        SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return e;
    }();
    return env;
}

// Argument buffers of one statement run; they must live until it ends.
struct ParamBuffers {
    std::vector<std::u16string> texts;
    std::vector<SQL_TIMESTAMP_STRUCT> stamps;
    std::vector<SQLLEN> ind;
    std::vector<unsigned char> bits;
};

class odbcRows : public driver::Rows {
public:
    // Rows of a statement of their own, freed with them.
    explicit odbcRows(ODBCStatement st) : odbcRows(st.get()) { owned_ = std::move(st); }
    // Rows of a prepared statement that stays: closing them closes its cursor.
    explicit odbcRows(SQLHSTMT st) : st_(st) {
        SQLSMALLINT n = 0;
        SQLNumResultCols(st_, &n);
        for (SQLSMALLINT i = 1; i <= n; ++i) {
            SQLCHAR name[256];
            SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            SQLDescribeCol(st_, i, name, sizeof name, &nameLen, &type, &size, &digits, &nullable);
            if (nameLen > SQLSMALLINT(sizeof name - 1)) nameLen = sizeof name - 1;
            names_.emplace_back(reinterpret_cast<char*>(name), size_t(nameLen));
            types_.push_back(type);
        }
    }
    ~odbcRows() override { IgnoreError(Close()); }  // a destructor has no one to report to
    std::vector<std::string> Columns() const override { return names_; }

    Error Next(std::vector<Value>& dest) override {
        if (!st_) return ErrRowsClosed;
        SQLRETURN rc = SQLFetch(st_);
        if (rc == SQL_NO_DATA) return io::ErrEOF;
        if (!SQL_SUCCEEDED(rc)) return odbcError("SQLFetch", SQL_HANDLE_STMT, st_);
        dest.resize(types_.size());
        for (size_t i = 0; i < types_.size(); ++i) {
            auto col = SQLUSMALLINT(i + 1);
            SQLLEN ind = 0;
            switch (types_[i]) {
                case SQL_BIT: {
                    unsigned char b = 0;
                    rc = SQLGetData(st_, col, SQL_C_BIT, &b, sizeof b, &ind);
                    if (!SQL_SUCCEEDED(rc)) return odbcError("SQLGetData", SQL_HANDLE_STMT, st_);
                    dest[i] = ind == SQL_NULL_DATA ? Value() : Value(b != 0);
                    break;
                }
                case SQL_TINYINT:
                case SQL_SMALLINT:
                case SQL_INTEGER:
                case SQL_BIGINT: {
                    SQLBIGINT v = 0;
                    rc = SQLGetData(st_, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
                    if (!SQL_SUCCEEDED(rc)) return odbcError("SQLGetData", SQL_HANDLE_STMT, st_);
                    dest[i] = ind == SQL_NULL_DATA ? Value() : Value(int64_t(v));
                    break;
                }
                case SQL_REAL:
                case SQL_FLOAT:
                case SQL_DOUBLE: {
                    double v = 0;
                    rc = SQLGetData(st_, col, SQL_C_DOUBLE, &v, sizeof v, &ind);
                    if (!SQL_SUCCEEDED(rc)) return odbcError("SQLGetData", SQL_HANDLE_STMT, st_);
                    dest[i] = ind == SQL_NULL_DATA ? Value() : Value(v);
                    break;
                }
                case SQL_TYPE_DATE:
                case SQL_TYPE_TIMESTAMP:
                case SQL_DATETIME: {
                    SQL_TIMESTAMP_STRUCT ts{};
                    rc = SQLGetData(st_, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
                    if (!SQL_SUCCEEDED(rc)) return odbcError("SQLGetData", SQL_HANDLE_STMT, st_);
                    if (ind == SQL_NULL_DATA) {
                        dest[i] = Value();
                    } else {
                        dest[i] = Time::FromCivil(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                                                  ts.fraction, Zone::UTC());
                    }
                    break;
                }
                case SQL_BINARY:
                case SQL_VARBINARY:
                case SQL_LONGVARBINARY: {
                    auto r = readChunks(col, SQL_C_BINARY);
                    if (!r.ok()) return r.error();
                    dest[i] = std::move(r).value();
                    break;
                }
                default: {
                    auto r = readChunks(col, SQL_C_WCHAR);
                    if (!r.ok()) return r.error();
                    dest[i] = std::move(r).value();
                }
            }
        }
        return Error();
    }

    Error Close() override {
        if (!st_) return Error();
        if (owned_) owned_.reset();
        else SQLFreeStmt(st_, SQL_CLOSE);
        st_ = nullptr;
        return Error();
    }

private:
    // A text or binary column in parts; the empty value for NULL.
    Result<Value> readChunks(SQLUSMALLINT col, SQLSMALLINT ctype) {
        std::string out;
        // Wide text is converted once at the end, so that a surrogate pair
        // split between two parts stays one character.
        std::vector<SQLWCHAR> wide16;
        std::vector<SQLWCHAR> wbuf(4096);
        std::vector<char> bbuf(16384);
        for (;;) {
            SQLLEN ind = 0;
            SQLRETURN rc;
            if (ctype == SQL_C_WCHAR) {
                rc = SQLGetData(st_, col, SQL_C_WCHAR, wbuf.data(), SQLLEN(wbuf.size() * sizeof(SQLWCHAR)), &ind);
            } else {
                rc = SQLGetData(st_, col, SQL_C_BINARY, bbuf.data(), SQLLEN(bbuf.size()), &ind);
            }
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc)) return odbcError("SQLGetData", SQL_HANDLE_STMT, st_);
            if (ind == SQL_NULL_DATA) return Value();
            bool wide = ctype == SQL_C_WCHAR;
            size_t room = wide ? (wbuf.size() - 1) * sizeof(SQLWCHAR) : bbuf.size();
            bool more = ind == SQL_NO_TOTAL || size_t(ind) > room;
            size_t take = more ? room : size_t(ind);
            if (wide) wide16.insert(wide16.end(), wbuf.data(), wbuf.data() + take / sizeof(SQLWCHAR));
            else out.append(bbuf.data(), take);
            if (!more) break;
        }
        if (ctype == SQL_C_WCHAR) appendUTF8(out, wide16.data(), wide16.size());
        return Value(std::move(out));
    }

    ODBCStatement owned_;
    SQLHSTMT st_;
    std::vector<std::string> names_;
    std::vector<SQLSMALLINT> types_;
};

class odbcConn;

class odbcStmt : public driver::Stmt {
public:
    odbcStmt(odbcConn* conn, ODBCStatement st) : conn_(conn), handle_(std::move(st)), st_(handle_.get()) {
        SQLSMALLINT n = 0;
        if (SQL_SUCCEEDED(SQLNumParams(st_, &n))) numParams_ = n;
    }
    ~odbcStmt() override { IgnoreError(Close()); }  // a destructor has no one to report to

    Error run(Args args);

    Result<ExecResult> Exec(Args args) override {
        if (Error err = run(args)) return err;
        SQLLEN count = -1;
        SQLRowCount(st_, &count);
        SQLFreeStmt(st_, SQL_CLOSE);
        return ExecResult(count, count >= 0);
    }
    Result<std::unique_ptr<driver::Rows>> Query(Args args) override {
        if (Error err = run(args)) return err;
        return std::unique_ptr<driver::Rows>(std::make_unique<odbcRows>(st_));
    }
    Error Close() override {
        handle_.reset();
        st_ = nullptr;
        return Error();
    }
    // The statement handle now belongs to the caller (a Rows).
    ODBCStatement release() {
        st_ = nullptr;
        return std::move(handle_);
    }

private:
    odbcConn* conn_;
    ODBCStatement handle_;
    SQLHSTMT st_;  // handle_'s, while the statement is open
    int numParams_ = -1;
    std::vector<bool> described_;
    std::vector<std::pair<SQLULEN, SQLSMALLINT>> stampDecl_;  // column size, digits
};

class odbcConn : public driver::Conn {
public:
    explicit odbcConn(ODBCConnection dbc) : handle_(std::move(dbc)), dbc_(handle_.get()) {}
    ~odbcConn() override { IgnoreError(Close()); }  // a destructor has no one to report to

    SQLHDBC handle() { return dbc_; }
    void markBadIf(const Error& err) {
        if (auto* e = As<ODBCError>(err)) {
            for (const auto& r : e->Records()) {
                if (HasPrefix(r.state, "08")) bad_ = true;
            }
        }
    }

    Error Ping() override {
        if (!dbc_) return ErrConnDone;
        SQLUINTEGER dead = SQL_CD_FALSE;
        SQLRETURN rc = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
        if (SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE) {
            bad_ = true;
            return New("odbc: the connection is dead");
        }
        return Error();
    }

    Result<ODBCStatement> prepare(std::string_view query) {
        SQLHSTMT handle = SQL_NULL_HSTMT;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &handle))) {
            Error err = odbcError("SQLAllocHandle", SQL_HANDLE_DBC, dbc_);
            markBadIf(err);
            return err;
        }
        ODBCStatement st(handle);
        std::u16string w = toUTF16(query);
        SQLRETURN rc = SQLPrepareW(st.get(), reinterpret_cast<SQLWCHAR*>(w.data()), SQLINTEGER(w.size()));
        if (!SQL_SUCCEEDED(rc)) {
            Error err = odbcError("SQLPrepare", SQL_HANDLE_STMT, st.get());
            markBadIf(err);
            return err;
        }
        return st;
    }

    Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
        auto st = prepare(query);
        if (!st.ok()) return st.error();
        return std::unique_ptr<driver::Stmt>(std::make_unique<odbcStmt>(this, std::move(st).value()));
    }

    Result<ExecResult> Exec(std::string_view query, Args args) override {
        auto st = prepare(query);
        if (!st.ok()) return st.error();
        odbcStmt s(this, std::move(st).value());
        return s.Exec(args);
    }

    Result<std::unique_ptr<driver::Rows>> Query(std::string_view query, Args args) override {
        auto st = prepare(query);
        if (!st.ok()) return st.error();
        odbcStmt s(this, std::move(st).value());
        if (Error err = s.run(args)) return err;
        return std::unique_ptr<driver::Rows>(std::make_unique<odbcRows>(s.release()));
    }

    Error Begin() override { return setAutocommit(false); }
    Error Commit() override { return endTran(SQL_COMMIT, "SQLEndTran"); }
    Error Rollback() override { return endTran(SQL_ROLLBACK, "SQLEndTran"); }
    bool IsBad() const override { return bad_ || !dbc_; }
    Error Close() override {
        if (!dbc_) return Error();
        handle_.reset();
        dbc_ = nullptr;
        return Error();
    }

private:
    Error setAutocommit(bool on) {
        SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
                                         SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) {
            Error err = odbcError("SQLSetConnectAttr", SQL_HANDLE_DBC, dbc_);
            markBadIf(err);
            return err;
        }
        return Error();
    }
    Error endTran(SQLSMALLINT how, const char* api) {
        SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
        Error err;
        if (!SQL_SUCCEEDED(rc)) {
            err = odbcError(api, SQL_HANDLE_DBC, dbc_);
            markBadIf(err);
        }
        Error err2 = setAutocommit(true);
        if (err2 && !err) {
            bad_ = true;
            err = err2;
        }
        return err;
    }

    ODBCConnection handle_;
    SQLHDBC dbc_;  // handle_'s, while the connection is open
    bool bad_ = false;
};

Error odbcStmt::run(Args args) {
    if (!st_) return ErrStmtClosed;
    if (numParams_ >= 0 && size_t(numParams_) != args.size()) return ArgCountError(size_t(numParams_), args.size());
    SQLFreeStmt(st_, SQL_RESET_PARAMS);
    ParamBuffers pb;
    size_t n = args.size();
    pb.texts.resize(n);
    pb.stamps.resize(n);
    pb.ind.assign(n, 0);
    pb.bits.assign(n, 0);
    if (described_.size() != n) {
        described_.assign(n, false);
        stampDecl_.assign(n, {23, 3});
    }
    for (size_t i = 0; i < n; ++i) {
        auto idx = SQLUSMALLINT(i + 1);
        const Value& v = args[i];
        SQLRETURN rc = SQL_SUCCESS;
        switch (KindOf(v)) {
            case ValueKind::Empty:
                pb.ind[i] = SQL_NULL_DATA;
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &pb.ind[i]);
                break;
            case ValueKind::Bool:
                pb.bits[i] = std::get<bool>(v) ? 1 : 0;
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &pb.bits[i], 0, nullptr);
                break;
            case ValueKind::Time: {
                if (!described_[i]) {
                    // Ask the driver how the parameter is declared; keep three
                    // digits when it cannot tell or declares no timestamp.
                    described_[i] = true;
                    SQLSMALLINT type = 0, digits = 0, nullable = 0;
                    SQLULEN size = 0;
                    if (SQL_SUCCEEDED(SQLDescribeParam(st_, idx, &type, &size, &digits, &nullable)) &&
                        (type == SQL_TYPE_TIMESTAMP || type == SQL_DATETIME) && digits >= 0 && digits <= 9) {
                        stampDecl_[i] = {SQLULEN(digits ? 20 + digits : 19), digits};
                    }
                }
                Civil c = std::get<Time>(v).Fields();
                auto& ts = pb.stamps[i];
                ts.year = SQLSMALLINT(c.year);
                ts.month = SQLUSMALLINT(c.month);
                ts.day = SQLUSMALLINT(c.day);
                ts.hour = SQLUSMALLINT(c.hour);
                ts.minute = SQLUSMALLINT(c.minute);
                ts.second = SQLUSMALLINT(c.second);
                int64_t unit = 1;
                for (int d = stampDecl_[i].second; d < 9; ++d) unit *= 10;
                ts.fraction = SQLUINTEGER(c.nanosecond - c.nanosecond % unit);
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                      stampDecl_[i].first, stampDecl_[i].second, &ts, sizeof ts, nullptr);
                break;
            }
            case ValueKind::Double:
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                                      const_cast<double*>(&std::get<double>(v)), 0, nullptr);
                break;
            case ValueKind::Int32:
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                      const_cast<int32_t*>(&std::get<int32_t>(v)), 0, nullptr);
                break;
            case ValueKind::Int64:
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0,
                                      const_cast<int64_t*>(&std::get<int64_t>(v)), 0, nullptr);
                break;
            case ValueKind::Text: {
                pb.texts[i] = toUTF16(std::get<std::string>(v));
                size_t chars = pb.texts[i].size();
                pb.ind[i] = SQLLEN(chars * sizeof(SQLWCHAR));
                SQLSMALLINT sqlType = chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
                rc = SQLBindParameter(st_, idx, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, chars ? chars : 1, 0,
                                      pb.texts[i].data(), pb.ind[i], &pb.ind[i]);
                break;
            }
        }
        if (!SQL_SUCCEEDED(rc)) return odbcError("SQLBindParameter", SQL_HANDLE_STMT, st_);
    }
    SQLRETURN rc = SQLExecute(st_);
    if (rc == SQL_NO_DATA || SQL_SUCCEEDED(rc)) return Error();
    Error err = odbcError("SQLExecute", SQL_HANDLE_STMT, st_);
    conn_->markBadIf(err);
    SQLFreeStmt(st_, SQL_CLOSE);
    return err;
}

class odbcConnector : public driver::Connector {
public:
    explicit odbcConnector(std::string dsn) : dsn_(std::move(dsn)) {}
    Result<std::unique_ptr<driver::Conn>> Connect() override {
        static Mutex envMu;
        SQLHENV env;
        {
            MutexLock lock(&envMu);
            env = sharedEnv();
        }
        if (env == SQL_NULL_HENV) return New("odbc: cannot allocate the ODBC environment");
        SQLHDBC handle = SQL_NULL_HDBC;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &handle))) {
            return odbcError("SQLAllocHandle", SQL_HANDLE_ENV, env);
        }
        ODBCConnection dbc(handle);
        std::u16string w = toUTF16(dsn_);
        SQLSMALLINT outLen = 0;
        SQLRETURN rc = SQLDriverConnectW(dbc.get(), nullptr, reinterpret_cast<SQLWCHAR*>(w.data()),
                                         SQLSMALLINT(w.size()), nullptr, 0, &outLen, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) return odbcError("SQLDriverConnect", SQL_HANDLE_DBC, dbc.get());
        return std::unique_ptr<driver::Conn>(std::make_unique<odbcConn>(std::move(dbc)));
    }

private:
    std::string dsn_;
};

}  // namespace

Result<std::unique_ptr<driver::Connector>> openODBC(std::string_view dsn) {
    return std::unique_ptr<driver::Connector>(std::make_unique<odbcConnector>(std::string(dsn)));
}

}  // namespace platform::sql
