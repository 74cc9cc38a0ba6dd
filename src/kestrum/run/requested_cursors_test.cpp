#include "kestrum/run/requested_cursors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

struct pageRequest {
    std::string cursor;
    int page;
    bool fresh;  // the expected answer
};

// Each case is the order in which one resource's pages ask for their cursors.
TEST(RequestedCursors, OnlyACursorOfAnotherPageRepeats) {
    const std::string longCursor(1 << 20, 'x');
    std::string longCursorChanged = longCursor;
    longCursorChanged.back() = 'y';
    struct testCase {
        const char* name;
        std::vector<pageRequest> requests;
    } cases[] = {
        {"new cursors page after page", {{"a", 2, true}, {"b", 3, true}, {"c", 4, true}}},
        {"the same cursor again", {{"a", 2, true}, {"a", 3, false}}},
        {"a cycle of two", {{"a", 2, true}, {"b", 3, true}, {"a", 4, false}}},
        {"a cycle back to a later page", {{"a", 2, true}, {"b", 3, true}, {"c", 4, true}, {"b", 5, false}}},
        // A page read once more (a retry) asks for its next cursor again.
        {"the same page once more", {{"a", 2, true}, {"b", 3, true}, {"b", 3, true}, {"c", 4, true}}},
        // A refused request notes nothing: the cursor stays the earlier page's.
        {"a refused cursor stays refused", {{"a", 2, true}, {"a", 3, false}, {"a", 3, false}, {"a", 2, true}}},
        {"cursors differing in one byte, a prefix or a byte after a zero",
         {{"p/2+=", 2, true},
          {"p/2+", 3, true},
          {"P/2+=", 4, true},
          {std::string("p/2+=\0", 6), 5, true},
          {std::string("p/2+=\0x", 7), 6, true},
          {"p/2+=", 7, false}}},
        {"long cursors", {{longCursor, 2, true}, {longCursorChanged, 3, true}, {longCursor, 4, false}}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        requestedCursors seen;
        for (const pageRequest& r : c.requests) {
            platform::Result<bool> fresh = seen.request(r.cursor, r.page);
            ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
            EXPECT_EQ(fresh.value(), r.fresh) << "page " << r.page;
        }
    }
}

}  // namespace
}  // namespace kestrum
