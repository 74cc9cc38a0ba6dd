// Shared text renderings: printf-style formatting with the verbs the program's
// messages are written in, quoting, compact durations and number texts.
//
// Sprintf understands %s %v %d %q %w %f %g %e %x %X %t %c %% with the usual
// flags (- + space 0 #), width and precision:
//   %s, %v  a value in its plain form (errors: their message; durations: the
//           compact unit form; doubles: the shortest text that reads back)
//   %q      the text in double quotes with escapes (Quote)
//   %w      like %v; Errorf additionally keeps the error as a wrapped cause
// The format of Sprintf and Errorf is a literal, and its verbs must match the
// arguments in number, or the call does not compile (platform/format_string.h).
// SprintfArgs and ErrorfArgs take a format known only at run time: there a
// verb without an argument renders as "%!v(MISSING)" and surplus arguments
// are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/errors.h"
#include "platform/format_string.h"

namespace platform {

// One argument of Sprintf/Errorf. Builds implicitly from texts, numbers,
// booleans, errors, chrono durations and any type with a String() member.
class FmtArg {
public:
    using Nanos = std::chrono::nanoseconds;
    using Storage = std::variant<std::string, int64_t, uint64_t, double, bool, Error, Nanos>;

    FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
    FmtArg(std::string s) : v_(std::move(s)) {}
    FmtArg(std::string_view s) : v_(std::string(s)) {}
    FmtArg(bool b) : v_(b) {}
    FmtArg(char c) : v_(std::string(1, c)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                            !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                        int> = 0>
    FmtArg(T i) : v_(static_cast<int64_t>(i)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                            !std::is_same_v<T, bool>,
                                        int> = 0>
    FmtArg(T u) : v_(static_cast<uint64_t>(u)) {}
    template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    FmtArg(T d) : v_(static_cast<double>(d)) {}
    FmtArg(Error e) : v_(std::move(e)) {}
    template <class Rep, class Period>
    FmtArg(std::chrono::duration<Rep, Period> d)
        : v_(std::chrono::duration_cast<Nanos>(d)) {}
    template <class T, std::enable_if_t<std::is_convertible_v<decltype(std::declval<const T&>().String()),
                                                              std::string> &&
                                            !std::is_same_v<T, Error>,
                                        int> = 0>
    FmtArg(const T& t) : v_(std::string(t.String())) {}

    const Storage& value() const { return v_; }

private:
    Storage v_;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Sprintf(FormatString<Args...> format, Args&&... args) {
    return SprintfArgs(format.Text(), {FmtArg(std::forward<Args>(args))...});
}

// Formats the message like Sprintf and keeps every error given to a %w verb
// as a wrapped cause, so that Is/As see through the new error.
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
Error Errorf(FormatString<Args...> format, Args&&... args) {
    return ErrorfArgs(format.Text(), {FmtArg(std::forward<Args>(args))...});
}

// The text in double quotes: \" \\ \a \b \f \n \r \t \v escaped, other control
// bytes and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN
// or \UNNNNNNNN, printable Unicode kept.
std::string Quote(std::string_view s);

// Quote of at most the first limit bytes of s (cut back to a character
// boundary), followed by "... (N bytes)" with the whole length when s is
// longer: for bodies of outside answers in error texts, which may be of any
// size. A text within the limit is exactly Quote(s).
std::string QuotePrefix(std::string_view s, size_t limit);

// What is known of the whole length of a text of which only the start is
// at hand (a body read to a bound): its number of bytes, exact or, with
// AtLeast, a lower bound.
struct TextLength {
    int64_t Bytes = 0;
    bool AtLeast = false;

    // Whether the whole text is, or may be, longer than its start of n bytes.
    bool Exceeds(size_t n) const { return AtLeast || Bytes > static_cast<int64_t>(n); }
    // "N bytes" or "at least N bytes".
    std::string String() const;
};

// QuotePrefix of start, the start of a text whose whole length is given: the
// length follows ("... (N bytes)", "... (at least N bytes)") whenever the
// quote shows less than the whole text.
std::string QuotePrefix(std::string_view start, size_t limit, TextLength whole);

// At most the first limit bytes of text, cut back to a character boundary.
std::string_view CharacterPrefix(std::string_view text, size_t limit);
// The same of start, the start of a text whose whole length is given: when
// the whole text goes on past start, a character that the end of start
// splits is left out too, so that the cut does not show as a broken
// character that the text does not hold. A broken byte that no completion
// would mend stays.
std::string_view CharacterPrefix(std::string_view start, size_t limit, TextLength whole);

// Bytes of a text from outside (a server's name or value) that a message
// shows at most; what lies beyond is only counted (QuotePrefix,
// OneLinePrefix), so that a value of any size gives a short line. The bounds
// of the bodies read whole are in platform/body_bounds.h.
inline constexpr size_t kOutsideTextBytes = 256;

// Bytes of prose from outside (a database driver's message, an advisory's
// message and link, the certificate service's message) that a message shows
// at most. Prose is longer than a name and is shown whole: the longest
// message of SQL Server (2047 UTF-16 characters, up to three bytes each in
// UTF-8) fits with its drivers' prefixes and the names it echoes, and so
// does a link as long as web servers take in a request line (8 KiB is their
// usual limit), while an advisory of a few sentences is far below it.
// Anything longer is a flood rather than a message, and is cut like a name.
inline constexpr size_t kOutsideProseBytes = 8 << 10;

// A text from outside (a service's message) made safe for one log line and
// a terminal: every control or format character (IsControlOrFormatRune)
// becomes one blank, so that it can neither break the line nor send the
// terminal an escape sequence; an invalid UTF-8 byte becomes U+FFFD.
std::string OneLineText(std::string_view text);

// OneLineText of at most the first limit bytes of text (cut back to a
// character boundary), followed by "... (N bytes)" with the whole length when
// text is longer: the unquoted counterpart of QuotePrefix. A text within the
// limit is exactly OneLineText(text).
std::string OneLinePrefix(std::string_view text, size_t limit);

// OneLinePrefix of start, the start of a text whose whole length is given:
// the length follows ("... (N bytes)", "... (at least N bytes)") whenever
// the line shows less than the whole text.
std::string OneLinePrefix(std::string_view start, size_t limit, TextLength whole);

// A server's value of any size in a line of text, cut to kOutsideTextBytes:
// as it is (OneLinePrefix) or quoted (QuotePrefix). ShowOutside is what
// OutsideText shows of a name; both serve the values and texts that are not
// kept as one.
std::string ShowOutside(std::string_view text);
std::string QuoteOutside(std::string_view text);

// Prose from outside in a line of text: OneLinePrefix cut to
// kOutsideProseBytes, so that a real message or link is shown whole and only
// a flood is cut. With whole, start is the start of a text of that length
// (a message read to the bound).
std::string ShowOutsideProse(std::string_view text);
std::string ShowOutsideProse(std::string_view start, TextLength whole);

// The last guard of a line on its way out (log, console, report): appends
// text to out with its line ends ("\n") and tabs kept and every other
// control or format character (IsControlOrFormatRune) as one blank, an
// invalid UTF-8 byte as U+FFFD. The program's own texts, joined errors of
// several lines included, pass unchanged; whatever of an outside text got
// through unescaped can no longer send the terminal an escape sequence or
// return the cursor over a line.
void AppendHarmless(std::string& out, std::string_view text);
std::string HarmlessLines(std::string_view text);

// The compact unit form: 1h2m3.5s, 45s, 1.5ms, 2µs, 800ns, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest decimal text that reads back as the same double; exponent form
// (1e-05, 1e+21) below 1e-4 and from 1e21; NaN, +Inf, -Inf.
std::string FormatFloat(double d);

// Number readers with the program's error texts:
//   parsing "abc": invalid syntax / parsing "…": value out of range
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<bool> ParseBool(std::string_view s);

// Small helpers used everywhere.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equality with the ASCII letters compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace platform
