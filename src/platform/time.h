// Instants that carry a zone, and calendar arithmetic on them.
//
// A Time is an instant (seconds and nanoseconds since 1970-01-01 00:00 UTC,
// valid from year 0 to 9999) together with the zone it is viewed in: a zone
// of the system's time-zone database or a fixed offset. Two Times are the
// same instant when Equal() says so, whatever their zones.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace date {
class time_zone;
}

namespace platform {

class Zone {
public:
    // UTC.
    Zone() = default;
    static Zone UTC() { return Zone(); }
    // The machine's own zone: the zone that $TZ names when it is set and
    // not empty (with or without a leading ":"), else /etc/localtime, else
    // UTC. A TZ that names no zone of the database (a rule such as
    // "JST-9", a path) gives UTC.
    static Zone Local();
    // TZ's value when Local() is UTC because TZ names no zone of the
    // database; none when TZ is unset, empty, or names a zone.
    static std::optional<std::string> UnknownLocalTZ();
    // A fixed offset east of UTC, with an optional abbreviation.
    static Zone Fixed(int offsetSeconds, std::string name = "");
    // A zone of the system's time-zone database, by its name
    // ("Europe/Amsterdam"). "UTC" and "" give UTC; "Local" the machine's zone.
    static Result<Zone> Load(std::string_view name);

    // Offset east of UTC in seconds, and the abbreviation, at an instant.
    int OffsetAt(int64_t unixSeconds) const;
    std::string AbbreviationAt(int64_t unixSeconds) const;
    // The name the zone was loaded under, the fixed zone's name, or "UTC".
    std::string Name() const;
    bool IsUTC() const { return tz_ == nullptr && offset_ == 0 && name_.empty(); }

    friend bool operator==(const Zone& a, const Zone& b) {
        return a.tz_ == b.tz_ && a.offset_ == b.offset_ && a.name_ == b.name_;
    }

private:
    const date::time_zone* tz_ = nullptr;
    int offset_ = 0;
    std::string name_;
};

// Calendar fields of an instant in a zone.
struct Civil {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    int32_t nanosecond = 0;
    int weekday = 0;  // 0 = Sunday
    int yearDay = 1;
    int offset = 0;   // seconds east of UTC in force at the instant
};

class Time {
public:
    // The zero instant: year 1, January 1, 00:00:00 UTC.
    Time();
    Time(int64_t unixSeconds, int32_t nanos, Zone zone);

    static Time Now();  // in the local zone
    static Time Unix(int64_t seconds, int64_t nanos = 0);  // in UTC
    // The instant of the given wall clock in zone. Fields out of range are
    // normalised (month 13 is January of the next year, day 32 runs into
    // the next month). A wall clock in a gap or overlap of the zone takes
    // the offset in force just before the transition.
    static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                          int64_t nanos, const Zone& zone);
    static Time FromSystem(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());

    int64_t UnixSeconds() const { return sec_; }
    int32_t Nanosecond() const { return nsec_; }
    int64_t UnixNanos() const { return sec_ * 1000000000 + nsec_; }
    const Zone& Location() const { return zone_; }
    int Offset() const { return zone_.OffsetAt(sec_); }
    Civil Fields() const;
    // The fields in another zone: In(zone).Fields() without copying the zone.
    Civil FieldsIn(const Zone& zone) const;
    bool IsZero() const;

    Time In(const Zone& zone) const { return Time(sec_, nsec_, zone); }
    Time UTC() const { return In(Zone::UTC()); }
    Time Add(std::chrono::nanoseconds d) const;
    // Adds calendar years, months and days in the Time's zone, normalised.
    Time AddDate(int years, int months, int days) const;
    std::chrono::nanoseconds Sub(const Time& other) const;
    std::chrono::system_clock::time_point ToSystem() const;

    bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
    bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
    bool After(const Time& o) const { return o.Before(*this); }

    // "2006-01-02"
    std::string FormatDate() const;
    // "2006-01-02 15:04:05"
    std::string FormatDateTime() const;
    // "15:04:05", the time of day.
    std::string FormatClock() const;
    // "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros).
    std::string String() const;
    // RFC 3339 with nanoseconds when not zero: "2006-01-02T15:04:05.5+01:00", "Z" for UTC.
    std::string FormatRFC3339() const;

private:
    int64_t sec_;
    int32_t nsec_;
    Zone zone_;
};

// Days from 1970-01-01 to the given proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
int DaysInMonth(int year, int month);

}  // namespace platform
