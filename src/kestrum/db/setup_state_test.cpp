#include "kestrum/db/setup_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kestrum/db/testdb_test_support.h"

namespace kestrum::db {
namespace {

using namespace testdb;

// Workers of three tables at once: each table is set up by one of them, and
// all of a table's workers get its outcome. accounts is created (plain
// inserts), kept is retained with its keys (upserts), and events has no
// fields, so its CREATE TABLE is refused.
TEST(DatabaseSetupState, SetsEachTableUpOnceAndGivesEveryCallerItsOutcome) {
    TempDir dir;
    auto db = openSQLite(dir);
    ASSERT_TRUE(db);
    twc::Resource accounts{"1", "accounts", {}, {{"id", "integer"}}, {"id"}};
    twc::Resource kept{"1", "kept", {}, {{"id", "integer"}, {"name", "string"}}, {"id"}};
    twc::Resource events{"1", "events", {}, {}, {}};
    ASSERT_FALSE(createResourceTable(*db, kept));
    ResourceConfigs configs;
    configs["accounts"].KeepExistingRecords = true;
    configs["kept"].KeepExistingRecords = true;
    configs["events"] = ResourceConfig{};
    auto state = newDatabaseSetupState(db, configs);

    LogCapture log;
    const std::vector<const twc::Resource*> order = {&accounts, &kept, &events};
    std::vector<platform::Result<bool>> got(12, platform::Error());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < got.size(); ++i) {
        workers.emplace_back([&, i] { got[i] = state->prepare(*order[i % order.size()]); });
    }
    for (auto& t : workers) t.join();

    platform::Error eventsErr = state->err();
    ASSERT_TRUE(eventsErr);
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& table = order[i % order.size()]->Table.Raw();
        if (table == "events") {
            ASSERT_FALSE(got[i].ok());
            EXPECT_EQ(got[i].error(), eventsErr);
        } else {
            ASSERT_TRUE(got[i].ok()) << table << ": " << got[i].error().Message();
            EXPECT_EQ(got[i].value(), table == "kept") << table;
        }
    }
    EXPECT_EQ(log.Matching("[accounts] Creating table accounts").size(), 1u);
    EXPECT_EQ(log.Matching("[kept] Retaining table kept and upserting records").size(), 1u);
    EXPECT_EQ(log.Matching("[events] Creating table events").size(), 1u);

    // A later call is answered from the first one, without a statement.
    auto again = state->prepare(kept);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value());
    EXPECT_EQ(log.Matching("[kept] ").size(), 1u);

    // The tables are matched exactly: Accounts is not a table of the run.
    twc::Resource other = accounts;
    other.Table = "Accounts";
    auto missing = state->prepare(other);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "database setup state missing resource \"Accounts\"");
    EXPECT_EQ(state->err(), eventsErr);
}

TEST(DatabaseSetupState, NoErrorWhenEveryTableIsSetUp) {
    TempDir dir;
    auto db = openSQLite(dir);
    ASSERT_TRUE(db);
    auto state = newDatabaseSetupState(db, {{"accounts", ResourceConfig{}}});
    auto upsert = state->prepare(twc::Resource{"1", "accounts", {}, {{"id", "integer"}}, {"id"}});
    ASSERT_TRUE(upsert.ok()) << upsert.error().Message();
    EXPECT_FALSE(upsert.value());
    EXPECT_FALSE(state->err());
}

}  // namespace
}  // namespace kestrum::db
