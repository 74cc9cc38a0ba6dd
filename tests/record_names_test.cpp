// A stream record with a member whose name no field has, as a broken or
// hostile server sends it: however long the name, the program keeps of it
// only what can still match a field name, so that a name of a gigabyte
// costs the run no more memory than a short one, and the record is written
// as one with a short unknown member is.
#include <gtest/gtest.h>

#include <string>

#include "hostile_server_run.h"

namespace {

using e2e::contains;

class RecordNames : public e2e::HugeAnswers {
protected:
    // The rows of a query on the run's SQLite file, one line per row.
    std::string sqlite(const std::string& query) {
        const e2e::processResult r =
            e2e::runProcess("/usr/bin/sqlite3", {"sqlite3", "-batch", "out.db", query}, {}, dir_.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(RecordNames, AnUnknownMemberNameOfAnyLengthIsDroppedAndItsRecordWritten) {
    const std::string query = "SELECT * FROM accounts ORDER BY id;";
    startServers({}, "");
    const e2e::processResult normal = run();
    ASSERT_EQ(normal.status, 0) << normal.err << normal.out;
    const std::string rows = sqlite(query);
    ASSERT_EQ(sqlite("SELECT count(*) FROM accounts;"), "3\n");

    // The page's last record gets one more member, 0, whose name is that
    // many "a"; the gzip body that carries it takes about a KB per MiB.
    const long sizes[] = {3, 1L << 30};
    for (long size : sizes) {
        SCOPED_TRACE(size);
        startServers({"path=/accounts/stream&hostile=name&size=" + std::to_string(size)}, "");
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out.substr(0, 2000);
        EXPECT_LT(r.out.size() + r.err.size(), 16u << 10);
        EXPECT_EQ(sqlite(query), rows);
        expectMemoryNear(r, normal);
    }
}

}  // namespace
