// For tests: the renderings of instants as the general formatter wrote them,
// and the edge cases they are compared on. The direct renderings must give
// the same bytes for every case.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/time.h"

namespace platform::timecases {

// ---- the renderings as they were written with the general formatter ----

// A zone of the cases, with what the reference needs to know of it without
// asking Zone: the database entry, or the fixed offset and name.
struct zoneCase {
    Zone z;
    const date::time_zone* tz = nullptr;
    int fixedOffset = 0;
    std::string fixedName;
};

inline int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

inline int oldOffset(const zoneCase& zc, int64_t sec) {
    if (!zc.tz) return zc.fixedOffset;
    return static_cast<int>(zc.tz->get_info(date::sys_seconds(std::chrono::seconds(sec))).offset.count());
}

inline std::string oldAbbreviation(const zoneCase& zc, int64_t sec) {
    if (zc.tz) return zc.tz->get_info(date::sys_seconds(std::chrono::seconds(sec))).abbrev;
    if (!zc.fixedName.empty()) return zc.fixedName;
    if (zc.fixedOffset == 0) return "UTC";
    int off = zc.fixedOffset < 0 ? -zc.fixedOffset : zc.fixedOffset;
    std::string s = Sprintf("%c%02d", zc.fixedOffset < 0 ? '-' : '+', off / 3600);
    if (off % 3600) s += Sprintf("%02d", (off % 3600) / 60);
    return s;
}

inline Civil oldFields(const zoneCase& zc, const Time& t) {
    Civil c;
    int64_t local = t.UnixSeconds() + oldOffset(zc, t.UnixSeconds());
    int64_t days = floorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem / 60) % 60);
    c.second = static_cast<int>(rem % 60);
    return c;
}

inline std::string oldFraction(int32_t nsec) {
    if (nsec == 0) return "";
    std::string f = Sprintf("%09d", nsec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return "." + f;
}

inline std::string oldOffsetText(int offset, bool colon) {
    char sign = offset < 0 ? '-' : '+';
    int off = offset < 0 ? -offset : offset;
    return Sprintf(colon ? "%c%02d:%02d" : "%c%02d%02d", sign, off / 3600, (off % 3600) / 60);
}

inline std::string oldDate(const Civil& c) { return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day); }
inline std::string oldDateTime(const Civil& c) {
    return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}
inline std::string oldClock(const Civil& c) { return Sprintf("%02d:%02d:%02d", c.hour, c.minute, c.second); }

inline std::string oldString(const zoneCase& zc, const Time& t) {
    return oldDateTime(oldFields(zc, t)) + oldFraction(t.Nanosecond()) + " " +
           oldOffsetText(oldOffset(zc, t.UnixSeconds()), false) + " " + oldAbbreviation(zc, t.UnixSeconds());
}

inline std::string oldRFC3339(const zoneCase& zc, const Time& t) {
    Civil c = oldFields(zc, t);
    int offset = oldOffset(zc, t.UnixSeconds());
    std::string s = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second) +
                    oldFraction(t.Nanosecond());
    return s + (offset == 0 ? std::string("Z") : oldOffsetText(offset, true));
}

inline std::string oldPrefix(const Civil& c) {
    return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The text SQLite stores and the time-of-day text of the dialects, as they
// were formatted.
inline std::string oldSQLiteText(const zoneCase& zc, const Time& t) {
    Civil c = oldFields(zc, t);
    std::string out = oldDateTime(c) + oldFraction(t.Nanosecond());
    int off = oldOffset(zc, t.UnixSeconds());
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += Sprintf("%02d:%02d", off / 3600, off / 60 % 60);
    return out;
}

inline zoneCase named(const char* name) {
    Result<Zone> z = Zone::Load(name);
    return zoneCase{z.ok() ? z.value() : Zone(), date::locate_zone(name), 0, ""};
}

inline zoneCase fixed(int offset, std::string name = "") { return zoneCase{Zone::Fixed(offset, name), nullptr, offset, name}; }

inline std::vector<zoneCase> zones() {
    return {
        zoneCase{Zone::UTC(), nullptr, 0, ""},
        fixed(2 * 3600),                 // as the record parser makes them: no name
        fixed(-(3 * 3600 + 30 * 60)),    // negative, with minutes
        fixed(5 * 3600 + 45 * 60),       // positive, with minutes
        fixed(-(19 * 60 + 32)),          // under an hour, with seconds
        fixed(-5 * 3600, "EST"),         // a name of its own
        fixed(0),
        named("Europe/Amsterdam"),       // summer time; +00:19:32 before 1937
        named("America/St_Johns"),       // -03:30 / -02:30
        named("Asia/Kathmandu"),         // +05:45
        named("Pacific/Chatham"),        // +12:45 / +13:45
        named("Europe/Dublin"),          // winter time is the "negative" one
        named("America/Sao_Paulo"),      // abbreviations that are numbers
        named("Pacific/Kiritimati"),     // +14
        named("Pacific/Pago_Pago"),      // -11
    };
}

struct instant {
    int year, month, day, hour, minute, second;
    int64_t nanos;
};

inline std::vector<instant> instants() {
    return {
        {0, 1, 1, 0, 0, 0, 0},                 // the time-of-day values' day
        {1, 1, 1, 0, 0, 0, 0},                 // the zero instant
        {9, 3, 4, 5, 6, 7, 8},                 // one-digit year
        {99, 12, 31, 23, 59, 59, 999999999},
        {999, 6, 15, 12, 0, 0, 100000000},     // year under 1000, fraction .1
        {1000, 1, 1, 0, 0, 0, 1},              // one nanosecond
        {1900, 5, 17, 9, 30, 0, 120000000},    // local mean time in Amsterdam
        {1970, 1, 1, 0, 0, 0, 0},
        {1969, 12, 31, 23, 59, 59, 500000000}, // just before the epoch
        {2016, 12, 31, 23, 59, 59, 999999999}, // the second before a leap second
        {2017, 1, 1, 0, 0, 0, 0},              // the second after it
        {2024, 3, 31, 1, 59, 59, 0},           // around Amsterdam's spring change
        {2024, 3, 31, 3, 0, 0, 0},
        {2024, 10, 27, 2, 30, 0, 10},          // the hour that comes twice
        {2024, 2, 29, 13, 45, 0, 123000000},   // milliseconds as the server sends them
        {2024, 7, 1, 7, 5, 0, 123456789},
        {2038, 1, 19, 3, 14, 8, 0},            // past 32-bit seconds
        {9999, 12, 31, 23, 59, 59, 999999999},
    };
}

}  // namespace platform::timecases
