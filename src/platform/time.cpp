#include "platform/time.h"

#include <cstdlib>
#include <optional>
#include <date/tz.h>

#include "platform/text.h"
#include "platform/time_text.h"

namespace platform {

namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds from 1970 to year 1, January 1.
constexpr int64_t kZeroUnix = -62135596800;

// The stretch of a zone's time during which its offset and abbreviation hold.
// Looking a stretch up in the database is a search and a copy; instants that
// follow each other nearly always fall into a stretch seen just before, so
// each thread keeps the last few it met.
struct zoneSpan {
    const date::time_zone* tz = nullptr;
    int64_t begin = 0, end = 0;  // [begin, end) in Unix seconds
    int offset = 0;
    std::string abbrev;
};

const zoneSpan& spanAt(const date::time_zone* tz, int64_t unixSeconds) {
    constexpr int kKept = 4;
    thread_local zoneSpan spans[kKept];
    thread_local int next = 0;
    for (const zoneSpan& s : spans) {
        if (s.tz == tz && unixSeconds >= s.begin && unixSeconds < s.end) return s;
    }
    auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(unixSeconds)));
    zoneSpan& s = spans[next];
    next = (next + 1) % kKept;
    s.tz = tz;
    s.begin = info.begin.time_since_epoch().count();
    s.end = info.end.time_since_epoch().count();
    s.offset = static_cast<int>(info.offset.count());
    s.abbrev = info.abbrev;
    return s;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) {
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return days[month - 1];
}

namespace {

// TZ's value when it is set and not empty.
std::optional<std::string_view> environmentTZ() {
    const char* tz = std::getenv("TZ");
    if (!tz || !*tz) return std::nullopt;
    return std::string_view(tz);
}

// The zone that a TZ value names: a zone of the database, with or without
// the ":" that the C library allows before it. "Local" names none here: it
// would be the zone that TZ is asked for.
Result<Zone> zoneNamedByTZ(std::string_view tz) {
    if (tz.front() == ':') tz.remove_prefix(1);
    if (tz == "Local") return Errorf("unknown time zone %s", tz);
    return Zone::Load(tz);
}

}  // namespace

Zone Zone::Local() {
    static const Zone local = [] {
        if (std::optional<std::string_view> tz = environmentTZ()) {
            Result<Zone> z = zoneNamedByTZ(*tz);
            if (z.ok()) return z.value();
            return Zone();
        }
        try {
            Zone z;
            z.tz_ = date::current_zone();
            return z;
        } catch (...) {
            return Zone();
        }
    }();
    return local;
}

std::optional<std::string> Zone::UnknownLocalTZ() {
    std::optional<std::string_view> tz = environmentTZ();
    if (!tz || zoneNamedByTZ(*tz).ok()) return std::nullopt;
    return std::string(*tz);
}

Zone Zone::Fixed(int offsetSeconds, std::string name) {
    Zone z;
    z.offset_ = offsetSeconds;
    z.name_ = std::move(name);
    return z;
}

Result<Zone> Zone::Load(std::string_view name) {
    if (name.empty() || name == "UTC") return Zone();
    if (name == "Local") return Local();
    try {
        Zone z;
        z.tz_ = date::locate_zone(name);
        // The database's own name needs no copy: every Time carries its
        // zone, and a name longer than a short string would cost each one
        // an allocation. Only a name the database knows by another (a link)
        // is kept.
        if (z.tz_->name() != name) z.name_ = std::string(name);
        return z;
    } catch (const std::exception& e) {
        return Errorf("unknown time zone %s", name);
    }
}

int Zone::OffsetAt(int64_t unixSeconds) const {
    if (!tz_) return offset_;
    return spanAt(tz_, unixSeconds).offset;
}

std::string Zone::AbbreviationAt(int64_t unixSeconds) const {
    if (!tz_) {
        if (!name_.empty()) return name_;
        if (offset_ == 0) return "UTC";
        // "+01", or "+0530" when the offset has minutes.
        int off = offset_ < 0 ? -offset_ : offset_;
        char buf[16];
        char* p = buf;
        *p++ = offset_ < 0 ? '-' : '+';
        p = timetext::Put2(p, off / 3600);
        if (off % 3600) p = timetext::Put2(p, (off % 3600) / 60);
        return std::string(buf, p);
    }
    return spanAt(tz_, unixSeconds).abbrev;
}

std::string Zone::Name() const {
    if (!name_.empty()) return name_;
    if (tz_) return std::string(tz_->name());
    return "UTC";
}

Time::Time() : sec_(kZeroUnix), nsec_(0) {}

Time::Time(int64_t unixSeconds, int32_t nanos, Zone zone) : sec_(unixSeconds), nsec_(nanos), zone_(std::move(zone)) {
    if (nsec_ < 0 || nsec_ >= 1000000000) {
        sec_ += floorDiv(nsec_, 1000000000);
        nsec_ = static_cast<int32_t>(nsec_ - floorDiv(nsec_, 1000000000) * 1000000000);
    }
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now(), Zone::Local()); }

Time Time::Unix(int64_t seconds, int64_t nanos) {
    seconds += floorDiv(nanos, 1000000000);
    nanos -= floorDiv(nanos, 1000000000) * 1000000000;
    return Time(seconds, static_cast<int32_t>(nanos), Zone::UTC());
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, Zone zone) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    Time t = Unix(0, ns);
    return t.In(zone);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos,
                     const Zone& zone) {
    // Normalise the month into the year first, then let days and seconds run over.
    int64_t m0 = static_cast<int64_t>(month) - 1;
    int64_t y = year + floorDiv(m0, 12);
    m0 -= floorDiv(m0, 12) * 12;
    int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (static_cast<int64_t>(day) - 1);
    int64_t secs = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
    secs += floorDiv(nanos, 1000000000);
    nanos -= floorDiv(nanos, 1000000000) * 1000000000;
    // secs is the wall clock read as UTC; find the offset that maps it back.
    int offset = zone.OffsetAt(secs);
    int64_t unix = secs - offset;
    int offset2 = zone.OffsetAt(unix);
    if (offset2 != offset) {
        int64_t unix2 = secs - offset2;
        if (zone.OffsetAt(unix2) == offset2) unix = unix2;
    }
    return Time(unix, static_cast<int32_t>(nanos), zone);
}

Civil Time::Fields() const { return FieldsIn(zone_); }

Civil Time::FieldsIn(const Zone& zone) const {
    Civil c;
    c.offset = zone.OffsetAt(sec_);
    int64_t local = sec_ + c.offset;
    int64_t days = floorDiv(local, 86400);
    int64_t rem = local - days * 86400;
    CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem / 60) % 60);
    c.second = static_cast<int>(rem % 60);
    c.nanosecond = nsec_;
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    c.yearDay = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
    return c;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::Add(std::chrono::nanoseconds d) const {
    int64_t ns = d.count();
    return Time(sec_ + floorDiv(ns, 1000000000), static_cast<int32_t>(nsec_ + (ns - floorDiv(ns, 1000000000) * 1000000000)), zone_);
}

Time Time::AddDate(int years, int months, int days) const {
    Civil c = Fields();
    return FromCivil(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, zone_);
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
    return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNanos())));
}

std::string Time::FormatDate() const {
    char buf[timetext::kMaxStamp];
    return std::string(buf, timetext::Date(buf, Fields()));
}

std::string Time::FormatDateTime() const {
    Civil c = Fields();
    char buf[timetext::kMaxStamp];
    char* p = timetext::Date(buf, c);
    *p++ = ' ';
    return std::string(buf, timetext::Clock(p, c));
}

std::string Time::FormatClock() const {
    // Only the time of day: the date's fields would be worked out for
    // nothing, and a database writer asks this of every "time" value.
    Civil c;
    int64_t local = sec_ + zone_.OffsetAt(sec_);
    int64_t rem = local - floorDiv(local, 86400) * 86400;
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem / 60) % 60);
    c.second = static_cast<int>(rem % 60);
    char buf[timetext::kMaxStamp];
    return std::string(buf, timetext::Clock(buf, c));
}

std::string Time::String() const {
    Civil c = Fields();
    char buf[timetext::kMaxStamp];
    char* p = timetext::Date(buf, c);
    *p++ = ' ';
    p = timetext::Clock(p, c);
    p = timetext::Fraction(p, nsec_);
    *p++ = ' ';
    p = timetext::Offset(p, c.offset, false);
    *p++ = ' ';
    std::string s(buf, p);
    s += zone_.AbbreviationAt(sec_);
    return s;
}

std::string Time::FormatRFC3339() const {
    Civil c = Fields();
    char buf[timetext::kMaxStamp];
    char* p = timetext::Date(buf, c);
    *p++ = 'T';
    p = timetext::Clock(p, c);
    p = timetext::Fraction(p, nsec_);
    if (c.offset == 0) *p++ = 'Z';
    else p = timetext::Offset(p, c.offset, true);
    return std::string(buf, p);
}

}  // namespace platform
