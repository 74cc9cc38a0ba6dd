// The direct renderings of instants against the printf forms they replace:
// every edge case below, and a sweep over the whole range of years, must
// give the same bytes.
#include "platform/time_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/time_cases_test_helper.h"
#include "platform/text.h"
#include "platform/time.h"

namespace platform {
namespace {

using namespace timecases;

void expectSameRenderings(const zoneCase& zc, const Time& t, const std::string& what) {
    Civil c = oldFields(zc, t);
    EXPECT_EQ(t.FormatDate(), oldDate(c)) << what;
    EXPECT_EQ(t.FormatDateTime(), oldDateTime(c)) << what;
    EXPECT_EQ(t.FormatClock(), oldClock(c)) << what;
    EXPECT_EQ(t.String(), oldString(zc, t)) << what;
    EXPECT_EQ(t.FormatRFC3339(), oldRFC3339(zc, t)) << what;
    EXPECT_EQ(log::Prefix(t), oldPrefix(c)) << what;
    EXPECT_EQ(t.Offset(), oldOffset(zc, t.UnixSeconds())) << what;
    // The same fields asked for from an instant in another zone.
    Civil in = t.UTC().FieldsIn(zc.z);
    EXPECT_EQ(oldDateTime(in), oldDateTime(c)) << what;
    EXPECT_EQ(in.offset, oldOffset(zc, t.UnixSeconds())) << what;
}

TEST(TimeText, EdgeCasesRenderAsTheFormatterDid) {
    for (const zoneCase& zc : zones()) {
        for (const instant& i : instants()) {
            for (bool wallClockInZone : {false, true}) {
                const Zone& wall = wallClockInZone ? zc.z : Zone::UTC();
                Time t = Time::FromCivil(i.year, i.month, i.day, i.hour, i.minute, i.second, i.nanos, wall).In(zc.z);
                expectSameRenderings(zc, t, oldString(zc, t) + " in " + zc.z.Name());
            }
        }
    }
}

TEST(TimeText, KnownTexts) {
    // A few exact texts, so that a change in both forms at once is caught.
    Zone ams = named("Europe/Amsterdam").z;
    Time t = Time::FromCivil(2024, 3, 5, 13, 45, 0, 120000000, ams);
    EXPECT_EQ(t.String(), "2024-03-05 13:45:00.12 +0100 CET");
    EXPECT_EQ(t.FormatRFC3339(), "2024-03-05T13:45:00.12+01:00");
    EXPECT_EQ(Time::FromCivil(999, 1, 2, 3, 4, 5, 0, Zone::Fixed(-(3 * 3600 + 1800))).String(),
              "0999-01-02 03:04:05 -0330 -0330");
    EXPECT_EQ(Time::FromCivil(2024, 1, 2, 3, 4, 5, 0, Zone::UTC()).FormatRFC3339(), "2024-01-02T03:04:05Z");
    EXPECT_EQ(Time::FromCivil(0, 1, 1, 7, 5, 0, 0, Zone::UTC()).FormatClock(), "07:05:00");
    EXPECT_EQ(log::Prefix(Time::FromCivil(2026, 12, 14, 9, 5, 7, 0, Zone::UTC())), "2026/12/14 09:05:07 ");
}

TEST(TimeText, PiecesMatchPrintfOutsideTheUsualRange) {
    // Fields out of their usual range still come out as printf wrote them.
    for (int v : {-1234567, -1000, -999, -10, -9, -1, 0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 123456,
                  2147483647}) {
        char buf[timetext::kMaxStamp];
        EXPECT_EQ(std::string(buf, timetext::Put2(buf, v)), Sprintf("%02d", v)) << v;
        EXPECT_EQ(std::string(buf, timetext::Put4(buf, v)), Sprintf("%04d", v)) << v;
    }
    for (int32_t n : {0, 1, 10, 100000000, 120000000, 123456789, 999999999, 500000000, 1000}) {
        char buf[timetext::kMaxStamp];
        EXPECT_EQ(std::string(buf, timetext::Fraction(buf, n)), oldFraction(n)) << n;
    }
    for (int off : {0, 1, -1, 59, 60, -60, 3600, -3600, 5 * 3600 + 45 * 60, -(3 * 3600 + 30 * 60), -(19 * 60 + 32),
                    14 * 3600, -12 * 3600, 99 * 3600 + 59 * 60}) {
        char buf[timetext::kMaxStamp];
        EXPECT_EQ(std::string(buf, timetext::Offset(buf, off, true)), oldOffsetText(off, true)) << off;
        EXPECT_EQ(std::string(buf, timetext::Offset(buf, off, false)), oldOffsetText(off, false)) << off;
    }
}

TEST(TimeText, SweepOverEveryYear) {
    std::mt19937_64 rng(20261216);
    const int64_t lo = Time::FromCivil(0, 1, 1, 0, 0, 0, 0, Zone::UTC()).UnixSeconds();
    const int64_t hi = Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, Zone::UTC()).UnixSeconds();
    std::uniform_int_distribution<int64_t> secs(lo, hi);
    std::uniform_int_distribution<int32_t> nanos(0, 999999999);
    std::vector<zoneCase> zs = zones();
    for (int i = 0; i < 20000; ++i) {
        int32_t n = nanos(rng);
        // Many values have trailing zeros in their fraction as the server
        // sends them: milliseconds only.
        if (i % 3 == 0) n -= n % 1000000;
        if (i % 7 == 0) n = 0;
        const zoneCase& zc = zs[size_t(i) % zs.size()];
        Time t(secs(rng), n, zc.z);
        expectSameRenderings(zc, t, oldString(zc, t));
        if (HasFailure()) return;
    }
}

TEST(TimeText, CachedZoneStretchesAgreeWithTheDatabase) {
    // Instants that walk back and forth over transitions of several zones in
    // turn: a stale stretch would give the wrong offset or abbreviation.
    std::vector<zoneCase> zs;
    for (const char* n : {"Europe/Amsterdam", "America/St_Johns", "Pacific/Chatham", "Europe/Dublin",
                          "America/Sao_Paulo", "Asia/Kathmandu"}) {
        zs.push_back(named(n));
    }
    const int64_t start = Time::FromCivil(1890, 1, 1, 0, 0, 0, 0, Zone::UTC()).UnixSeconds();
    // Both sides of every transition, the later side asked right after the
    // earlier one.
    for (const zoneCase& zc : zs) {
        int64_t at = start;
        for (int n = 0; n < 400; ++n) {
            int64_t change = zc.tz->get_info(date::sys_seconds(std::chrono::seconds(at))).end.time_since_epoch().count();
            for (int64_t probe : {change - 1, change, change - 1, change + 1}) {
                ASSERT_EQ(zc.z.OffsetAt(probe), oldOffset(zc, probe)) << zc.z.Name() << " " << probe;
                ASSERT_EQ(zc.z.AbbreviationAt(probe), oldAbbreviation(zc, probe)) << zc.z.Name() << " " << probe;
            }
            at = change;
        }
    }
    const int64_t end = Time::FromCivil(2040, 1, 1, 0, 0, 0, 0, Zone::UTC()).UnixSeconds();
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> jump(-40 * 86400, 90 * 86400);
    int64_t s = start;
    for (int i = 0; s < end; ++i) {
        s += jump(rng);
        for (const zoneCase& zc : zs) {
            for (int64_t at : {s, s - 1, s + 3600}) {
                ASSERT_EQ(zc.z.OffsetAt(at), oldOffset(zc, at)) << zc.z.Name() << " " << at;
                ASSERT_EQ(zc.z.AbbreviationAt(at), oldAbbreviation(zc, at)) << zc.z.Name() << " " << at;
            }
        }
    }
}

}  // namespace
}  // namespace platform
