/*
 * Tests the field data types through the registry. They check that DataTypeFor resolves only exact
 * registered names, and that each type's convert gives the expected value or error message. They
 * also check that "datetime" follows a given zone and keeps the written offset, that "string" cuts
 * at a character boundary into reused storage, and that parseDouble rounds to the nearest double.
 * The helpers show and conv turn each conversion into one comparable string tagged with the
 * value's kind, so one case table holds expected values and errors alike.
 */
#include "twc/datatypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/value.h"

namespace twc {
namespace {

using platform::Value;
using platform::Zone;

// The value with its kind: "i32:7", "str:x", "time:...", "nil"; or "error: ...".
std::string show(const Value& v) {
    // Indexed by v.index(), so this order has to match the order of Value's alternatives: 0 nil, 1
    // bool, 2 time, 3 f64, 4 i32, 5 i64, 6 str.
    static const char* tags[] = {"nil", "bool", "time", "f64", "i32", "i64", "str"};
    std::string tag = tags[v.index()];
    // The empty alternative has no text to format, so only its tag is shown.
    if (v.index() == 0) return tag;
    return tag + ":" + platform::FormatValue(v);
}

// Converts into a fresh Value through the registry, so an unknown type name silently becomes
// "string". An error turns into "error: " plus its message, so a value and a failure compare in
// the same EXPECT_EQ. The default null zone means no move into a zone.
std::string conv(std::string_view type, std::string_view text, const Zone* zone = nullptr) {
    Value v;
    if (auto err = DataTypeFor(type).convert(text, zone, v)) return "error: " + err.Message();
    return show(v);
}

TEST(DataTypes, RegistryByExactName) {
    for (const char* name : {"boolean", "datetime", "time", "double", "integer", "long", "string", "text"}) {
        EXPECT_EQ(DataTypeFor(name).Type(), name);
    }
    // Case differences, a trailing space, unregistered names and the empty name all fall back to
    // "string" instead of failing.
    for (const char* name : {"", "date", "decimal", "Boolean", "STRING", "integer "}) {
        EXPECT_EQ(DataTypeFor(name).Type(), "string") << name;
    }
}

// Empty text gives each type's zero value rather than an error: "datetime" gives year 1 and
// "double" gives 0. "boolean" never fails; any text other than exactly "true", even "TRUE" or "1",
// gives false.
TEST(DataTypes, Conversions) {
    struct Case {
        const char* type;
        std::string text;
        std::string want;
    } cases[] = {
        {"boolean", "true", "bool:true"},
        {"boolean", "TRUE", "bool:false"},
        {"boolean", "1", "bool:false"},
        {"boolean", "", "bool:false"},
        {"boolean", "map[a:true]", "bool:false"},

        {"datetime", "", "time:0001-01-01 00:00:00 +0000 UTC"},
        {"datetime", "2024-03-05", "time:2024-03-05 00:00:00 +0000 UTC"},
        {"datetime", "2024-03-05T13:45:00.123+02:00", "time:2024-03-05 13:45:00.123 +0200 +02"},
        {"datetime", "2024-03-05T13:45:00.000-01:30:15", "time:2024-03-05 13:45:00 -0130 -0130"},
        {"datetime", "2024-03-05T13:45:00+02:00", "error: invalid date: 2024-03-05T13:45:00+02:00"},
        {"datetime", "2024-03-05T13:45:00.123Z", "error: invalid date: 2024-03-05T13:45:00.123Z"},
        {"datetime", "2024-3-5", "error: invalid date: 2024-3-5"},
        {"datetime", "2024/03/05", "error: parsing time \"2024/03/05\" as \"2006-01-02\": invalid syntax"},
        {"datetime", "2023-02-29", "error: parsing time \"2023-02-29\": day out of range"},
        {"datetime", "2024-13-01", "error: parsing time \"2024-13-01\": month out of range"},
        {"datetime", "2024-03-05T24:00:00.000+01:00",
         "error: parsing time \"2024-03-05T24:00:00.000+01:00\": hour out of range"},
        {"datetime", "2024-03-05 13:45:00.123+02:00",
         "error: parsing time \"2024-03-05 13:45:00.123+02:00\" as \"2006-01-02T15:04:05.000-07:00\": invalid syntax"},
        {"datetime", "2024-03-05T13:45:00.12x+02:00",
         "error: parsing time \"2024-03-05T13:45:00.12x+02:00\" as \"2006-01-02T15:04:05.000-07:00\": invalid syntax"},

        {"time", "", "time:0001-01-01 00:00:00 +0000 UTC"},
        {"time", "13:45:07", "time:0000-01-01 13:45:07 +0000 UTC"},
        {"time", "7:05:00", "error: invalid time: 7:05:00"},
        {"time", "13:45:07.5", "error: invalid time: 13:45:07.5"},
        {"time", "13:61:00", "error: parsing time \"13:61:00\": minute out of range"},
        {"time", "13-45-07", "error: parsing time \"13-45-07\" as \"15:04:05\": invalid syntax"},

        {"double", "", "f64:0"},
        {"double", "1.5", "f64:1.5"},
        {"double", "-0.25e2", "f64:-25"},
        {"double", "+.5", "f64:0.5"},
        {"double", "5.", "f64:5"},
        {"double", "0x1.8p1", "f64:3"},
        {"double", "-0X10P-4", "f64:-1"},
        {"double", "Inf", "f64:+Inf"},
        {"double", "-infinity", "f64:-Inf"},
        {"double", "+INF", "f64:+Inf"},
        {"double", "NaN", "f64:NaN"},
        {"double", "nan", "f64:NaN"},
        {"double", "1e400", "error: parsing \"1e400\": value out of range"},
        {"double", "-1e400", "error: parsing \"-1e400\": value out of range"},
        {"double", "0x1p2000", "error: parsing \"0x1p2000\": value out of range"},
        {"double", "1e-400", "f64:0"},
        {"double", "4.9e-324", "f64:5e-324"},
        {"double", "2.5e-310", "f64:2.5e-310"},
        {"double", "+NaN", "error: parsing \"+NaN\": invalid syntax"},
        {"double", "0x1.8", "error: parsing \"0x1.8\": invalid syntax"},
        {"double", "1.5x", "error: parsing \"1.5x\": invalid syntax"},
        {"double", " 1", "error: parsing \" 1\": invalid syntax"},
        {"double", "true", "error: parsing \"true\": invalid syntax"},
        {"double", ".", "error: parsing \".\": invalid syntax"},
        {"double", "1e", "error: parsing \"1e\": invalid syntax"},

        {"integer", "", "i32:0"},
        {"integer", "7", "i32:7"},
        {"integer", "+7", "i32:7"},
        {"integer", "-2147483648", "i32:-2147483648"},
        {"integer", "2147483647", "i32:2147483647"},
        {"integer", "2147483648", "error: parsing \"2147483648\": value out of range"},
        {"integer", "-2147483649", "error: parsing \"-2147483649\": value out of range"},
        {"integer", "7.5", "error: parsing \"7.5\": invalid syntax"},
        {"integer", "1e2", "error: parsing \"1e2\": invalid syntax"},

        {"long", "", "i64:0"},
        {"long", "9223372036854775807", "i64:9223372036854775807"},
        {"long", "-9223372036854775808", "i64:-9223372036854775808"},
        {"long", "9223372036854775808", "error: parsing \"9223372036854775808\": value out of range"},
        {"long", "12a", "error: parsing \"12a\": invalid syntax"},

        {"string", "", "str:"},
        {"string", "map[a:1]", "str:map[a:1]"},
        {"text", "", "str:"},
    };
    // The type and text are streamed on failure so the failing row can be found in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(conv(c.type, c.text), c.want) << c.type << " " << c.text;
    }
}

// Amsterdam is UTC+1 in March and UTC+2 in July. So 13:45:00.123+02:00 in March is 11:45 UTC,
// shown as 12:45 CET, and midnight +00:00 in July is shown as 02:00 CEST.
TEST(DataTypes, DateTimeInAGivenZone) {
    auto ams = Zone::Load("Europe/Amsterdam");
    ASSERT_TRUE(ams.ok()) << ams.error().Message();
    const Zone* z = &ams.value();
    EXPECT_EQ(conv("datetime", "2024-03-05", z), "time:2024-03-05 01:00:00 +0100 CET");
    EXPECT_EQ(conv("datetime", "2024-03-05T13:45:00.123+02:00", z), "time:2024-03-05 12:45:00.123 +0100 CET");
    // A "Z" suffix is refused even when a zone is given; only numeric offsets are accepted.
    EXPECT_EQ(conv("datetime", "2024-07-01T00:00:00.000Z", z), "error: invalid date: 2024-07-01T00:00:00.000Z");
    EXPECT_EQ(conv("datetime", "2024-07-01T00:00:00.000+00:00", z), "time:2024-07-01 02:00:00 +0200 CEST");
    // A time of day stays on year 0 in UTC whatever the zone.
    EXPECT_EQ(conv("time", "13:45:07", z), "time:0000-01-01 13:45:07 +0000 UTC");
}

// e300 is 150 two-byte "é", 300 bytes in all. A cut at 255 would split the 128th character, so 254
// bytes are kept. The four-byte character occupies bytes 253 to 256, so all of it goes and 253
// remain.
TEST(DataTypes, StringCutsAtACharacterBoundary) {
    std::string e300;
    for (int i = 0; i < 150; ++i) e300 += "é";
    struct Case {
        std::string text;
        size_t want;
    } cases[] = {
        {e300, 254},
        {std::string(255, 'a'), 255},
        {std::string(256, 'a'), 255},
        {std::string(253, 'a') + "\xF0\x9F\x98\x80", 253},  // 4-byte character across 255
        {std::string(255, 'a') + "é", 255},
        {std::string(300, '\x80'), 0},  // continuation bytes only: never below 0
    };
    // Each conversion starts from a Value already holding another string. This checks that convert
    // replaces the reused buffer's contents rather than appending to them.
    for (const auto& c : cases) {
        Value v = std::string("reused buffer");
        ASSERT_FALSE(DataTypeFor("string").convert(c.text, nullptr, v));
        const auto& s = std::get<std::string>(v);
        EXPECT_EQ(s.size(), c.want);
        EXPECT_EQ(s, c.text.substr(0, c.want));
    }
    // The output starts as a double, so "text" must switch the alternative to a string and keep
    // all 300 bytes, with no limit.
    Value t = 1.5;
    ASSERT_FALSE(DataTypeFor("text").convert(e300, nullptr, t));
    EXPECT_EQ(std::get<std::string>(t), e300);
}

// The offset -01:30:15 is -(3600 + 1800 + 15) = -5415 seconds. 13:45:00 local plus 5415 seconds is
// 15:15:15 UTC, so the offset's seconds are kept, not rounded to minutes.
TEST(DataTypes, DateTimeKeepsTheWrittenOffset) {
    Value v;
    ASSERT_FALSE(DataTypeFor("datetime").convert("2024-03-05T13:45:00.000-01:30:15", nullptr, v));
    const auto& t = std::get<platform::Time>(v);
    EXPECT_EQ(t.Offset(), -(3600 + 30 * 60 + 15));
    EXPECT_EQ(t.UTC().String(), "2024-03-05 15:15:15 +0000 UTC");
}

// Exact equality with the compiler's literals checks correct rounding for 0.1 and the largest
// finite double. "-0" and the underflowing "-1e-400" must both keep the negative sign.
TEST(DataTypes, DoubleKeepsNearestValue) {
    EXPECT_EQ(parseDouble("0.1").value(), 0.1);
    EXPECT_EQ(parseDouble("1.7976931348623157e308").value(), 1.7976931348623157e308);
    EXPECT_TRUE(std::signbit(parseDouble("-0").value()));
    EXPECT_TRUE(std::signbit(parseDouble("-1e-400").value()));
}

}  // namespace
}  // namespace twc
