/*
 * Parses dates in three forms: a plain YYYY-MM-DD day, an RFC 3339 date-time, and a date
 * expression that starts at "now" or at an absolute date followed by "||" and then applies a chain
 * of +, - and / steps with units. One scanner cursor serves both hand-written readers and builds
 * their error messages, which give positions counted from 1. parseDateAt tries the forms in that
 * order and reduces each result to the start of its day, returned in UTC. parseDate is parseDateAt
 * with the current time. exprParser holds its "now" by reference, so it must not outlive the Time
 * passed in.
 */
#include "kestrum/config/dates.h"

#include <cstdint>
#include <string>

#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Time;
using platform::Zone;

namespace {

// C++ division truncates toward zero, so this subtracts one when the remainder is nonzero and the
// signs differ. For example, floorDiv(-1, 86400) is -1, which puts one second before the epoch in
// the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over a text for the two hand-written readers. Positions in
// messages count from 1.
class scanner {
public:
    explicit scanner(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    size_t pos() const { return pos_; }
    void seek(size_t p) { pos_ = p; }
    bool done() const { return pos_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool accept(char c) {
        if (done() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool accept(std::string_view s) {
        if (text_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }
    size_t digitRun() const {
        size_t n = 0;
        while (pos_ + n < text_.size() && isDigit(text_[pos_ + n])) ++n;
        return n;
    }
    // Exactly n digits, or -1 (and no move) when they are not there.
    int fixed(size_t n) {
        // Needs at least n digits, not exactly n: fixed(2) on "123" returns 12 and leaves the
        // scanner on '3'.
        if (digitRun() < n) return -1;
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (text_[pos_ + i] - '0');
        pos_ += n;
        return v;
    }
    // What stands at a position, for messages.
    std::string found(size_t at) const {
        if (at >= text_.size()) return "end of text";
        // Quotes the whole remaining text from that position, not a single character.
        return platform::Quote(text_.substr(at));
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinUnix = -62167219200;
constexpr int64_t kMaxUnix = 253402300799;

// A plain "2006-01-02" that names a real day.
bool plainDate(std::string_view text, Time& out) {
    // Exactly ten characters, so both "2024-1-05" and a date with trailing text are rejected.
    if (text.size() != 10) return false;
    scanner s(text);
    int y = s.fixed(4);
    if (y < 0 || !s.accept('-')) return false;
    int m = s.fixed(2);
    if (m < 1 || m > 12 || !s.accept('-')) return false;
    int d = s.fixed(2);
    // Uses the real month length, so "2023-02-29" is refused here and then falls through to the
    // other readers.
    if (d < 1 || d > platform::DaysInMonth(y, m) || !s.done()) return false;
    out = Time(platform::DaysFromCivil(y, m, d) * 86400, 0, Zone::UTC());
    return true;
}

}  // namespace

Time startOfDay(const Time& t) {
    // Adds the zone offset to get wall-clock seconds, floors them to a day, and uses the result as
    // Unix seconds. For 2024-03-10T01:00+02:00 (23:00Z the day before), the result is
    // 2024-03-10T00:00Z, which is the local calendar day at UTC midnight.
    int64_t local = t.UnixSeconds() + t.Offset();
    return Time(floorDiv(local, 86400) * 86400, 0, t.Location());
}

Result<Time> parseRFC3339(std::string_view text) {
    scanner s(text);
    auto fail = [&](size_t at, std::string_view problem) {
        return Errorf("cannot parse %q as an RFC 3339 date-time: %s at position %d, found %s", text, problem, at + 1,
                      s.found(at));
    };
    struct fieldSpec {
        size_t digits;
        int lo, hi;
        const char* missing;
        const char* range;
        char sep;  // expected before the field, 0 for none
        const char* sepMissing;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    int* outs[] = {&y, &mo, &d, &h, &mi, &sec};
    const fieldSpec specs[] = {
        {4, 0, 9999, "expected a four-digit year", "year out of range", 0, nullptr},
        {2, 1, 12, "expected a two-digit month", "month out of range", '-', "expected \"-\""},
        {2, 1, 31, "expected a two-digit day", "day out of range", '-', "expected \"-\""},
        {2, 0, 23, "expected a two-digit hour", "hour out of range", 'T', "expected \"T\""},
        {2, 0, 59, "expected two-digit minutes", "minutes out of range", ':', "expected \":\""},
        {2, 0, 59, "expected two-digit seconds", "seconds out of range", ':', "expected \":\""},
    };
    // Reads year, month, day, hour, minutes and seconds in order, checking each field's separator
    // before its digits; the year has no separator.
    for (size_t i = 0; i < 6; ++i) {
        const fieldSpec& f = specs[i];
        if (f.sep && !s.accept(f.sep)) return fail(s.pos(), f.sepMissing);
        size_t at = s.pos();
        int v = s.fixed(f.digits);
        if (v < 0) return fail(at, f.missing);
        // The day bound depends on the year and month already read, so "2023-02-30" fails with
        // "day out of range" at the day's position.
        int hi = i == 2 ? platform::DaysInMonth(y, mo) : f.hi;
        if (v < f.lo || v > hi) return fail(at, f.range);
        *outs[i] = v;
    }
    int64_t nanos = 0;
    if (s.accept('.')) {
        size_t at = s.pos();
        size_t n = s.digitRun();
        if (n == 0) return fail(at, "expected fraction digits");
        // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After the ninth
        // digit the scale reaches 0, so further digits are accepted but add nothing.
        int64_t scale = 100000000;
        for (size_t i = 0; i < n; ++i, scale /= 10) nanos += (text[at + i] - '0') * scale;
        s.seek(at + n);
    }
    int offset = 0;
    bool utc = false;
    size_t zoneAt = s.pos();
    if (s.accept('Z')) {
        utc = true;
    } else if (s.peek() == '+' || s.peek() == '-') {
        int sign = s.peek() == '-' ? -1 : 1;
        s.accept(s.peek());
        size_t at = s.pos();
        int oh = s.fixed(2);
        if (oh < 0) return fail(at, "expected two-digit offset hours");
        if (oh > 23) return fail(at, "offset hours out of range");
        if (!s.accept(':')) return fail(s.pos(), "expected \":\"");
        at = s.pos();
        int om = s.fixed(2);
        if (om < 0) return fail(at, "expected two-digit offset minutes");
        if (om > 59) return fail(at, "offset minutes out of range");
        // The offset is in seconds with its sign, e.g. "-05:30" gives -19800.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return fail(zoneAt, "expected \"Z\" or a numeric offset");
    }
    if (!s.done()) return fail(s.pos(), "unexpected text after the date-time");
    // Subtracting the offset turns wall time into Unix time: 12:00+02:00 becomes 10:00Z.
    int64_t secs = platform::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    // "Z" gives the UTC zone, while "+00:00" gives a fixed zone with offset zero.
    return Time(secs, static_cast<int32_t>(nanos), utc ? Zone::UTC() : Zone::Fixed(offset));
}

namespace {

class exprParser {
public:
    exprParser(std::string_view text, const Time& now) : s_(text), now_(now) {}

    Result<Time> run() {
        Time t;
        // "now" takes the caller's time as it is; any other start must be an absolute date, and
        // that date must be followed by "||".
        if (s_.accept("now")) {
            t = now_;
        } else {
            if (Error err = absolute(t)) return err;
            if (!s_.accept("||")) return fail(s_.pos(), "expected \"||\" after the date");
        }
        while (!s_.done()) {
            size_t at = s_.pos();
            char op = s_.peek();
            // Each step is an operator, an optional count that defaults to 1, and a unit, as in
            // "-3d" or "/M".
            if (op != '+' && op != '-' && op != '/') return fail(at, "expected \"+\", \"-\" or \"/\"");
            s_.accept(op);
            size_t countAt = s_.pos();
            int64_t count = 1;
            if (s_.digitRun() > 0) {
                // Capping the count at twelve digits keeps the accumulation below 10^12, well
                // within int64, before maxCount checks it against the unit.
                if (s_.digitRun() > 12) return fail(countAt, "count out of range");
                count = 0;
                while (isDigit(s_.peek())) {
                    count = count * 10 + (s_.peek() - '0');
                    s_.accept(s_.peek());
                }
            }
            size_t unitAt = s_.pos();
            std::string unit;
            if (Error err = readUnit(unit)) return err;
            if (op == '/') {
                // A "/" step only truncates, so "/2d" is rejected while "/1d" is the same as "/d".
                if (count != 1) return fail(countAt, "a truncation takes no count other than 1");
                if (unit == "b") return fail(unitAt, "business days cannot be truncated");
                t = truncate(t, unit);
            } else {
                if (count > maxCount(unit)) return fail(countAt, "count out of range");
                t = move(t, unit, op == '-' ? -count : count);
            }
            int year = t.Fields().year;
            // The year is checked after every step, and the error points at that step's operator.
            if (year < 0 || year > 9999) return fail(at, "date out of range");
        }
        return t;
    }

private:
    Error fail(size_t at, std::string_view problem) const {
        return Errorf("invalid date expression %q: %s at position %d, found %s", s_.text(), problem, at + 1,
                      s_.found(at));
    }

    Error readUnit(std::string& unit) {
        size_t at = s_.pos();
        if (s_.done()) return fail(at, "expected a unit");
        char c = s_.peek();
        switch (c) {
            case 'y': case 'Q': case 'M': case 'w': case 'b': case 'd': case 'h': case 'H': case 'm': case 's':
                s_.accept(c);
                // "H" is read as "h", and "f" followed by "y" or "Q" is read as "y" or "Q"; each
                // unit ends up as a single letter that the switches below test.
                unit = c == 'H' ? "h" : std::string(1, c);
                return Error();
            case 'f':
                s_.accept(c);
                if (s_.accept('y')) unit = "y";
                else if (s_.accept('Q')) unit = "Q";
                else return fail(at, "unknown unit");
                return Error();
            default:
                return fail(at, "unknown unit");
        }
    }

    // Counts that keep a move inside years 0 to 9999.
    static int64_t maxCount(const std::string& unit) {
        // The year cap matches the 10000-year span, the quarter cap is four per year and the month
        // cap twelve per year; the default case serves "s".
        switch (unit[0]) {
            case 'y': return 10000;
            case 'Q': return 40000;
            case 'M': return 120000;
            case 'w': return 530000;
            case 'd': return 3660000;
            case 'b': return 2620000;
            case 'h': return 87700000;
            case 'm': return 5262000000;
            default: return 315620000000;
        }
    }

    static Time move(const Time& t, const std::string& unit, int64_t n) {
        // Narrowing to int is enough for the calendar units because maxCount holds them far below
        // int range; even weeks times 7 stay under 3,710,000.
        int c = static_cast<int>(n);
        switch (unit[0]) {
            case 'y': return t.AddDate(c, 0, 0);
            case 'Q': return t.AddDate(0, 3 * c, 0);
            case 'M': return t.AddDate(0, c, 0);
            case 'w': return t.AddDate(0, 0, 7 * c);
            case 'd': return t.AddDate(0, 0, c);
            case 'b': return businessDays(t, n);
            // Hours, minutes and seconds move the Unix seconds directly instead of going through
            // AddDate.
            case 'h': return Time(t.UnixSeconds() + n * 3600, t.Nanosecond(), t.Location());
            case 'm': return Time(t.UnixSeconds() + n * 60, t.Nanosecond(), t.Location());
            default: return Time(t.UnixSeconds() + n, t.Nanosecond(), t.Location());
        }
    }

    // Steps a calendar day at a time, counting the days that are no Saturday
    // or Sunday. Every seven days hold five of them, so whole weeks are
    // taken at once, leaving one to five counted days to step.
    static Time businessDays(Time t, int64_t n) {
        if (n == 0) return t;
        int sign = n < 0 ? -1 : 1;
        int64_t left = n < 0 ? -n : n;
        // (left - 1) / 5 leaves between one and five counted days for the loop. For n = 12, weeks
        // is 2, so the time jumps 14 days and then steps until two more weekdays have been
        // counted. For n = 5, no weeks are skipped.
        int64_t weeks = (left - 1) / 5;
        t = t.AddDate(0, 0, static_cast<int>(sign * 7 * weeks));
        left -= weeks * 5;
        while (left > 0) {
            t = t.AddDate(0, 0, sign);
            int wd = t.Fields().weekday;
            // Weekdays 0 and 6 are the ones not counted.
            if (wd != 0 && wd != 6) --left;
        }
        return t;
    }

    static Time truncate(const Time& t, const std::string& unit) {
        platform::Civil c = t.Fields();
        const Zone& z = t.Location();
        switch (unit[0]) {
            case 'y': return Time::FromCivil(c.year, 1, 1, 0, 0, 0, 0, z);
            // Rounds the month down to the first month of its quarter: month 8 gives 7 / 3 * 3 + 1
            // = 7.
            case 'Q': return Time::FromCivil(c.year, (c.month - 1) / 3 * 3 + 1, 1, 0, 0, 0, 0, z);
            case 'M': return Time::FromCivil(c.year, c.month, 1, 0, 0, 0, 0, z);
            // With weekday 0 on Sunday, (weekday + 6) % 7 is the number of days since Monday, so a
            // Sunday goes back 6 days and a Monday goes back 0.
            case 'w': return Time::FromCivil(c.year, c.month, c.day - (c.weekday + 6) % 7, 0, 0, 0, 0, z);
            case 'd': return Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, z);
            // Hours and minutes are truncated on Unix seconds rather than on the zone's wall
            // clock.
            case 'h': return Time(floorDiv(t.UnixSeconds(), 3600) * 3600, 0, z);
            case 'm': return Time(floorDiv(t.UnixSeconds(), 60) * 60, 0, z);
            // For seconds, only the nanoseconds are dropped.
            default: return Time(t.UnixSeconds(), 0, z);
        }
    }

    // An absolute anchor date, before its "||".
    Error absolute(Time& out) {
        size_t run = s_.digitRun();
        // A leading run of five or more digits is read as epoch milliseconds, and exactly four
        // digits as a year. Reading starts at index 0 because absolute is only called at the start
        // of the text.
        if (run >= 5) {
            if (run > 15) return fail(0, "millisecond count out of range");
            int64_t ms = 0;
            for (size_t i = 0; i < run; ++i) ms = ms * 10 + (s_.text()[i] - '0');
            // Checks ms / 1000 against kMaxUnix, the latest second allowed, so a millisecond count
            // past year 9999 is refused.
            if (ms / 1000 > kMaxUnix) return fail(0, "millisecond count out of range");
            s_.seek(run);
            // The remainder of 1000 becomes nanoseconds, and the time is shown in the zone of
            // "now".
            out = Time::Unix(ms / 1000, (ms % 1000) * 1000000).In(now_.Location());
            return Error();
        }
        if (run != 4) return fail(0, "expected \"now\" or a date");
        int year = s_.fixed(4), month = 1, day = 1, hour = 0, minute = 0, second = 0;
        int64_t nanos = 0;
        Zone zone = now_.Location();
        // Reads exactly two digits into v and checks them against lo to hi, reporting at the
        // position where the field starts.
        auto two = [&](int lo, int hi, const char* missing, const char* range, int& v) -> Error {
            size_t at = s_.pos();
            v = s_.fixed(2);
            if (v < 0) return fail(at, missing);
            if (v < lo || v > hi) return fail(at, range);
            return Error();
        };
        // Each later part is read only when its separator is present, so "2024", "2024-05" and
        // "2024-05-06T10" are all valid, with missing parts taking month 1, day 1 and a zero time.
        if (s_.accept('-')) {
            if (Error e = two(1, 12, "expected a two-digit month", "month out of range", month)) return e;
            if (s_.accept('-')) {
                if (Error e = two(1, platform::DaysInMonth(year, month), "expected a two-digit day",
                                  "day out of range", day))
                    return e;
                if (s_.accept('T')) {
                    if (Error e = two(0, 23, "expected a two-digit hour", "hour out of range", hour)) return e;
                    if (s_.accept(':')) {
                        if (Error e = two(0, 59, "expected two-digit minutes", "minutes out of range", minute))
                            return e;
                        if (s_.accept(':')) {
                            if (Error e = two(0, 59, "expected two-digit seconds", "seconds out of range", second))
                                return e;
                            if (s_.accept('.')) {
                                size_t at = s_.pos();
                                size_t n = s_.digitRun();
                                if (n == 0) return fail(at, "expected one to three fraction digits");
                                // at + 3 points at the fourth fraction digit, the first one that
                                // is too many.
                                if (n > 3) return fail(at + 3, "more than three fraction digits");
                                int64_t scale = 100000000;
                                for (size_t i = 0; i < n; ++i, scale /= 10) nanos += (s_.text()[at + i] - '0') * scale;
                                s_.seek(at + n);
                            }
                        }
                    }
                    // Without a zone suffix, the zone of "now" set above is kept.
                    if (s_.accept('Z')) {
                        zone = Zone::UTC();
                    } else if (s_.peek() == '+' || s_.peek() == '-') {
                        int sign = s_.peek() == '-' ? -1 : 1;
                        s_.accept(s_.peek());
                        int oh = 0, om = 0;
                        if (Error e = two(0, 23, "expected two-digit offset hours", "offset hours out of range", oh))
                            return e;
                        if (!s_.accept(':')) return fail(s_.pos(), "expected \":\"");
                        if (Error e = two(0, 59, "expected two-digit offset minutes", "offset minutes out of range",
                                          om))
                            return e;
                        zone = Zone::Fixed(sign * (oh * 3600 + om * 60));
                    }
                }
            }
        }
        out = Time::FromCivil(year, month, day, hour, minute, second, nanos, zone);
        return Error();
    }

    scanner s_;
    // A reference to the caller's time, so the parser must not outlive it; parseDateExpression
    // uses it only as a temporary.
    const Time& now_;
};

}  // namespace

Result<Time> parseDateExpression(std::string_view text, const Time& now) { return exprParser(text, now).run(); }

Result<Time> parseDateAt(std::string_view text, const Time& now) {
    // "today" and "yesterday" are rewritten as expressions and then go through the expression
    // reader.
    if (text == "today") text = "now/d";
    else if (text == "yesterday") text = "now/d-1d";
    Time day;
    // A plain date is already midnight UTC, so it is returned as it is.
    if (plainDate(text, day)) return day;
    Result<Time> rfc = parseRFC3339(text);
    // An RFC 3339 time is reduced to the start of its local day and returned in UTC.
    if (rfc.ok()) return startOfDay(rfc.value()).UTC();
    // Only texts that start with "now" or contain "||" reach the expression reader; any other
    // failure reports the RFC 3339 error, e.g. for "2024-13-01".
    if (!platform::HasPrefix(text, "now") && text.find("||") == std::string_view::npos) return rfc.error();
    Result<Time> t = parseDateExpression(text, now);
    if (!t.ok()) return t.error();
    return startOfDay(t.value()).UTC();
}

Result<Time> parseDate(std::string_view text) { return parseDateAt(text, Time::Now()); }

}  // namespace kestrum
