// The "mysql" driver on MariaDB Connector/C.
//
// Connection string: user:password@tcp(host:port)/database?options
//   - The user information ends at the last "@" before the address; the
//     password may hold ":" and "@". Both may be empty.
//   - The address: "tcp(host:port)", "tcp(host)" (port 3306), or left out
//     (TCP to 127.0.0.1:3306). The driver always speaks TCP, never the unix
//     socket, even for the host name localhost.
//   - The database name follows the last "/", percent-decoded; the options
//     follow the first "?" after it, "key=value" joined by "&", values
//     percent-decoded.
// Options:
//   loc=<zone>           instants are written as their wall clock in this
//                        zone (a name of the time-zone database, "UTC" or
//                        "Local"), and date-times read back are taken in it;
//                        UTC when absent
//   charset=<name>       the connection's character set (default utf8mb4)
//   timeout=<duration>   connect time-out ("10s", "1m30s", "500ms")
//   readTimeout=<d>      time-out of each network read
//   writeTimeout=<d>     time-out of each network write
// Any other option is an error when the pool opens.
//
// Statements with arguments run as server-side prepared statements; those
// without run as plain queries. Values: the empty value binds NULL, booleans
// as TINYINT 1 or 0, integers, doubles and texts as such, instants as
// DATETIME with microseconds.
#include <mysql.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/io.h"
#include "platform/query_escape.h"
#include "platform/sql/driver_errors.h"
#include "platform/sql/drivers.h"
#include "platform/sql/mariadb_handles.h"
#include "platform/text.h"
#include "platform/url.h"

namespace platform::sql {

namespace {

// Client error numbers that check takes as a lost or unusable connection. After one of them the
// connection is marked bad and IsBad stays true.
bool isConnectionError(unsigned n) {
    return n == CR_SERVER_GONE_ERROR || n == CR_SERVER_LOST || n == CR_CONNECTION_ERROR ||
           n == CR_CONN_HOST_ERROR || n == 2055 /* CR_SERVER_LOST_EXTENDED */ || n == CR_COMMANDS_OUT_OF_SYNC;
}

// The connection's last error, with its number, SQLSTATE and message. The message is put in its
// shown form by MySQLError's constructor.
Error connError(MYSQL* m) {
    return MakeError<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// The same for a prepared statement, whose errors are read from the statement handle, not the
// connection.
Error stmtError(MYSQL_STMT* s) {
    return MakeError<MySQLError>(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Decodes each "%" followed by two hex digits. Any other "%" is kept as it is: "my%20db" gives "my
// db", while "50%zz" and a "%4" at the end stay unchanged.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = HexDigitValue(s[i + 1]), l = HexDigitValue(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += char(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// A duration such as "10s", "1m30s", "500ms" or "1.5s", in milliseconds.
Result<int64_t> parseDuration(std::string_view s) {
    // The text is read as alternating number and unit, and the parts are summed: "1m30s" is
    // 1×60000 + 30×1000 = 90000 ms.
    if (s.empty()) return New("empty duration");
    double total = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
        // A unit with no number before it, such as "s" or "1ms s", is rejected here.
        if (start == i) return Errorf("invalid duration %q", std::string(s));
        double num = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
        size_t u = i;
        while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
        // The unit runs up to the next digit or dot. "µs" is matched by its UTF-8 bytes, and any
        // unit not listed, including an empty one as in "10", is an error.
        std::string_view unit = s.substr(u, i - u);
        double ms;
        if (unit == "h") ms = 3600e3;
        else if (unit == "m") ms = 60e3;
        else if (unit == "s") ms = 1e3;
        else if (unit == "ms") ms = 1;
        else if (unit == "us" || unit == "µs") ms = 1e-3;
        else if (unit == "ns") ms = 1e-6;
        else return Errorf("invalid duration %q", std::string(s));
        total += num * ms;
    }
    // Rounded up, so any positive duration, even "1us" (0.001 ms), gives at least 1 ms.
    return int64_t(std::ceil(total));
}

// The defaults stand wherever the connection string leaves a part out. A timeout of 0 means the
// option is never passed to the library.
struct Config {
    std::string user, password, host = "127.0.0.1", database, charset = "utf8mb4";
    unsigned port = 3306;
    Zone loc;
    unsigned connectTimeout = 0, readTimeout = 0, writeTimeout = 0;  // seconds, 0 = driver default
};

// Trace: for "u:p@ss@tcp([::1]:3307)/db", the last "/" splits off "db". The last "@" leaves user
// info "u:p@ss", and the first ":" in it gives user "u" and password "p@ss". The address gives
// host "::1" and port 3307.
Result<Config> parseDSN(std::string_view dsn) {
    Config c;
    size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        return New("mysql: invalid connection string: missing the \"/\" before the database name");
    }
    std::string_view head = dsn.substr(0, slash);
    std::string_view tail = dsn.substr(slash + 1);
    // The last "@" is used, so a password may itself contain "@".
    size_t at = head.rfind('@');
    std::string_view addr = head;
    if (at != std::string_view::npos) {
        std::string_view userinfo = head.substr(0, at);
        addr = head.substr(at + 1);
        // The first ":" is used, so a password may contain ":". Without any ":" the whole user
        // info is the user and the password stays empty.
        size_t colon = userinfo.find(':');
        c.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) c.password = std::string(userinfo.substr(colon + 1));
    }
    if (!addr.empty()) {
        size_t paren = addr.find('(');
        if (paren == std::string_view::npos || addr.back() != ')') {
            return New("mysql: invalid connection string: the address must be written tcp(host:port)");
        }
        std::string_view net = addr.substr(0, paren);
        if (net != "tcp") return Errorf("mysql: unsupported network %q (only tcp)", std::string(net));
        // Takes the text between "tcp(" and the closing ")"; the check above guarantees that ")"
        // is the last character.
        std::string_view hp = addr.substr(paren + 1, addr.size() - paren - 2);
        if (!hp.empty()) {
            std::string_view host = hp, port;
            // A bracketed host, as in "[::1]:3307", may hold colons of its own; only a ":" right
            // after "]" starts the port.
            if (hp.front() == '[') {
                size_t close = hp.find(']');
                if (close == std::string_view::npos) return New("mysql: invalid connection string: unclosed \"[\"");
                host = hp.substr(1, close - 1);
                std::string_view rest = hp.substr(close + 1);
                if (!rest.empty()) {
                    if (rest.front() != ':') return New("mysql: invalid connection string: bad address");
                    port = rest.substr(1);
                }
            } else {
                // Without brackets the last ":" starts the port, so "db.example:3307" splits into
                // host "db.example" and port "3307".
                size_t colon = hp.rfind(':');
                if (colon != std::string_view::npos) {
                    host = hp.substr(0, colon);
                    port = hp.substr(colon + 1);
                }
            }
            // "tcp()" or "tcp(:3307)" keeps the default host.
            if (!host.empty()) c.host = std::string(host);
            if (!port.empty()) {
                auto p = ParseInt(port, 32);
                // Any port outside 1 to 65535, or one that is not a number, is rejected.
                if (!p.ok() || p.value() < 1 || p.value() > 65535) {
                    return Errorf("mysql: invalid port %q", std::string(port));
                }
                c.port = unsigned(p.value());
            }
        }
    }
    size_t q = tail.find('?');
    // With no "?", q is npos and the whole tail is the database name.
    c.database = percentDecode(tail.substr(0, q));
    std::string_view options = q == std::string_view::npos ? std::string_view() : tail.substr(q + 1);
    // Options are applied in order, so a key given twice takes its last value. The first unknown
    // key ends the parse with an error.
    for (const QueryPair& option : SplitQuery(options)) {
        std::string key(option.Key);
        std::string val = percentDecode(option.Value);
        if (key == "loc") {
            auto z = Zone::Load(val);
            if (!z.ok()) return Errorf("mysql: invalid loc %q: %s", val, z.error());
            c.loc = z.value();
        } else if (key == "charset") {
            // Only letters, digits and "_" are accepted, and the name must not be empty.
            bool ok = !val.empty();
            for (char ch : val) {
                if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') ok = false;
            }
            if (!ok) return Errorf("mysql: invalid charset %q", val);
            c.charset = val;
        } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
            auto d = parseDuration(val);
            if (!d.ok() || d.value() < 0) return Errorf("mysql: invalid %s %q: use a duration such as 30s", key, val);
            // Rounded up to whole seconds: 1500 ms gives 2, 500 ms gives 1, and 0 gives 0, which
            // leaves the library's default.
            unsigned secs = unsigned((d.value() + 999) / 1000);
            if (key == "timeout") c.connectTimeout = secs;
            else if (key == "readTimeout") c.readTimeout = secs;
            else c.writeTimeout = secs;
        } else {
            return Errorf(
                "mysql: unknown option %q in connection string (supported: charset, loc, readTimeout, "
                "timeout, writeTimeout)",
                key);
        }
    }
    return c;
}

// Argument buffers of a statement's runs; they must live until a run ends.
// A statement keeps them from run to run: a batch statement runs with the
// same argument count many times, and building them anew cost an allocation
// and a clearing of four arrays per run.
struct ParamBuffers {
    // Parallel to the arguments. times, tinies and lengths hold converted values that the binds at
    // the same index point into.
    std::vector<MYSQL_BIND> binds;
    std::vector<MYSQL_TIME> times;
    std::vector<signed char> tinies;
    std::vector<unsigned long> lengths;
};

void bindParams(ParamBuffers& pb, Args args, const Zone& loc) {
    size_t n = args.size();
    // New arrays only when the argument count changes. Otherwise the same storage is reused, and
    // the pointers set below stay valid.
    if (pb.binds.size() != n) {
        pb.binds.assign(n, MYSQL_BIND{});
        pb.times.assign(n, MYSQL_TIME{});
        pb.tinies.assign(n, 0);
        pb.lengths.assign(n, 0);
    }
    for (size_t i = 0; i < n; ++i) {
        MYSQL_BIND& b = pb.binds[i];
        // Only these members are ever set below; the rest stay as cleared
        // (the library copies the array and does not write to it).
        b.buffer = nullptr;
        b.buffer_length = 0;
        b.length = nullptr;
        // Doubles, integers and texts are bound by pointer straight into the argument values. The
        // arguments must therefore live until the execute, which run does in the same call as this
        // binding.
        const Value& v = args[i];
        switch (KindOf(v)) {
            case ValueKind::Empty: b.buffer_type = MYSQL_TYPE_NULL; break;
            case ValueKind::Bool:
                // Booleans are sent as TINYINT 1 or 0 from a byte kept in the buffers.
                pb.tinies[i] = std::get<bool>(v) ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &pb.tinies[i];
                break;
            case ValueKind::Time: {
                // The instant's wall clock in the connection's zone. Nanoseconds are cut to
                // microseconds: 123456789 ns becomes 123456 µs.
                Civil c = std::get<Time>(v).FieldsIn(loc);
                MYSQL_TIME& t = pb.times[i];
                t.year = unsigned(c.year);
                t.month = unsigned(c.month);
                t.day = unsigned(c.day);
                t.hour = unsigned(c.hour);
                t.minute = unsigned(c.minute);
                t.second = unsigned(c.second);
                t.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
                t.time_type = MYSQL_TIMESTAMP_DATETIME;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &t;
                break;
            }
            case ValueKind::Double:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = const_cast<double*>(&std::get<double>(v));
                break;
            case ValueKind::Int32:
                b.buffer_type = MYSQL_TYPE_LONG;
                b.buffer = const_cast<int32_t*>(&std::get<int32_t>(v));
                break;
            case ValueKind::Int64:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = const_cast<int64_t*>(&std::get<int64_t>(v));
                break;
            case ValueKind::Text: {
                const std::string& s = std::get<std::string>(v);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = const_cast<char*>(s.data());
                b.buffer_length = s.size();
                // The length is passed explicitly, so a text with zero bytes inside is sent whole.
                pb.lengths[i] = s.size();
                b.length = &pb.lengths[i];
                break;
            }
        }
    }
}

// Turns a fetched date or time into a Value, using the column's own type to tell TIME from
// date-times.
Value timeValue(const MYSQL_TIME& t, enum_field_types type, const Zone& loc) {
    if (type == MYSQL_TYPE_TIME) {
        // A TIME is a duration, not an instant, so it is kept as text. Days fold into hours: day
        // 1, hour 2 gives "26:…", with a "-" prefix when negative.
        std::string s = Sprintf("%s%02d:%02d:%02d", t.neg ? "-" : "", t.hour + t.day * 24, t.minute, t.second);
        if (t.second_part) s += Sprintf(".%06d", t.second_part);
        return s;
    }
    // A date with a zero year, month or day names no instant. It is returned as text such as
    // "0000-00-00 00:00:00".
    if (t.year == 0 || t.month == 0 || t.day == 0) {
        return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    }
    // Any other date-time is read as a wall clock in the connection's zone.
    return Time::FromCivil(int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second),
                           int64_t(t.second_part) * 1000, loc);
}

// YEAR is counted as an integer type, so it comes back as a number.
bool isIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool isTimeType(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
           t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_NEWDATE;
}

// Rows of a plain query (text protocol), buffered on the client.
class textRows : public driver::Rows {
public:
    // Owns the stored result. The zone is used to read date-time texts.
    textRows(MySQLResult res, Zone loc) : res_(std::move(res)), loc_(std::move(loc)) {}
    ~textRows() override { IgnoreError(Close()); }  // a destructor has no one to report to
    std::vector<std::string> Columns() const override {
        std::vector<std::string> cols;
        unsigned n = mysql_num_fields(res_.get());
        MYSQL_FIELD* f = mysql_fetch_fields(res_.get());
        for (unsigned i = 0; i < n; ++i) cols.emplace_back(f[i].name);
        return cols;
    }
    Error Next(std::vector<Value>& dest) override {
        // After Close every Next returns ErrRowsClosed.
        if (!res_) return ErrRowsClosed;
        MYSQL_ROW row = mysql_fetch_row(res_.get());
        if (!row) return io::ErrEOF;
        unsigned n = mysql_num_fields(res_.get());
        unsigned long* lens = mysql_fetch_lengths(res_.get());
        MYSQL_FIELD* f = mysql_fetch_fields(res_.get());
        dest.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            // A null pointer in the row is SQL NULL and becomes the empty value.
            if (!row[i]) {
                dest[i] = std::monostate{};
                continue;
            }
            std::string s(row[i], lens[i]);
            enum_field_types t = f[i].type;
            // An unsigned BIGINT is left as text, since its values may exceed int64. Integer text
            // that fails to parse also falls through to text.
            if (isIntegerType(t) && !(f[i].flags & UNSIGNED_FLAG && t == MYSQL_TYPE_LONGLONG)) {
                auto r = ParseInt(s, 64);
                if (r.ok()) {
                    dest[i] = r.value();
                    continue;
                }
            } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
                dest[i] = std::strtod(s.c_str(), nullptr);
                continue;
            } else if (t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP) {
                auto r = ParseTimeText(s);
                if (r.ok()) {
                    Civil c = r.value().Fields();
                    dest[i] = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, loc_);
                    continue;
                }
            }
            dest[i] = std::move(s);
        }
        return Error();
    }
    Error Close() override {
        // Freeing the result makes later Next calls fail with ErrRowsClosed, and a second Close
        // does nothing.
        res_.reset();
        return Error();
    }

private:
    MySQLResult res_;
    Zone loc_;
};

// Rows of a prepared statement (binary protocol), buffered on the client.
class stmtRows : public driver::Rows {
public:
    // Rows of a prepared statement that stays.
    stmtRows(MYSQL_STMT* st, Zone loc) : st_(st), loc_(std::move(loc)) {}
    // Rows of a statement of their own, closed with them.
    stmtRows(MySQLStatement st, Zone loc) : owned_(std::move(st)), st_(owned_.get()), loc_(std::move(loc)) {}
    ~stmtRows() override { IgnoreError(Close()); }  // a destructor has no one to report to

    // Must run after the statement was executed and its result stored. The max_length used below
    // is filled by mysql_stmt_store_result only because prepare set STMT_ATTR_UPDATE_MAX_LENGTH.
    Error init() {
        // A statement that yields no result set cannot give rows.
        if (mysql_stmt_field_count(st_) == 0) return New("mysql: the statement returned no rows");
        meta_.reset(mysql_stmt_result_metadata(st_));
        if (!meta_) return stmtError(st_);
        unsigned n = mysql_num_fields(meta_.get());
        MYSQL_FIELD* f = mysql_fetch_fields(meta_.get());
        binds_.assign(n, MYSQL_BIND{});
        ints_.assign(n, 0);
        doubles_.assign(n, 0);
        times_.assign(n, MYSQL_TIME{});
        lengths_.assign(n, 0);
        nulls_.assign(n, 0);
        bufs_.assign(n, std::string());
        for (unsigned i = 0; i < n; ++i) {
            MYSQL_BIND& b = binds_[i];
            b.is_null = &nulls_[i];
            b.length = &lengths_[i];
            enum_field_types t = f[i].type;
            // Every integer type is fetched into one int64, with the column's unsigned flag, so
            // Next handles a single case.
            if (isIntegerType(t)) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &ints_[i];
                b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) ? 1 : 0;
            } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles_[i];
            } else if (isTimeType(t)) {
                // TIME keeps its own type so timeValue can tell it apart. The date types are all
                // fetched as DATETIME.
                b.buffer_type = t == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
                b.buffer = &times_[i];
            } else {
                // Sized to the longest value in the stored result, and at least 1 byte, so the
                // buffer is never empty.
                bufs_[i].resize(std::max<unsigned long>(f[i].max_length, 1));
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = bufs_[i].data();
                b.buffer_length = bufs_[i].size();
            }
        }
        // The library writes each fetched row into the buffers these binds point at. None of the
        // vectors may be resized from here until Close.
        if (mysql_stmt_bind_result(st_, binds_.data())) return stmtError(st_);
        return Error();
    }

    std::vector<std::string> Columns() const override {
        std::vector<std::string> cols;
        unsigned n = mysql_num_fields(meta_.get());
        MYSQL_FIELD* f = mysql_fetch_fields(meta_.get());
        for (unsigned i = 0; i < n; ++i) cols.emplace_back(f[i].name);
        return cols;
    }

    Error Next(std::vector<Value>& dest) override {
        if (!st_) return ErrRowsClosed;
        // MYSQL_DATA_TRUNCATED, reported because the connection asks for truncation reports, is
        // neither NO_DATA nor 1, so it goes on. Long strings are handled by the length check
        // below.
        int rc = mysql_stmt_fetch(st_);
        if (rc == MYSQL_NO_DATA) return io::ErrEOF;
        if (rc == 1) return stmtError(st_);
        unsigned n = unsigned(binds_.size());
        MYSQL_FIELD* f = mysql_fetch_fields(meta_.get());
        dest.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            if (nulls_[i]) {
                dest[i] = std::monostate{};
                continue;
            }
            MYSQL_BIND& b = binds_[i];
            switch (b.buffer_type) {
                case MYSQL_TYPE_LONGLONG:
                    // An unsigned value above the int64 range arrives negative and is returned as
                    // decimal text: a stored -1 becomes "18446744073709551615".
                    if (b.is_unsigned && ints_[i] < 0) dest[i] = std::to_string(uint64_t(ints_[i]));
                    else dest[i] = ints_[i];
                    break;
                case MYSQL_TYPE_DOUBLE: dest[i] = doubles_[i]; break;
                case MYSQL_TYPE_TIME:
                // The column's original type is passed, not the bind's, so TIME still comes out as
                // text.
                case MYSQL_TYPE_DATETIME: dest[i] = timeValue(times_[i], f[i].type, loc_); break;
                default: {
                    unsigned long len = lengths_[i];
                    // The length the library reports is the full value's length, even when the
                    // buffer holds only its start. A longer value is fetched again whole into a
                    // buffer of exactly that size.
                    if (len > bufs_[i].size()) {
                        // Longer than the column's reported maximum: fetch it whole.
                        std::string whole(len, '\0');
                        MYSQL_BIND fb{};
                        unsigned long got = 0;
                        fb.buffer_type = MYSQL_TYPE_STRING;
                        fb.buffer = whole.data();
                        fb.buffer_length = len;
                        fb.length = &got;
                        if (mysql_stmt_fetch_column(st_, &fb, i, 0)) return stmtError(st_);
                        dest[i] = std::move(whole);
                    } else {
                        dest[i] = std::string(bufs_[i].data(), len);
                    }
                }
            }
        }
        return Error();
    }

    // A borrowed statement only has its result freed and stays open for further runs. An owned one
    // is closed by resetting owned_. Setting st_ to null makes a second Close a no-op.
    Error Close() override {
        if (!st_) return Error();
        meta_.reset();
        mysql_stmt_free_result(st_);
        owned_.reset();
        st_ = nullptr;
        return Error();
    }

private:
    // Empty for rows of a borrowed statement. It is declared before st_ because the owning
    // constructor initialises st_ from owned_.get().
    MySQLStatement owned_;
    MYSQL_STMT* st_;
    Zone loc_;
    MySQLResult meta_;
    std::vector<MYSQL_BIND> binds_;
    std::vector<int64_t> ints_;
    std::vector<double> doubles_;
    std::vector<MYSQL_TIME> times_;
    std::vector<unsigned long> lengths_;
    std::vector<my_bool> nulls_;
    std::vector<std::string> bufs_;
};

// Declared ahead, because mysqlStmt reaches the connection's zone and check.
class mysqlConn;

class mysqlStmt : public driver::Stmt {
public:
    // conn_ is not owned; the statement reads the zone from it and reports errors through it.
    mysqlStmt(mysqlConn* conn, MySQLStatement st) : conn_(conn), handle_(std::move(st)), st_(handle_.get()) {}
    ~mysqlStmt() override { IgnoreError(Close()); }  // a destructor has no one to report to
    Result<ExecResult> Exec(Args args) override;
    Result<std::unique_ptr<driver::Rows>> Query(Args args) override;
    // Closing the handle makes every later run return ErrStmtClosed.
    Error Close() override {
        handle_.reset();
        st_ = nullptr;
        return Error();
    }
    // Gives up the handle to a new owner; the statement is closed then.
    MySQLStatement releaseHandle() {
        st_ = nullptr;
        return std::move(handle_);
    }

    // Runs the statement with the arguments; shared by Exec and Query.
    Error run(Args args);

private:
    // Not owned; the connection must outlive its statements.
    mysqlConn* conn_;
    MySQLStatement handle_;
    MYSQL_STMT* st_;  // handle_'s, while the statement is open
    // Kept from run to run, so repeated runs with the same argument count reuse the bind arrays.
    ParamBuffers params_;
};

class mysqlConn : public driver::Conn {
public:
    // m_ mirrors handle_ and is set to null by Close, which is how Ping, simple and IsBad tell a
    // closed connection.
    mysqlConn(MySQLConnection m, Zone loc) : handle_(std::move(m)), m_(handle_.get()), loc_(std::move(loc)) {}
    ~mysqlConn() override { IgnoreError(Close()); }  // a destructor has no one to report to

    const Zone& loc() const { return loc_; }
    MYSQL* handle() { return m_; }

    // Returns the error unchanged, after noting a lost connection (bad_) or a deadlock victim
    // (error 1213, which rolls back the transaction).
    Error check(Error err) {
        if (auto* e = As<MySQLError>(err)) {
            if (isConnectionError(e->Number())) bad_ = true;
            // A deadlock victim's whole transaction is rolled back by the
            // server. The status flags come only with successful answers, so
            // the error itself must say so.
            if (e->Number() == 1213) txRolledBack_ = true;
        }
        return err;
    }

    // A failed ping goes through check, so a lost connection also marks it bad.
    Error Ping() override {
        if (!m_) return ErrConnDone;
        if (mysql_ping(m_)) return check(connError(m_));
        return Error();
    }

    // Besides preparing, asks the library to fill each column's max_length when a result is
    // stored. stmtRows::init sizes its string buffers from that value.
    Result<MySQLStatement> prepare(std::string_view query) {
        MySQLStatement st(mysql_stmt_init(m_));
        // A handle that could not be made is reported from the connection's error state, since
        // there is no statement to ask.
        if (!st) return check(connError(m_));
        if (mysql_stmt_prepare(st.get(), query.data(), query.size())) return check(stmtError(st.get()));
        my_bool update = 1;
        mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update);
        return st;
    }

    Result<std::unique_ptr<driver::Stmt>> Prepare(std::string_view query) override {
        auto st = prepare(query);
        if (!st.ok()) return st.error();
        return std::unique_ptr<driver::Stmt>(std::make_unique<mysqlStmt>(this, std::move(st).value()));
    }

    // Without arguments the text is sent as a plain query. With arguments it is prepared and run
    // once.
    Result<ExecResult> Exec(std::string_view query, Args args) override {
        if (args.empty()) {
            if (mysql_real_query(m_, query.data(), query.size())) return check(connError(m_));
            // Drain any result a statement without arguments produced.
            do {
                MySQLResult res(mysql_store_result(m_));
                // A null result counts as an error only when the statement should have had
                // columns; otherwise it simply had no result set.
                if (!res && mysql_field_count(m_) != 0) return check(connError(m_));
            } while (mysql_next_result(m_) == 0);
            if (mysql_errno(m_)) return check(connError(m_));
            // The affected-row count is that of the last result drained.
            return ExecResult(int64_t(mysql_affected_rows(m_)), true);
        }
        auto st = prepare(query);
        if (!st.ok()) return st.error();
        // The temporary statement closes its handle when this function returns.
        mysqlStmt s(this, std::move(st).value());
        return s.Exec(args);
    }

    Result<std::unique_ptr<driver::Rows>> Query(std::string_view query, Args args) override {
        if (args.empty()) {
            if (mysql_real_query(m_, query.data(), query.size())) return check(connError(m_));
            MySQLResult res(mysql_store_result(m_));
            if (!res) {
                // No result with zero fields means the query ran but returned no result set, as an
                // UPDATE does.
                if (mysql_field_count(m_) != 0) return check(connError(m_));
                return New("mysql: the statement returned no rows");
            }
            return std::unique_ptr<driver::Rows>(std::make_unique<textRows>(std::move(res), loc_));
        }
        auto st = prepare(query);
        if (!st.ok()) return st.error();
        mysqlStmt s(this, std::move(st).value());
        // Runs the statement and stores its result on the client before the rows take the handle.
        if (Error err = s.run(args)) return err;
        // The rows own the handle from here on, also when setting them up
        // fails: exactly one of the two closes it.
        auto rows = std::make_unique<stmtRows>(s.releaseHandle(), loc_);
        // If init fails, the rows still own the handle, and their destructor closes it.
        if (Error err = rows->init()) return err;
        return std::unique_ptr<driver::Rows>(std::move(rows));
    }

    // Clears the deadlock mark left by a previous transaction.
    Error Begin() override {
        txRolledBack_ = false;
        return simple("START TRANSACTION");
    }
    // The deadlock mark is left as it is here; only Begin and Rollback clear it.
    Error Commit() override { return simple("COMMIT"); }
    Error Rollback() override {
        txRolledBack_ = false;
        return simple("ROLLBACK");
    }
    // After a deadlock the server has already rolled back, so this reports no transaction even if
    // a status flag says otherwise. A status that cannot be read is taken as an open transaction.
    bool InTransaction() const override {
        if (!m_ || txRolledBack_) return false;
        unsigned int status = 0;
        if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }
    // A closed connection counts as bad too.
    bool IsBad() const override { return bad_ || !m_; }
    // Closing twice is harmless, since resetting an empty handle does nothing.
    Error Close() override {
        handle_.reset();
        m_ = nullptr;
        return Error();
    }

private:
    // Runs a statement text that has no arguments and no result, reporting errors through check.
    Error simple(const char* text) {
        if (!m_) return ErrConnDone;
        if (mysql_real_query(m_, text, std::strlen(text))) return check(connError(m_));
        return Error();
    }

    // The connection handle is owned here; m_ is the raw pointer used for calls and is null after
    // Close.
    MySQLConnection handle_;
    MYSQL* m_;  // handle_'s, while the connection is open
    Zone loc_;
    // bad_ is only ever set, never cleared, so a connection once lost stays bad.
    bool bad_ = false;
    // Set by check on a deadlock, cleared by Begin and Rollback.
    bool txRolledBack_ = false;
};

// Shared by Exec and Query: bind, execute, then store any result on the client.
Error mysqlStmt::run(Args args) {
    if (!st_) return ErrStmtClosed;
    unsigned long want = mysql_stmt_param_count(st_);
    // A mismatch is reported before anything is sent to the server.
    if (want != args.size()) return ArgCountError(want, args.size());
    if (!args.empty()) {
        bindParams(params_, args, conn_->loc());
        // Binding and execute follow at once, while the arguments the binds point into are still
        // alive.
        if (mysql_stmt_bind_param(st_, params_.binds.data())) return conn_->check(stmtError(st_));
    }
    if (mysql_stmt_execute(st_)) return conn_->check(stmtError(st_));
    // Storing the result buffers it on the client and fills max_length. Statements without
    // columns, such as an INSERT, skip this.
    if (mysql_stmt_field_count(st_) > 0) {
        if (mysql_stmt_store_result(st_)) return conn_->check(stmtError(st_));
    }
    return Error();
}

Result<ExecResult> mysqlStmt::Exec(Args args) {
    if (Error err = run(args)) return err;
    // The count is taken before the result is freed.
    int64_t affected = int64_t(mysql_stmt_affected_rows(st_));
    // Frees any stored result, so the statement can be run again.
    if (mysql_stmt_field_count(st_) > 0) mysql_stmt_free_result(st_);
    // A count that is negative as int64 is passed with false as the second argument.
    return ExecResult(affected, affected >= 0);
}

// The rows borrow this statement's handle and do not own it. Their Close frees only the result.
Result<std::unique_ptr<driver::Rows>> mysqlStmt::Query(Args args) {
    if (Error err = run(args)) return err;
    auto rows = std::make_unique<stmtRows>(st_, conn_->loc());
    if (Error err = rows->init()) return err;
    return std::unique_ptr<driver::Rows>(std::move(rows));
}

// mysql_library_init runs at most once per process, before the first connection, even when
// connections are opened from several threads.
std::once_flag libraryInit;

class mysqlConnector : public driver::Connector {
public:
    explicit mysqlConnector(Config c) : c_(std::move(c)) {}
    // Each call opens a new connection with the parsed settings; on any failure the handle is
    // closed as owned goes out of scope.
    Result<std::unique_ptr<driver::Conn>> Connect() override {
        std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
        MySQLConnection owned(mysql_init(nullptr));
        if (!owned) return New("mysql: out of memory");
        MYSQL* m = owned.get();
        unsigned proto = MYSQL_PROTOCOL_TCP;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
        mysql_options(m, MYSQL_SET_CHARSET_NAME, c_.charset.c_str());
        my_bool report = 1;
        // With truncation reports on, a string longer than its buffer makes the fetch return
        // MYSQL_DATA_TRUNCATED, which stmtRows::Next handles.
        mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report);
        if (c_.connectTimeout) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &c_.connectTimeout);
        if (c_.readTimeout) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &c_.readTimeout);
        if (c_.writeTimeout) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &c_.writeTimeout);
        // CLIENT_MULTI_RESULTS lets one query return several result sets, which Exec without
        // arguments drains in turn.
        if (!mysql_real_connect(m, c_.host.c_str(), c_.user.c_str(), c_.password.c_str(),
                                c_.database.empty() ? nullptr : c_.database.c_str(), c_.port, nullptr,
                                CLIENT_MULTI_RESULTS)) {
            // Reported without check, since there is no connection object yet to mark.
            return connError(m);
        }
        return std::unique_ptr<driver::Conn>(std::make_unique<mysqlConn>(std::move(owned), c_.loc));
    }

private:
    Config c_;
};

}  // namespace

// The connection string is parsed once, so its errors show when the driver is opened. Every
// Connect then reuses the same Config.
Result<std::unique_ptr<driver::Connector>> openMySQL(std::string_view dsn) {
    auto c = parseDSN(dsn);
    if (!c.ok()) return c.error();
    return std::unique_ptr<driver::Connector>(std::make_unique<mysqlConnector>(std::move(c).value()));
}

}  // namespace platform::sql
