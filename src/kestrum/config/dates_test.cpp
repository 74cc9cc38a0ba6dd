/*
 * Checks the date-setting readers against fixed current times built in named zones, so no result
 * depends on the machine's clock or zone. Table-driven cases cover the days that parseDateAt
 * gives, the exact times that parseDateExpression gives, the full refusal messages and their
 * positions, startOfDay and parseRFC3339. Each loop asserts success or failure before it compares,
 * so a case that goes the wrong way ends its test before an empty result is read.
 */
#include "kestrum/config/dates.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using platform::Time;
using platform::Zone;

// Loads a zone by name. A failed load is recorded as a test failure and UTC is returned, so the
// remaining cases still run.
Zone zone(const char* name) {
    auto z = Zone::Load(name);
    EXPECT_TRUE(z.ok()) << name;
    return z.ok() ? z.value() : Zone::UTC();
}

// A wall-clock time in the named zone with zero nanoseconds; seconds default to 0.
Time at(const char* zoneName, int y, int mo, int d, int h, int mi, int s = 0) {
    return Time::FromCivil(y, mo, d, h, mi, s, 0, zone(zoneName));
}

// One parseDateAt case: the text, the current time it is read against and the expected day.
struct dayCase {
    const char* text;
    Time now;
    const char* want;  // year-month-day of the resulting day
};

TEST(ParseDateAt, GivesTheCalendarDayAtMidnightUTC) {
    // 2025-03-17 is a Monday.
    const Time monday = at("Europe/Amsterdam", 2025, 3, 17, 10, 30);
    // These dates border the Monday for the business-day cases. now-0b from Saturday stays on
    // Saturday the 15th, now+1b from Friday skips to Monday the 17th, and now+5b from Saturday
    // ends on Friday the 21st.
    const Time friday = at("Europe/Amsterdam", 2025, 3, 14, 9, 0);
    const Time saturday = at("Europe/Amsterdam", 2025, 3, 15, 9, 0);
    const Time sunday = at("Europe/Amsterdam", 2025, 3, 16, 9, 0);
    // 21:00 in New York is already the next day in UTC.
    const Time newYorkEvening = at("America/New_York", 2025, 3, 17, 21, 0);
    // At 23:00 local, hour, minute and second moves cross midnight. +2h and +90m land on the 18th,
    // while +3599s ends at 23:59:59 and stays on the 17th.
    const Time lateAmsterdam = at("Europe/Amsterdam", 2025, 3, 17, 23, 0);
    // Month and year moves overflow instead of clamping. 2024-02-29 plus a year is 29 February
    // 2025, which becomes 1 March, and 31 May minus a month is 31 April, which becomes 1 May. An
    // anchor without an offset is read in the current time's zone, so 2024-05-01T23 with the New
    // York evening stays on 1 May.
    const dayCase cases[] = {
        {"now/y-1y", monday, "2024-01-01"},
        {"now-1d", monday, "2025-03-16"},
        {"today", monday, "2025-03-17"},
        {"yesterday", monday, "2025-03-16"},
        {"now", monday, "2025-03-17"},
        {"now-1b", monday, "2025-03-14"},
        {"now+0b", monday, "2025-03-17"},
        {"now-0b", saturday, "2025-03-15"},
        {"now+1b", friday, "2025-03-17"},
        {"now-5b", monday, "2025-03-10"},
        {"now-6b", monday, "2025-03-07"},
        {"now+5b", saturday, "2025-03-21"},
        {"now+10b", saturday, "2025-03-28"},
        {"now-1b", sunday, "2025-03-14"},
        {"now+b", sunday, "2025-03-17"},
        {"now/w", sunday, "2025-03-10"},
        {"now/w", monday, "2025-03-17"},
        {"now/Q", monday, "2025-01-01"},
        {"now/fQ+1fQ", monday, "2025-04-01"},
        {"now/fy-2fy", monday, "2023-01-01"},
        {"now/M-1M", monday, "2025-02-01"},
        {"now/1d", monday, "2025-03-17"},
        {"now-2w", monday, "2025-03-03"},
        {"now+1Q", monday, "2025-06-17"},
        {"now+2h", lateAmsterdam, "2025-03-18"},
        {"now+90m", lateAmsterdam, "2025-03-18"},
        {"now+3599s", lateAmsterdam, "2025-03-17"},
        {"now+1H", lateAmsterdam, "2025-03-18"},
        {"2024-02-29||+1y", monday, "2025-03-01"},
        {"2024-05-31||-1M", monday, "2024-05-01"},
        {"2024||", monday, "2024-01-01"},
        {"2024-05||+1Q", monday, "2024-08-01"},
        {"2024-05-01T23:30+02:00||", monday, "2024-05-01"},
        {"2024-05-01T23:30Z||", monday, "2024-05-01"},
        {"2024-05-01T23:30:15.250||+30m", monday, "2024-05-02"},
        {"2024-05-01T23||", newYorkEvening, "2024-05-01"},
        // 2024-05-01T00:00Z is still 30 April in New York, the anchor's zone.
        {"1714521600000||", newYorkEvening, "2024-04-30"},
        {"1714521600000||", monday, "2024-05-01"},
        // Relative days are the days of the current time's own zone.
        {"today", newYorkEvening, "2025-03-17"},
        {"now-1d", newYorkEvening, "2025-03-16"},
        {"now/d", at("UTC", 2025, 3, 17, 23, 59), "2025-03-17"},
        // Across the spring change of Amsterdam (30 March 2025).
        {"now-1d", at("Europe/Amsterdam", 2025, 3, 31, 0, 30), "2025-03-30"},
        // Plain dates and RFC 3339 texts take the date that they name.
        {"2024-05-01", newYorkEvening, "2024-05-01"},
        {"2024-05-01T23:30:00-05:00", monday, "2024-05-01"},
        {"2024-05-01T01:00:00.5+02:00", monday, "2024-05-01"},
        {"2024-05-01T23:59:59Z", monday, "2024-05-01"},
    };
    // Besides the day, each result must be a whole number of days from 1970 and must carry UTC.
    for (const auto& c : cases) {
        auto got = parseDateAt(c.text, c.now);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
        EXPECT_EQ(got->FormatDate(), c.want) << c.text << " at " << c.now.String();
        EXPECT_EQ(got->UnixSeconds() % 86400, 0) << c.text;
        EXPECT_TRUE(got->Location().IsUTC()) << c.text;
    }
}

// Compares full RFC 3339 texts, so the time of day and the offset of each result count, not only
// its day.
TEST(ParseDateExpression, TruncatesAndMovesTimes) {
    // The time is 10:30:15 at +01:00, since the March change has not yet come, so now-36h lands at
    // 22:30:15 on the 15th.
    const Time now = at("Europe/Amsterdam", 2025, 3, 17, 10, 30, 15);
    // In Kolkata, 10:15 at +05:30 is 04:45 UTC, which is cut to 04:00 UTC and shown as 09:30. From
    // 29 March in Amsterdam, +1d keeps 12:00 across the lost hour, while +24h reaches 13:00.
    struct {
        const char* text;
        Time now;
        const char* want;
    } cases[] = {
        {"now/h", now, "2025-03-17T10:00:00+01:00"},
        {"now/m", now, "2025-03-17T10:30:00+01:00"},
        {"now/s-1s", now, "2025-03-17T10:30:14+01:00"},
        {"now-36h", now, "2025-03-15T22:30:15+01:00"},
        // Hours are cut counted from 00:00 UTC, which a half-hour zone shows.
        {"now/h", at("Asia/Kolkata", 2025, 3, 17, 10, 15), "2025-03-17T09:30:00+05:30"},
        // Calendar moves keep the wall clock across a change of offset.
        {"now+1d", at("Europe/Amsterdam", 2025, 3, 29, 12, 0), "2025-03-30T12:00:00+02:00"},
        {"now+24h", at("Europe/Amsterdam", 2025, 3, 29, 12, 0), "2025-03-30T13:00:00+02:00"},
        {"2024-01-31||+1M", now, "2024-03-02T00:00:00+01:00"},
        {"2024-05-01T10:00:00.123-03:00||/d", now, "2024-05-01T00:00:00-03:00"},
    };
    for (const auto& c : cases) {
        auto got = parseDateExpression(c.text, c.now);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
        EXPECT_EQ(got->FormatRFC3339(), c.want) << c.text;
    }
}

// Whole messages are compared, with positions counted from 1. Text that cannot start an
// expression, such as upper-case NOW, a leading blank or a plain date, is reported as a failed RFC
// 3339 date-time. An expression fails at the first character that fits no adjustment, such as the
// trailing blank of "now-1d " at position 7.
TEST(ParseDateAt, RefusesWithTheProblemAndPosition) {
    const Time now = at("America/New_York", 2025, 3, 17, 10, 0);
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"NOW-1d", "cannot parse \"NOW-1d\" as an RFC 3339 date-time: expected a four-digit year at position 1, "
                   "found \"NOW-1d\""},
        {" now-1d", "cannot parse \" now-1d\" as an RFC 3339 date-time: expected a four-digit year at position 1, "
                    "found \" now-1d\""},
        {"now-1d ", "invalid date expression \"now-1d \": expected \"+\", \"-\" or \"/\" at position 7, found \" \""},
        {"now - 1d",
         "invalid date expression \"now - 1d\": expected \"+\", \"-\" or \"/\" at position 4, found \" - 1d\""},
        {"now/2d",
         "invalid date expression \"now/2d\": a truncation takes no count other than 1 at position 5, found \"2d\""},
        {"now-", "invalid date expression \"now-\": expected a unit at position 5, found end of text"},
        {"2023-02-30", "cannot parse \"2023-02-30\" as an RFC 3339 date-time: day out of range at position 9, "
                       "found \"30\""},
        {"2024-05-01T10:00:00", "cannot parse \"2024-05-01T10:00:00\" as an RFC 3339 date-time: expected \"Z\" or "
                                "a numeric offset at position 20, found end of text"},
    };
    for (const auto& c : cases) {
        auto got = parseDateAt(c.text, now);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

// Only checks that each message contains its problem. Anchors take at most three fraction digits,
// and 10001 years or a year past 9999 is refused. A three-digit anchor is neither a year nor a
// millisecond count, and an offset needs its colon.
TEST(ParseDateAt, RefusalsNameTheirProblem) {
    const Time now = at("Europe/Amsterdam", 2025, 3, 17, 10, 0);
    struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"now/b", "business days cannot be truncated at position 5"},
        {"now/0d", "a truncation takes no count other than 1 at position 5"},
        {"now-1x", "unknown unit at position 6"},
        {"now-1f", "unknown unit at position 6"},
        {"now-1D", "unknown unit at position 6"},
        {"now||-1d", "expected \"+\", \"-\" or \"/\" at position 4"},
        {"nowadays", "expected \"+\", \"-\" or \"/\" at position 4"},
        {"2024-13||", "month out of range at position 6"},
        {"2023-02-29||", "day out of range at position 9"},
        {"2024-01-01T24||", "hour out of range at position 12"},
        {"2024-01-01T10:60||", "minutes out of range at position 15"},
        {"2024-01-01T10:00:00.1234||", "more than three fraction digits at position 24"},
        {"2024-01-01T10:00+2:00||", "expected two-digit offset hours at position 18"},
        {"2024-01-01Z||", "expected \"||\" after the date at position 11"},
        {"2024-01-01||+", "expected a unit at position 14"},
        {"123||", "expected \"now\" or a date at position 1"},
        {"x||+1d", "expected \"now\" or a date at position 1"},
        {"now+99999999999999y", "count out of range at position 5"},
        {"now+10001y", "count out of range at position 5"},
        {"9999||+1y", "date out of range at position 7"},
        {"9999999999999999||", "millisecond count out of range at position 1"},
        {"2024-01-01T10:00:00+0100", "RFC 3339"},
        {"2024-1-01", "RFC 3339"},
        {"24-01-01", "RFC 3339"},
        {"", "RFC 3339"},
    };
    for (const auto& c : cases) {
        auto got = parseDateAt(c.text, now);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_NE(got.error().Message().find(c.problem), std::string::npos)
            << c.text << ": " << got.error().Message();
    }
}

// Unlike parseDateAt, startOfDay keeps its input's zone. The New York evening of the 17th, already
// the 18th in UTC, cuts to 00:00 UTC of the 17th and still carries New York.
TEST(StartOfDay, CutsToTheDayOfTheTimesOwnZone) {
    Time t = at("America/New_York", 2025, 3, 17, 23, 30);  // 03:30 UTC on the 18th
    Time day = startOfDay(t);
    EXPECT_EQ(day.UnixSeconds(), Time::FromCivil(2025, 3, 17, 0, 0, 0, 0, Zone::UTC()).UnixSeconds());
    EXPECT_EQ(day.Nanosecond(), 0);
    EXPECT_EQ(day.Location(), t.Location());

    // This is the 17th in UTC, yet the day taken is the 18th, the day of the time's own zone.
    Time early = Time::FromCivil(2025, 3, 18, 0, 30, 0, 999, zone("Europe/Amsterdam"));  // 23:30 UTC the day before
    EXPECT_EQ(startOfDay(early).UTC().FormatDate(), "2025-03-18");
    // Before 1970 the cut still goes down.
    EXPECT_EQ(startOfDay(Time::FromCivil(1969, 7, 20, 20, 17, 0, 0, Zone::UTC())).UTC().FormatRFC3339(),
              "1969-07-20T00:00:00Z");
}

// parseRFC3339 keeps up to nine fraction digits and the offset as written, while expression
// anchors refuse a fourth digit.
TEST(ParseRFC3339, KeepsTheWrittenOffset) {
    auto t = parseRFC3339("2024-05-01T23:30:00.123456789-05:00");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->Offset(), -5 * 3600);
    EXPECT_EQ(t->Nanosecond(), 123456789);
    EXPECT_EQ(t->UTC().FormatRFC3339(), "2024-05-02T04:30:00.123456789Z");
    auto z = parseRFC3339("2024-05-01T23:30:00Z");
    ASSERT_TRUE(z.ok());
    EXPECT_TRUE(z->Location().IsUTC());
}

}  // namespace
}  // namespace kestrum
