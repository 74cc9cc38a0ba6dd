/*
 * Turns field text into typed values: booleans, dates and date-times, clock times, doubles, 32-
 * and 64-bit integers, and strings, either cut to kStringLimit bytes or kept whole. Each type's
 * convert writes into a caller's Value and returns an error instead of throwing; empty text gives
 * a zero value for every type but the string types. Date and time text is checked at fixed byte
 * positions chosen by its length, and the layout constants serve only to word the syntax errors.
 * DataTypeFor looks names up in a registry of static instances built once.
 */
#include "twc/datatypes.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <unordered_map>

#include "platform/text.h"
#include "platform/utf8.h"

namespace twc {

using platform::Errorf;
using platform::Result;
using platform::Time;
using platform::Value;
using platform::Zone;

namespace {

// The layouts only name the expected form in "invalid syntax" errors; parsing never reads them.
constexpr const char* kDateLayout = "2006-01-02";
constexpr const char* kDateTimeLayout = "2006-01-02T15:04:05.000-07:00";
constexpr const char* kDateTimeSecondsLayout = "2006-01-02T15:04:05.000-07:00:00";
constexpr const char* kTimeLayout = "15:04:05";

// Reads n digits at s[at]; false when one is not a digit.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    // Callers must have checked the text's length: no bound on at+n is tested here.
    if (n == 2) {
        // Most fields of a time are two digits: no loop for them.
        unsigned a = static_cast<unsigned char>(s[at]) - unsigned{'0'};
        unsigned b = static_cast<unsigned char>(s[at + 1]) - unsigned{'0'};
        if (a > 9 || b > 9) return false;
        out = static_cast<int>(a * 10 + b);
        return true;
    }
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

platform::Error timeSyntax(std::string_view text, const char* layout) {
    return Errorf("parsing time %s as %q: invalid syntax", platform::QuoteOutside(text), layout);
}

platform::Error timeRange(std::string_view text, const char* what) {
    return Errorf("parsing time %s: %s out of range", platform::QuoteOutside(text), what);
}

// hh:mm:ss at s[at]; an error text when it does not read.
platform::Error clock(std::string_view s, size_t at, const char* layout, int& h, int& m, int& sec) {
    // Needs eight bytes from at. Syntax is checked before range, so "24:00:00" reads as digits and
    // then fails as "hour out of range".
    if (s[at + 2] != ':' || s[at + 5] != ':' || !digits(s, at, 2, h) || !digits(s, at + 3, 2, m) ||
        !digits(s, at + 6, 2, sec)) {
        return timeSyntax(s, layout);
    }
    if (h > 23) return timeRange(s, "hour");
    if (m > 59) return timeRange(s, "minute");
    if (sec > 59) return timeRange(s, "second");
    return platform::Error();
}

// Only a is lowered, so b must already be lower case: "INF" matches "inf", but nothing matches
// "Inf".
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDec(char c) { return c >= '0' && c <= '9'; }

// Whether s is a well-formed unsigned floating-point literal: decimal digits
// with an optional fraction and exponent, or "0x" hex digits with an optional
// fraction and a required binary exponent.
bool wellFormed(std::string_view s, bool hex) {
    // mant counts digits on both sides of the point, so "1." and ".5" pass but "." alone fails. A
    // hex literal needs its 'p' exponent: "0x1p3" passes, "0x1" fails. Anything left over fails.
    size_t i = hex ? 2 : 0, n = s.size();
    auto isDigit = [hex](char c) { return hex ? isHex(c) : isDec(c); };
    size_t mant = 0;
    while (i < n && isDigit(s[i])) ++i, ++mant;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && isDigit(s[i])) ++i, ++mant;
    }
    if (mant == 0) return false;
    if (i < n && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t ex = 0;
        while (i < n && isDec(s[i])) ++i, ++ex;
        if (ex == 0) return false;
    } else if (hex) {
        return false;
    }
    return i == n;
}

// strtod in the C locale: only for the rare literal that from_chars reports
// as out of range, to tell an overflow from an underflow.
double strtodC(const std::string& s, int& err) {
    // The C locale is made once and kept, so the decimal point is '.' whatever locale the process
    // runs in.
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    errno = 0;
    double d = strtod_l(s.c_str(), nullptr, c);
    err = errno;
    return d;
}

}  // namespace

Result<double> parseDouble(std::string_view text) {
    auto syntax = [&] { return Errorf("parsing %s: invalid syntax", platform::QuoteOutside(text)); };
    if (text.empty()) return syntax();
    std::string_view s = text;
    bool negative = false, sign = false;
    // The sign is taken off first and put back at the end, so from_chars and wellFormed only ever
    // see an unsigned literal.
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        sign = true;
        s.remove_prefix(1);
    }
    if (equalFold(s, "inf") || equalFold(s, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // NaN is accepted only unsigned: "-nan" and "+nan" fall through to wellFormed and fail as
    // syntax.
    if (!sign && equalFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
    bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (!wellFormed(s, hex)) return syntax();
    double d = 0;
    // from_chars in hex format takes no "0x" prefix, so it is stripped here; strtod below is given
    // s with its prefix.
    std::string_view body = hex ? s.substr(2) : s;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d,
                             hex ? std::chars_format::hex : std::chars_format::general);
    // For "1e400" strtod returns infinity and the value is refused; for "1e-400" it returns zero
    // or a subnormal, which is kept.
    if (r.ec == std::errc::result_out_of_range) {
        int err = 0;
        d = strtodC(std::string(s), err);
        if (std::isinf(d)) return Errorf("parsing %s: value out of range", platform::QuoteOutside(text));
        // An underflow reads as the nearest value, zero or subnormal.
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return syntax();
    }
    return negative ? -d : d;
}

size_t truncatedLength(std::string_view text) {
    // Backs up from kStringLimit while the byte there continues a UTF-8 sequence, so the cut falls
    // on a character's first byte. Example: with a three-byte character starting at
    // kStringLimit-1, the result is kStringLimit-1.
    if (text.size() <= kStringLimit) return text.size();
    size_t cut = kStringLimit;
    while (cut > 0 && platform::IsContinuationByte(static_cast<unsigned char>(text[cut]))) --cut;
    return cut;
}

namespace {

// Sets out to the text, reusing its buffer when it already holds one.
void setText(Value& out, std::string_view text) {
    // Assigning into the existing string keeps its capacity when out already holds a string.
    if (auto* s = std::get_if<std::string>(&out)) s->assign(text.data(), text.size());
    else out.emplace<std::string>(text);
}

}  // namespace

platform::Error booleanType::convert(std::string_view text, const Zone*, Value& out) const {
    // Only the exact text "true" is true; "TRUE", "1" and empty text are all false.
    out = text == "true";
    return {};
}

platform::Error dateTimeType::convert(std::string_view text, const Zone* zone, Value& out) const {
    if (text.empty()) {
        out = Time();
        return {};
    }
    size_t n = text.size();
    // Length 10 is a date, 29 adds .mmm and a ±hh:mm offset, and 32 a ±hh:mm:ss offset; any other
    // length is refused before a byte is read.
    const char* layout = n == 10 ? kDateLayout : n == 29 ? kDateTimeLayout : kDateTimeSecondsLayout;
    if (n != 10 && n != 29 && n != 32) return Errorf("invalid date: %s", platform::ShowOutside(text));
    int year, month, day;
    if (text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, year) || !digits(text, 5, 2, month) ||
        !digits(text, 8, 2, day)) {
        return timeSyntax(text, layout);
    }
    int h = 0, m = 0, sec = 0, ms = 0, offset = 0;
    if (n > 10) {
        // The fraction must be exactly three digits, at 20 to 22; the clock is then read from 11.
        if (text[10] != 'T' || text[19] != '.' || !digits(text, 20, 3, ms)) return timeSyntax(text, layout);
        if (auto err = clock(text, 11, layout, h, m, sec)) return err;
        char sign = text[23];
        int oh, om, os = 0;
        if ((sign != '+' && sign != '-') || text[26] != ':' || !digits(text, 24, 2, oh) ||
            !digits(text, 27, 2, om)) {
            return timeSyntax(text, layout);
        }
        if (n == 32 && (text[29] != ':' || !digits(text, 30, 2, os))) return timeSyntax(text, layout);
        // An offset hour of 24 is accepted; only 25 and above are out of range.
        if (oh > 24) return timeRange(text, "time zone offset hour");
        if (om > 59) return timeRange(text, "time zone offset minute");
        if (os > 59) return timeRange(text, "time zone offset second");
        offset = oh * 3600 + om * 60 + os;
        if (sign == '-') offset = -offset;
    }
    // Month and day are checked only after the clock and offset, so a syntax error there is
    // reported first, and a day past its month's length, such as a 30th of February, fails here.
    if (month < 1 || month > 12) return timeRange(text, "month");
    if (day < 1 || day > platform::DaysInMonth(year, month)) return timeRange(text, "day");
    // The offset is subtracted to reach UTC: "T10:00:00.000+02:00" gives 08:00 UTC of that day.
    int64_t unix = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   h * 3600 + m * 60 + sec - offset;
    int32_t nanos = ms * 1000000;
    // A zone from the caller wins; otherwise a date alone is UTC, and a date-time keeps the fixed
    // offset written in the text.
    if (zone) out = Time(unix, nanos, *zone);
    else if (n == 10) out = Time(unix, nanos, Zone::UTC());
    else out = Time(unix, nanos, Zone::Fixed(offset));
    return {};
}

platform::Error timeType::convert(std::string_view text, const Zone*, Value& out) const {
    if (text.empty()) {
        out = Time();
        return {};
    }
    // Eight bytes "hh:mm:ss", placed on the first day of year 0 in UTC.
    if (text.size() != 8) return Errorf("invalid time: %s", platform::ShowOutside(text));
    int h, m, sec;
    if (auto err = clock(text, 0, kTimeLayout, h, m, sec)) return err;
    // Computed once on first use: "12:30:05" becomes this value plus 45005 seconds.
    static const int64_t year0 = platform::DaysFromCivil(0, 1, 1) * 86400;
    out = Time(year0 + h * 3600 + m * 60 + sec, 0, Zone::UTC());
    return {};
}

platform::Error doubleType::convert(std::string_view text, const Zone*, Value& out) const {
    if (text.empty()) {
        out = 0.0;
        return {};
    }
    auto r = parseDouble(text);
    if (!r.ok()) return r.error();
    out = r.value();
    return {};
}

platform::Error integerType::convert(std::string_view text, const Zone*, Value& out) const {
    if (text.empty()) {
        out = int32_t{0};
        return {};
    }
    // ParseInt at 32 bits, so the cast to int32_t keeps the value it returns.
    auto r = platform::ParseInt(text, 32);
    if (!r.ok()) return r.error();
    out = static_cast<int32_t>(r.value());
    return {};
}

platform::Error longType::convert(std::string_view text, const Zone*, Value& out) const {
    if (text.empty()) {
        out = int64_t{0};
        return {};
    }
    auto r = platform::ParseInt(text, 64);
    if (!r.ok()) return r.error();
    out = r.value();
    return {};
}

platform::Error stringType::convert(std::string_view text, const Zone*, Value& out) const {
    // Cut to at most kStringLimit bytes on a UTF-8 character boundary; textType keeps the whole
    // text.
    setText(out, text.substr(0, truncatedLength(text)));
    return {};
}

platform::Error textType::convert(std::string_view text, const Zone*, Value& out) const {
    setText(out, text);
    return {};
}

namespace {

// The types are function statics and the map is released from its unique_ptr and never deleted, so
// it outlives static destruction. A name given by two types would keep the later one.
const std::unordered_map<std::string_view, const DataType*>& registry() {
    static const booleanType booleanT;
    static const dateTimeType dateTimeT;
    static const timeType timeT;
    static const doubleType doubleT;
    static const integerType integerT;
    static const longType longT;
    static const stringType stringT;
    static const textType textT;
    static const auto* types = [] {
        auto* m = std::make_unique<std::unordered_map<std::string_view, const DataType*>>().release();
        for (const DataType* t : std::initializer_list<const DataType*>{
                 &booleanT, &dateTimeT, &timeT, &doubleT, &integerT, &longT, &stringT, &textT}) {
            (*m)[t->Type()] = t;
        }
        return m;
    }();
    return *types;
}

}  // namespace

// Any unknown name falls back to the string type, so a lookup always yields a type.
const DataType& DataTypeFor(std::string_view name) {
    const auto& types = registry();
    auto it = types.find(name);
    if (it != types.end()) return *it->second;
    return *types.at("string");
}

}  // namespace twc
