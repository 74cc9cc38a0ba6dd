#include "kestrum/config/resource_config.h"

#include <gtest/gtest.h>

#include "kestrum/config/config_parser.h"

namespace kestrum {
namespace {

using platform::Time;
using platform::Zone;

Time fixedNow() { return Time::FromCivil(2025, 3, 17, 10, 30, 0, 0, Zone::Load("America/New_York").value()); }

std::string day(const std::optional<Time>& t) { return t ? t->FormatDate() : "none"; }

TEST(ParseResourceConfigOverrides, ReadsEachKey) {
    std::map<std::string, resourceConfigFile> sections;
    sections["orders"].Start = "  ";
    sections["orders"].End = "2024-06-30";
    sections["orders"].PageSize = " 1000000 ";
    sections["orders"].KeepExistingRecords = " false ";
    sections["invoices"].Start = "today";
    sections["invoices"].End = "";
    sections["empty"] = {};
    auto got = parseResourceConfigOverridesAt(sections, fixedNow());
    EXPECT_TRUE(got.problems.empty());
    ASSERT_EQ(got.overrides.size(), 3u);
    const auto& orders = got.overrides.at("orders");
    EXPECT_FALSE(orders.Start);
    EXPECT_TRUE(orders.StartUnbounded);
    EXPECT_EQ(day(orders.End), "2024-06-30");
    EXPECT_FALSE(orders.EndUnbounded);
    EXPECT_EQ(orders.PageSize, 1000000);
    EXPECT_EQ(orders.KeepExistingRecords, false);
    const auto& invoices = got.overrides.at("invoices");
    EXPECT_EQ(day(invoices.Start), "2025-03-17");
    EXPECT_TRUE(invoices.EndUnbounded);
    EXPECT_FALSE(invoices.PageSize);
    EXPECT_FALSE(invoices.KeepExistingRecords);
    const auto& empty = got.overrides.at("empty");
    EXPECT_FALSE(empty.Start || empty.End || empty.StartUnbounded || empty.EndUnbounded);
}

TEST(ParseResourceConfigOverrides, Problems) {
    std::map<std::string, resourceConfigFile> sections;
    sections["orders"].Start = "1999-06-01";
    sections["orders"].End = "now-1x";
    sections["orders"].PageSize = "0";
    sections["orders"].KeepExistingRecords = "ja";
    sections["a"].PageSize = "abc";
    sections["b"].PageSize = "2000000";
    sections["c"].PageSize = "";
    auto got = parseResourceConfigOverridesAt(sections, fixedNow());
    std::vector<std::string> want = {
        "[resource.a] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen",
        "[resource.b] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen",
        "[resource.c] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen",
        "[resource.orders] start is ongeldig: 1999-06-01",
        "[resource.orders] end is ongeldig: now-1x",
        "[resource.orders] pagesize is ongeldig: waarde moet tussen 1 en 1000000 liggen",
        "[resource.orders] keep-existing-records is ongeldig: parsing \"ja\": invalid syntax",
    };
    EXPECT_EQ(got.problems, want);
    // The sections are stored even so.
    EXPECT_EQ(got.overrides.size(), 4u);
}

}  // namespace
}  // namespace kestrum
