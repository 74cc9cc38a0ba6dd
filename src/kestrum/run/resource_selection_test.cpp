/*
 * Tests how toMap and filter pick tables, and how resolution combines global settings, overrides
 * and capabilities into each resource's config. The ResolveTest fixture gives every test the same
 * global dates and page size. Its schema has four resources, each with a different mix of
 * capabilities, so every capability rule gets a resource that hits it.
 */
#include "kestrum/run/resource_selection.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using platform::Time;
using platform::Zone;

// Midnight UTC, so FormatDate gives back the same calendar day.
Time date(int y, int m, int d) { return Time::FromCivil(y, m, d, 0, 0, 0, 0, Zone::UTC()); }

// "none" lets an unset date be compared as a string, alongside real days.
std::string day(const std::optional<Time>& t) { return t ? t->FormatDate() : "none"; }

twc::Resource resource(std::string table, std::vector<twc::Capability> capabilities) {
    twc::Resource r;
    r.Table = std::move(table);
    r.Capabilities = std::move(capabilities);
    return r;
}

std::vector<std::string> tables(const std::vector<twc::Resource>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Table.Raw());
    return out;
}

// toMap trims spaces, drops empty entries and keeps case. It returns the names sorted, so "orders,
// invoices" gives invoices first.
TEST(ToMapAndFilter, SelectByIncludeAndExclude) {
    EXPECT_EQ(toMap("orders, invoices ,,"), (resourceMap{"invoices", "orders"}));
    EXPECT_EQ(toMap(""), resourceMap{});
    EXPECT_EQ(toMap(" , "), resourceMap{});
    EXPECT_EQ(toMap("Orders"), resourceMap{"Orders"});

    // filter ignores capabilities, so these resources have none.
    const std::vector<twc::Resource> schema = {resource("orders", {}), resource("invoices", {}),
                                               resource("customers", {})};
    struct {
        const char* include;
        const char* exclude;
        std::vector<std::string> want;
    } cases[] = {
        {"", "", {"orders", "invoices", "customers"}},
        {"invoices, orders", "", {"orders", "invoices"}},
        {"orders, invoices ,,", "orders", {"invoices"}},
        {"", "invoices", {"orders", "customers"}},
        {"Orders", "", {}},
        {" ", "", {"orders", "invoices", "customers"}},
    };
    // "invoices, orders" yields orders first, which shows the output follows schema order.
    // "Orders" selects nothing because names are case-sensitive.
    for (const auto& c : cases) {
        EXPECT_EQ(tables(filter(c.include, c.exclude, schema)), c.want) << c.include << " / " << c.exclude;
    }
}

// Global settings run from 2024-01-01 to 2025-03-16 with page size 200000. orders has both
// capabilities, invoices only date, customers only cursor. "Regions" is capitalised so a lowercase
// override misses it.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.Start = date(2024, 1, 1);
        config.End = date(2025, 3, 16);
        config.PageSize = 200000;
        config.KeepExistingRecords = false;
    }

    resolvedResources resolve(const std::vector<twc::Resource>& selected) {
        return resolveResourceConfigs(schema, selected, config);
    }

    KestrumConfig config;
    std::vector<twc::Resource> schema = {resource("orders", {"date", "cursor"}), resource("invoices", {"date"}),
                                         resource("customers", {"cursor"}), resource("Regions", {"date", "cursor"})};
};

// invoices lacks cursor support, so its page size becomes 0. customers lacks date support, so it
// loses both global dates but keeps page size 200000.
TEST_F(ResolveTest, GlobalSettingsUnderTheCapabilityRules) {
    auto got = resolve(schema);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_TRUE(got.warnings.empty());
    ASSERT_EQ(got.configs.size(), 4u);
    const ResourceConfig& orders = got.configs.at("orders");
    EXPECT_EQ(day(orders.Start), "2024-01-01");
    EXPECT_EQ(day(orders.End), "2025-03-16");
    EXPECT_EQ(orders.PageSize, 200000);
    EXPECT_EQ(got.configs.at("invoices").PageSize, 0);
    EXPECT_FALSE(got.configs.at("customers").Start);
    EXPECT_FALSE(got.configs.at("customers").End);
    EXPECT_EQ(got.configs.at("customers").PageSize, 200000);
}

// orders has StartUnbounded, so it has no start and keeps the global end. customers is overridden
// but not selected, which gives three configs from two selected resources.
TEST_F(ResolveTest, OverridesApplyToTheirOwnResource) {
    ResourceConfigOverride orders;
    orders.StartUnbounded = true;
    orders.PageSize = 500;
    orders.KeepExistingRecords = true;
    ResourceConfigOverride customers;  // not selected, still resolved
    customers.StartUnbounded = true;
    customers.EndUnbounded = true;
    customers.KeepExistingRecords = true;
    config.ResourceOverrides = {{"orders", orders}, {"customers", customers}};
    auto got = resolve({schema[0], schema[1]});
    ASSERT_FALSE(got.err) << got.err.Message();
    ASSERT_EQ(got.configs.size(), 3u);
    const ResourceConfig& o = got.configs.at("orders");
    EXPECT_FALSE(o.Start);
    EXPECT_EQ(day(o.End), "2025-03-16");
    EXPECT_EQ(o.PageSize, 500);
    EXPECT_TRUE(o.KeepExistingRecords);
    EXPECT_EQ(day(got.configs.at("invoices").Start), "2024-01-01");
    EXPECT_FALSE(got.configs.at("invoices").KeepExistingRecords);
    EXPECT_TRUE(got.configs.at("customers").KeepExistingRecords);
    EXPECT_EQ(got.configs.at("customers").PageSize, 200000);
}

// After filtering, only orders is selected. The three unknown names come back sorted and joined by
// newlines. The unknown override "missing" gives no warning, because the include check returns
// first.
TEST_F(ResolveTest, IncludeNamesMustExist) {
    config.Include = "zeta, orders, Orders, alpha";
    config.Exclude = "orders";
    config.ResourceOverrides["missing"] = {};
    auto got = resolve(filter(config.Include, config.Exclude, schema));
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(),
              "[kestrum] include table \"Orders\" is not available in the schema\n"
              "[kestrum] include table \"alpha\" is not available in the schema\n"
              "[kestrum] include table \"zeta\" is not available in the schema");
    EXPECT_TRUE(got.configs.empty());
    EXPECT_TRUE(got.warnings.empty());

    // %q quotes the name and escapes the tab as \t.
    config.Include = "orders, tab\there";
    got = resolve({});
    EXPECT_EQ(got.err.Message(), "[kestrum] include table \"tab\\there\" is not available in the schema");
}

// Warnings follow name order, and "regions" does not match "Regions".
TEST_F(ResolveTest, OverridesForUnknownTablesAreWarnedAbout) {
    config.ResourceOverrides["regions"] = {};  // the schema says "Regions"
    config.ResourceOverrides["gone"] = {};
    auto got = resolve({schema[0]});
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.warnings,
              (std::vector<std::string>{
                  "resource override \"gone\" is niet beschikbaar in deze schema-versie en wordt genegeerd",
                  "resource override \"regions\" is niet beschikbaar in deze schema-versie en wordt genegeerd"}));
    EXPECT_EQ(got.configs.size(), 1u);
}

// Each case calls resolveResourceConfig directly against the fixture's global settings. The helper
// "with" builds an override by applying one lambda to a default one.
TEST_F(ResolveTest, OverrideProblems) {
    auto with = [](auto set) {
        ResourceConfigOverride o;
        set(o);
        return o;
    };
    struct {
        const char* table;
        ResourceConfigOverride over;
        const char* want;  // empty: no problem
    } cases[] = {
        {"customers", with([](auto& o) { o.Start = date(2024, 6, 1); }),
         "[resource.customers] start en end vereisen een date-capable resource"},
        {"customers", with([](auto& o) { o.End = date(2024, 6, 1); }),
         "[resource.customers] start en end vereisen een date-capable resource"},
        {"customers", with([](auto& o) { o.StartUnbounded = true; }), ""},
        {"orders", with([](auto& o) { o.Start = date(2025, 3, 17); }),
         "[resource.orders] start mag niet na end liggen"},
        {"orders", with([](auto& o) { o.End = date(2023, 12, 31); }),
         "[resource.orders] start mag niet na end liggen"},
        {"orders", with([](auto& o) { o.Start = date(2025, 3, 16); }), ""},
        {"orders", with([](auto& o) { o.Start = date(2025, 3, 17); o.EndUnbounded = true; }), ""},
        {"invoices", with([](auto& o) { o.PageSize = 10; }),
         "[resource.invoices] pagesize vereist cursorondersteuning"},
    };
    for (const auto& c : cases) {
        // Every table in the cases is in the schema, so r is never left null.
        const twc::Resource* r = nullptr;
        for (const auto& s : schema) {
            if (s.Table == c.table) r = &s;
        }
        auto got = resolveResourceConfig(c.over, config, *r);
        // An empty want string means the case must succeed.
        if (*c.want) {
            ASSERT_FALSE(got.ok()) << c.want;
            EXPECT_EQ(got.error().Message(), c.want);
        } else {
            EXPECT_TRUE(got.ok()) << c.table << ": " << got.error().Message();
        }
    }

    // An override is checked also when its resource is not selected.
    config.ResourceOverrides["customers"] = with([](auto& o) { o.Start = date(2024, 6, 1); });
    // Only orders is selected, yet the customers override is still checked and fails.
    auto unselected = resolve({schema[0]});
    EXPECT_EQ(unselected.err.Message(), "[resource.customers] start en end vereisen een date-capable resource");
    config.ResourceOverrides.clear();

    // The failure of the name that sorts first ends the resolution.
    config.ResourceOverrides["orders"] = with([](auto& o) { o.End = date(2020, 1, 1); });
    config.ResourceOverrides["invoices"] = with([](auto& o) { o.PageSize = 5; });
    config.ResourceOverrides["gone"] = {};
    auto got = resolve(schema);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(), "[resource.invoices] pagesize vereist cursorondersteuning");
    // An error leaves configs empty, and the warnings already gathered are kept.
    EXPECT_TRUE(got.configs.empty());
    EXPECT_EQ(got.warnings.size(), 1u);
}

}  // namespace
}  // namespace kestrum
