/*
 * Formats values into text with printf-like verbs, and turns outside text into forms fit to show:
 * quoted, cut at a character boundary, or cleaned of control characters. The format walker reads
 * each verb's flags, width and precision into a Spec and takes the next argument. formatOne
 * renders that argument, through snprintf for numeric verbs and through its plain text otherwise.
 * ErrorfArgs also collects the errors given to %w. The prefix functions cut by bytes through
 * characterCut or splitCharacterStart, then quote or clean the rest, adding the whole text's
 * length when something was left out.
 */
#include "platform/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "platform/utf8.h"

namespace platform {

namespace {

// In width and precision, -1 means none was given.
struct Spec {
    bool minus = false, plus = false, space = false, zero = false, sharp = false;
    int width = -1;
    int precision = -1;
    char verb = 0;
};

// Pads with blanks on the right under the minus flag, else on the left. Zero padding applies only
// to numbers and goes after a leading sign, so "-42" at width 6 becomes "-00042". Text already as
// wide as the width is returned unchanged.
std::string pad(std::string s, const Spec& spec, bool numeric) {
    if (spec.width < 0 || static_cast<int>(s.size()) >= spec.width) return s;
    size_t n = static_cast<size_t>(spec.width) - s.size();
    if (spec.minus) return s + std::string(n, ' ');
    if (spec.zero && numeric) {
        size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        return s.insert(signPos, std::string(n, '0'));
    }
    return std::string(n, ' ') + s;
}

// Rebuilds a printf format from the spec, with lengthAndVerb such as "lld" as its tail, and prints
// value with it into a 512-byte buffer. When snprintf reports a longer result, it prints again
// into a string of exactly that size plus the terminator, which is then trimmed. An snprintf error
// gives the empty text.
std::string cFormat(const Spec& spec, const char* lengthAndVerb, auto value) {
    std::string f = "%";
    if (spec.minus) f += '-';
    if (spec.plus) f += '+';
    if (spec.space) f += ' ';
    if (spec.zero) f += '0';
    if (spec.sharp) f += '#';
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += lengthAndVerb;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    big.resize(static_cast<size_t>(n));
    return big;
}

// The plain (%v) text of an argument.
std::string plainText(const FmtArg::Storage& v) {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const { return FormatFloat(d); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        // An error that tests false shows as <nil>.
        std::string operator()(const Error& e) const { return e ? e.Message() : "<nil>"; }
        std::string operator()(FmtArg::Nanos d) const { return FormatDuration(d); }
    };
    return std::visit(Visitor{}, v);
}

// The rendering is chosen by verb and argument type together. Any pairing not handled below,
// including the 's', 'v' and 'w' verbs, falls through to the plain text. A precision cuts that
// text to so many bytes, but only for strings, and only numbers are zero-padded.
std::string formatOne(const Spec& spec, const FmtArg::Storage& v) {
    switch (spec.verb) {
        case 'd':
            if (auto* i = std::get_if<int64_t>(&v)) return cFormat(spec, "lld", static_cast<long long>(*i));
            if (auto* u = std::get_if<uint64_t>(&v)) return cFormat(spec, "llu", static_cast<unsigned long long>(*u));
            if (auto* d = std::get_if<FmtArg::Nanos>(&v)) return cFormat(spec, "lld", static_cast<long long>(d->count()));
            break;
        case 'x':
        case 'X': {
            const char* lv = spec.verb == 'x' ? "llx" : "llX";
            if (auto* i = std::get_if<int64_t>(&v)) {
                // A negative number shows as a minus sign before the hex of its magnitude, so -255
                // under %x gives "-ff".
                if (*i < 0) return "-" + cFormat(spec, lv, static_cast<unsigned long long>(-*i));
                return cFormat(spec, lv, static_cast<unsigned long long>(*i));
            }
            if (auto* u = std::get_if<uint64_t>(&v)) return cFormat(spec, lv, static_cast<unsigned long long>(*u));
            // A string under %x or %X is shown byte by byte, two hex digits each, so "hi" becomes
            // "6869".
            if (auto* s = std::get_if<std::string>(&v)) {
                std::string out;
                const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
                for (unsigned char c : *s) {
                    out += digits[c >> 4];
                    out += digits[c & 15];
                }
                return pad(out, spec, false);
            }
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            // The verb itself serves as the snprintf conversion; integers are converted to double
            // first.
            char lv[2] = {spec.verb, 0};
            if (auto* d = std::get_if<double>(&v)) return cFormat(spec, lv, *d);
            if (auto* i = std::get_if<int64_t>(&v)) return cFormat(spec, lv, static_cast<double>(*i));
            if (auto* u = std::get_if<uint64_t>(&v)) return cFormat(spec, lv, static_cast<double>(*u));
            break;
        }
        case 'q':
            // %q quotes the plain text of any argument type, so a number is quoted too.
            return pad(Quote(plainText(v)), spec, false);
        case 'c':
            if (auto* i = std::get_if<int64_t>(&v)) {
                std::string out;
                AppendRune(out, static_cast<char32_t>(*i));
                return pad(out, spec, false);
            }
            break;
        default:
            break;
    }
    std::string s = plainText(v);
    if (spec.precision >= 0 && std::holds_alternative<std::string>(v) &&
        static_cast<size_t>(spec.precision) < s.size()) {
        s.resize(static_cast<size_t>(spec.precision));
    }
    bool numeric = std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
                   std::holds_alternative<double>(v);
    return pad(s, spec, numeric);
}

// Walks the format once. Text outside verbs is copied, each verb takes the next argument in order,
// and %% takes none. A verb with no argument left shows as %!d(MISSING) (for %d). A format that
// ends inside a verb ends the output with %!(NOVERB). Arguments left after the last verb are not
// shown.
std::string format(std::string_view f, std::initializer_list<FmtArg> args, std::vector<Error>* wrapped) {
    std::string out;
    out.reserve(f.size() + 16 * args.size());
    auto next = args.begin();
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec spec;
        for (; i < f.size(); ++i) {
            char fl = f[i];
            if (fl == '-') spec.minus = true;
            else if (fl == '+') spec.plus = true;
            else if (fl == ' ') spec.space = true;
            else if (fl == '0') spec.zero = true;
            else if (fl == '#') spec.sharp = true;
            else break;
        }
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            // A width starts at -1, so its first digit counts from 0.
            spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (f[i] - '0');
            ++i;
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // A dot without digits is a precision of 0, so %.s shows none of a string.
            spec.precision = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                spec.precision = spec.precision * 10 + (f[i] - '0');
                ++i;
            }
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        spec.verb = f[i++];
        if (spec.verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += spec.verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& arg = *next++;
        // An Error given to %w is both collected and printed. Without a wrapped list, as from
        // SprintfArgs, or for an argument that is not an Error, %w only prints.
        if (spec.verb == 'w' && wrapped) {
            if (auto* e = std::get_if<Error>(&arg.value())) wrapped->push_back(*e);
        }
        out += formatOne(spec, arg.value());
    }
    return out;
}

}  // namespace

std::string SprintfArgs(std::string_view f, std::initializer_list<FmtArg> args) {
    return format(f, args, nullptr);
}

Error ErrorfArgs(std::string_view f, std::initializer_list<FmtArg> args) {
    std::vector<Error> wrapped;
    std::string message = format(f, args, &wrapped);
    return Wrap(std::move(message), std::move(wrapped));
}

namespace {

// Where a prefix of at most limit bytes of s ends: back from the limit to the
// start of the character it falls in, so that the prefix does not end in a
// broken one. s is longer than limit.
size_t characterCut(std::string_view s, size_t limit) {
    // Steps back over at most three continuation bytes. For "aé" (61 C3 A9) with a limit of 2,
    // s[2] is the continuation A9, so the cut moves to 1 and the prefix is "a". Reading s[limit]
    // needs s to be longer than limit.
    size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0 && IsContinuationByte(static_cast<unsigned char>(s[cut])); ++back) --cut;
    return cut;
}

// Where the whole characters of a text cut off at its end stop: before the
// first bytes of a character that the cut split (a lead byte and fewer
// continuation bytes than it calls for, such as could still have been
// completed), else at its end. Bytes that no continuation would make a
// character of are the text's own and stay.
size_t splitCharacterStart(std::string_view s) {
    // Counts up to three trailing continuation bytes, then reads the byte before them as a lead to
    // learn the length it calls for. A text ending in E4 B8 has one continuation after a lead that
    // calls for three, so the cut falls before E4. A lone trailing lead such as C3 is cut at once.
    // A text of only continuation bytes is kept whole.
    size_t lead = s.size();
    size_t continuations = 0;
    while (lead > 0 && continuations < 3 && IsContinuationByte(static_cast<unsigned char>(s[lead - 1]))) {
        --lead;
        ++continuations;
    }
    if (lead == 0) return s.size();
    --lead;
    const unsigned char c = static_cast<unsigned char>(s[lead]);
    const size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    if (continuations + 1 >= need) return s.size();
    if (continuations == 0) return lead;
    // The second byte has a narrower range after some lead bytes (no
    // overlong forms, no surrogates): completed with the lowest
    // continuation bytes, the split character reads as one.
    std::string completed(s.substr(lead));
    completed.append(need - 1 - continuations, '\x80');
    return DecodeRune(completed).second == need ? lead : s.size();
}

// Appends text with every control or format character (IsControlOrFormatRune)
// as one blank, but for the line end and the tab where lineEnds keeps them,
// and every invalid UTF-8 byte as U+FFFD.
enum class lineEnds { blank, keep };

void appendCleaned(std::string& out, std::string_view text, lineEnds ends) {
    // In keep mode, tab and line feed are tested before the control check, so they pass unchanged.
    const auto kept = [ends](char32_t r) { return ends == lineEnds::keep && (r == '\n' || r == '\t'); };
    // The usual line is printable ASCII throughout: copied in one piece.
    size_t plain = 0;
    while (plain < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[plain]);
        // The fast path stops at the first byte that may need work: a control byte not kept, DEL,
        // or any non-ASCII byte. Everything after it goes through the decoder, ASCII included.
        if ((c < 0x20 && !kept(c)) || c >= 0x7F) break;
        ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    while (!text.empty()) {
        auto [r, n] = DecodeRune(text);
        if (kept(r)) {
            out += static_cast<char>(r);
        } else if (IsControlOrFormatRune(r)) {
            out += ' ';
        } else if (r == kRuneError && n == 1) {
            AppendRune(out, r);
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
}

}  // namespace

std::string QuotePrefix(std::string_view s, size_t limit) {
    // The whole text is at hand, so its length is exact, not a lower bound.
    return QuotePrefix(s, limit, TextLength{static_cast<int64_t>(s.size()), false});
}

std::string TextLength::String() const {
    if (AtLeast) return Sprintf("at least %d bytes", Bytes);
    return Sprintf("%d bytes", Bytes);
}

std::string QuotePrefix(std::string_view start, size_t limit, TextLength whole) {
    // When the text is cut, the quoted prefix is followed by the whole length. For start "abcdef",
    // limit 2 and an exact length of 6, the result is the quoted "ab" followed by "... (6 bytes)".
    if (start.size() <= limit && !whole.Exceeds(start.size())) return Quote(start);
    return Sprintf("%s... (%s)", Quote(CharacterPrefix(start, limit, whole)), whole.String());
}

std::string_view CharacterPrefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, characterCut(text, limit));
}

std::string_view CharacterPrefix(std::string_view start, size_t limit, TextLength whole) {
    // A start over the limit is cut at a character boundary below it. A start that is the whole
    // text is kept. A start that is only the beginning of a longer text loses any character its
    // end split.
    if (start.size() > limit) return CharacterPrefix(start, limit);
    if (!whole.Exceeds(start.size())) return start;
    return start.substr(0, splitCharacterStart(start));
}

std::string OneLineText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendCleaned(out, text, lineEnds::blank);
    return out;
}

std::string OneLinePrefix(std::string_view text, size_t limit) {
    return OneLinePrefix(text, limit, TextLength{static_cast<int64_t>(text.size()), false});
}

std::string OneLinePrefix(std::string_view start, size_t limit, TextLength whole) {
    if (start.size() <= limit && !whole.Exceeds(start.size())) return OneLineText(start);
    return Sprintf("%s... (%s)", OneLineText(CharacterPrefix(start, limit, whole)), whole.String());
}

std::string ShowOutside(std::string_view text) { return OneLinePrefix(text, kOutsideTextBytes); }

std::string QuoteOutside(std::string_view text) { return QuotePrefix(text, kOutsideTextBytes); }

std::string ShowOutsideProse(std::string_view text) { return OneLinePrefix(text, kOutsideProseBytes); }

std::string ShowOutsideProse(std::string_view start, TextLength whole) {
    return OneLinePrefix(start, kOutsideProseBytes, whole);
}

// Line feeds and tabs stay, so the result may span lines; other control and format characters
// become blanks.
void AppendHarmless(std::string& out, std::string_view text) { appendCleaned(out, text, lineEnds::keep); }

std::string HarmlessLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendHarmless(out, text);
    return out;
}

std::string Quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        auto [r, width] = DecodeRune(s.substr(i));
        if (r == kRuneError && width == 1) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
            continue;
        }
        i += width;
        switch (r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (IsPrintRune(r)) {
            AppendRune(out, r);
        } else if (r < 0x80) {
            out += "\\x";
            out += hex[(r >> 4) & 15];
            out += hex[r & 15];
        } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
        } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
        }
    }
    out += '"';
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool negative = ns < 0;
    // Work in unsigned so that the most negative value still renders.
    uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    auto fraction = [](uint64_t value, int digits) {
        // value in the smallest unit; digits after the decimal point, trailing zeros cut.
        uint64_t scale = 1;
        for (int k = 0; k < digits; ++k) scale *= 10;
        // For value 1005 and 3 digits, the whole part is 1 and the fraction 5 is padded to "005".
        // A fraction of 500 becomes "5" once its trailing zeros are cut.
        std::string out = std::to_string(value / scale);
        uint64_t frac = value % scale;
        if (frac != 0) {
            std::string f = std::to_string(frac);
            f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out;
    };
    std::string out;
    // 1500000ns is under 1e9, so it shows as 1.5ms, and 3723.5s splits into 1h2m3.5s. Minutes are
    // always shown once there are hours, as in 1h0m5s.
    if (u < 1000) {
        out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
        out = fraction(u, 3) + "\xC2\xB5s";
    } else if (u < 1000000000) {
        out = fraction(u, 6) + "ms";
    } else {
        uint64_t secs = u / 1000000000;
        uint64_t sub = u % 1000000000;
        uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
        std::string sec = fraction(s * 1000000000 + sub, 9) + "s";
        if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
        else if (m > 0) out = std::to_string(m) + "m" + sec;
        else out = sec;
    }
    return negative ? "-" + out : out;
}

// NaN, the infinities and the signed zeros are spelled out. Other values use to_chars with no
// precision, which gives the shortest text that reads back as the same double: fixed notation from
// 1e-4 up to 1e21, scientific outside that range.
std::string FormatFloat(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    char buf[64];
    double mag = std::fabs(d);
    std::chars_format form = (mag < 1e-4 || mag >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
    auto res = std::to_chars(buf, buf + sizeof buf, d, form);
    return std::string(buf, res.ptr);
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
    // The text may be an outside value of any size: quoted cut.
    auto syntax = [&] { return Errorf("parsing %s: invalid syntax", QuoteOutside(s)); };
    if (s.empty()) return syntax();
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return syntax();
    // Up to this many digits no value can be out of range, so the digits
    // need no overflow test: the usual case, a number for every record.
    size_t unchecked = bits >= 64 ? 18 : bits >= 32 ? 9 : 0;
    if (s.size() - i <= unchecked) {
        uint64_t v = 0;
        for (; i < s.size(); ++i) {
            // The unsigned subtraction wraps for bytes below '0', so one test against 9 rejects
            // every non-digit, signs included.
            unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
            if (d > 9) return syntax();
            v = v * 10 + d;
        }
        return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }
    // limit is 2^(bits-1), one more than the largest positive value. For bits 8, "128" overflows
    // at its last digit, since 12 > (127 - 8) / 10 = 11. "-128" passes, since 12 > 120 / 10 = 12
    // is false. After an overflow the rest is still scanned, so a later non-digit still gives the
    // syntax error.
    uint64_t limit = bits >= 64 ? (uint64_t{1} << 63) : (uint64_t{1} << (bits - 1));
    uint64_t max = negative ? limit : limit - 1;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return syntax();
        if (!overflow) {
            uint64_t digit = static_cast<uint64_t>(c - '0');
            if (value > (max - digit) / 10) overflow = true;
            else value = value * 10 + digit;
        }
    }
    if (overflow) return Errorf("parsing %s: value out of range", QuoteOutside(s));
    // 0 - value wraps in unsigned arithmetic, so the magnitude 2^63 converts to the smallest
    // int64.
    if (negative) return static_cast<int64_t>(0 - value);
    return static_cast<int64_t>(value);
}

Result<bool> ParseBool(std::string_view s) {
    // Only these spellings are accepted; mixed forms such as "tRUE" are errors.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return Errorf("parsing %s: invalid syntax", QuoteOutside(s));
}

// Changes ASCII letters only; every other byte, UTF-8 included, stays as it is.
std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The result is a view into s, so it is valid only as long as s's storage is.
std::string_view TrimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// substr clamps to s's size, so a prefix longer than s compares false.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace platform
