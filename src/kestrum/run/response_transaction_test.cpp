// The owner of one response's transaction on a real SQLite file: every way
// it ends leaves the rows it should, and the single connection free for the
// next transaction.
#include "kestrum/run/response_transaction.h"

#include <gtest/gtest.h>

#include "kestrum/db/setup.h"
#include "kestrum/run/pipeline_test_support.h"

namespace kestrum {
namespace {

using namespace pipelinetest;

twc::Resource itemResource() {
    twc::Resource r;
    r.Version = "1";
    r.Table = "item";
    r.Fields = {{"id", "integer"}, {"name", "string"}};
    r.KeyFields = {"id"};
    return r;
}

TEST(ResponseTransaction, EndsByCommitRollbackOrScope) {
    // Each case leaves the owner's scope after its ending.
    enum class ending { commit, rollback, scope };
    struct testCase {
        const char* name;
        ending end;
        int64_t rows;
    };
    for (auto tc : {testCase{"commit", ending::commit, 2}, testCase{"rollback", ending::rollback, 0},
                    testCase{"neither", ending::scope, 0}}) {
        SCOPED_TRACE(tc.name);
        testsupport::TempDir dir;
        auto database = openSQLite(dir);
        ASSERT_TRUE(database);
        const twc::Resource resource = itemResource();
        ASSERT_FALSE(db::createResourceTable(*database, resource));
        {
            auto begun = beginResponseTransaction(*database, 10, false, resource);
            ASSERT_TRUE(begun.ok()) << begun.error().Message();
            std::unique_ptr<responseTransaction> tx = std::move(begun.value());
            for (int32_t id : {1, 2}) {
                db::BatchResult added = tx->writer().Add({platform::Value(id), platform::Value(std::string("x"))});
                ASSERT_FALSE(added.err);
            }
            db::BatchResult flushed = tx->writer().Flush();
            ASSERT_FALSE(flushed.err) << flushed.err.Message();
            EXPECT_EQ(flushed.rows, 2);
            switch (tc.end) {
                case ending::commit:
                    EXPECT_FALSE(tx->commit());
                    break;
                case ending::rollback:
                    EXPECT_FALSE(tx->rollback());
                    break;
                case ending::scope:
                    break;
            }
        }
        EXPECT_EQ(countRows(dir, "item"), tc.rows);
        // The one connection is free again: a second transaction begins and
        // commits at once.
        auto next = beginResponseTransaction(*database, 10, false, resource);
        ASSERT_TRUE(next.ok()) << next.error().Message();
        EXPECT_FALSE(next.value()->commit());
        EXPECT_FALSE(database->Close());
    }
}

TEST(ResponseTransaction, BeginFailsOnAClosedDatabase) {
    testsupport::TempDir dir;
    auto database = openSQLite(dir);
    ASSERT_TRUE(database);
    ASSERT_FALSE(database->Close());
    auto begun = beginResponseTransaction(*database, 10, false, itemResource());
    ASSERT_FALSE(begun.ok());
    EXPECT_TRUE(platform::Is(begun.error(), platform::sql::ErrDBClosed)) << begun.error().Message();
}

}  // namespace
}  // namespace kestrum
