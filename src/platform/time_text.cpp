/*
 * Writes the decimal pieces of time renderings straight into a caller's buffer, each call
 * returning the end of what it wrote so calls chain. Date, Clock and Offset are built from Put2
 * and Put4, which write in-range values digit by digit. Other values fall to putSigned and
 * putPadded, which reproduce printf's zero padding with the sign inside the width.
 */
#include "platform/time_text.h"

namespace platform::timetext {

namespace {

// Decimal digits of a non-negative value, at least width of them.
char* putPadded(char* p, int64_t v, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    // Digits were collected lowest first, so padding goes out before them and they are written
    // reversed: 7 with width 2 gives "07".
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

// printf's %0<width>d: the sign takes one place of the width.
char* putSigned(char* p, int v, int width) {
    if (v < 0) {
        *p++ = '-';
        // Negating in int64 keeps INT_MIN from overflowing; -5 with width 2 gives "-5", since the
        // sign took one place.
        return putPadded(p, -static_cast<int64_t>(v), width - 1);
    }
    return putPadded(p, v, width);
}

}  // namespace

char* Put2(char* p, int v) {
    if (v >= 0 && v < 100) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
        return p + 2;
    }
    return putSigned(p, v, 2);
}

char* Put4(char* p, int v) {
    if (v >= 0 && v < 10000) {
        p[0] = static_cast<char>('0' + v / 1000);
        p[1] = static_cast<char>('0' + v / 100 % 10);
        p[2] = static_cast<char>('0' + v / 10 % 10);
        p[3] = static_cast<char>('0' + v % 10);
        return p + 4;
    }
    return putSigned(p, v, 4);
}

char* Date(char* p, const Civil& c) {
    p = Put4(p, c.year);
    *p++ = '-';
    p = Put2(p, c.month);
    *p++ = '-';
    return Put2(p, c.day);
}

char* Clock(char* p, const Civil& c) {
    p = Put2(p, c.hour);
    *p++ = ':';
    p = Put2(p, c.minute);
    *p++ = ':';
    return Put2(p, c.second);
}

char* Fraction(char* p, int32_t nanos) {
    if (nanos == 0) return p;
    char* start = p;
    *p++ = '.';
    // %09d: a negative value keeps its sign inside the width.
    p = putSigned(p, nanos, 9);
    while (p > start + 1 && p[-1] == '0') --p;
    return p;
}

char* Offset(char* p, int offsetSeconds, bool colon) {
    *p++ = offsetSeconds < 0 ? '-' : '+';
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    p = Put2(p, off / 3600);
    if (colon) *p++ = ':';
    // An offset of -12600 gives "-03:30"; -1172 gives "-00:19", its 32 seconds dropped.
    return Put2(p, off % 3600 / 60);
}

}  // namespace platform::timetext
