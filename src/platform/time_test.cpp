#include "platform/time.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Time, ZeroInstantIsYearOne) {
    Time zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(Time, CivilRoundTripInZone) {
    Zone ams = Zone::Load("Europe/Amsterdam").value();
    Time t = Time::FromCivil(2024, 7, 1, 12, 30, 0, 500000000, ams);
    EXPECT_EQ(t.UTC().FormatDateTime(), "2024-07-01 10:30:00");
    EXPECT_EQ(t.String(), "2024-07-01 12:30:00.5 +0200 CEST");
    EXPECT_EQ(t.FormatRFC3339(), "2024-07-01T12:30:00.5+02:00");
    EXPECT_EQ(t.Fields().weekday, 1);
}

TEST(Time, NormalisesOverflowingFields) {
    Time t = Time::FromCivil(2024, 5, 31, 0, 0, 0, 0, Zone::UTC()).AddDate(0, -1, 0);
    EXPECT_EQ(t.FormatDate(), "2024-05-01") << "31 April runs into May";
    EXPECT_EQ(Time::FromCivil(2024, 13, 1, 0, 0, 0, 0, Zone::UTC()).FormatDate(), "2025-01-01");
    EXPECT_EQ(Time::FromCivil(2024, 2, 29, 0, 0, 0, 0, Zone::UTC()).AddDate(1, 0, 0).FormatDate(), "2025-03-01");
}

TEST(Time, FixedZoneAndUnknownZone) {
    Time t = Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, Zone::Fixed(-5 * 3600));
    EXPECT_EQ(t.UTC().FormatDateTime(), "2024-01-01 05:00:00");
    EXPECT_EQ(t.String(), "2024-01-01 00:00:00 -0500 -05");
    EXPECT_FALSE(Zone::Load("Mars/Base").ok());
}

// A loaded zone gives the name it was loaded under, whether the database
// knows it by that name or as a link to another, and two loads of one name
// are the same zone.
TEST(Zone, KeepsTheNameItWasLoadedUnder) {
    struct Case {
        const char* name;
        const char* summer;  // 2024-07-01 12:00 UTC in the zone
    } cases[] = {
        {"Europe/Amsterdam", "2024-07-01 14:00:00 +0200 CEST"},
        {"America/New_York", "2024-07-01 08:00:00 -0400 EDT"},
        {"US/Eastern", "2024-07-01 08:00:00 -0400 EDT"},  // a link
        {"Asia/Kolkata", "2024-07-01 17:30:00 +0530 IST"},
        {"Asia/Calcutta", "2024-07-01 17:30:00 +0530 IST"},  // a link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Zone> z = Zone::Load(c.name);
        ASSERT_TRUE(z.ok());
        EXPECT_EQ(z.value().Name(), c.name);
        EXPECT_TRUE(z.value() == Zone::Load(c.name).value());
        Time t = Time::FromCivil(2024, 7, 1, 12, 0, 0, 0, Zone::UTC()).In(z.value());
        EXPECT_EQ(t.Location().Name(), c.name);
        EXPECT_EQ(t.String(), c.summer);
    }
}

}  // namespace
}  // namespace platform
