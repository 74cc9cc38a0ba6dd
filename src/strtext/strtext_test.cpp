/*
 * Table-driven checks of Bytes at each unit boundary, and of Pluralize's rule that only exactly
 * one takes the singular.
 */
#include "strtext/strtext.h"

#include <gtest/gtest.h>

namespace strtext {
namespace {

TEST(Bytes, StepsAndBoundaries) {
    struct Case {
        int64_t n;
        const char* want;
    };
    // Each boundary is tested on both sides: 1048575 is one byte short of 1 MiB, yet it prints
    // "1024.00 KB" because the unit is picked before rounding.
    Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {int64_t{5} << 40, "5120.00 GB"},
        {1024 + 5, "1.00 KB"},  // 1.0048828125 rounds down
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

TEST(Pluralize, OnlyExactlyOneIsSingular) {
    EXPECT_EQ(Pluralize(1, "error", "errors"), "error");
    EXPECT_EQ(Pluralize(0, "error", "errors"), "errors");
    EXPECT_EQ(Pluralize(2, "error", "errors"), "errors");
    EXPECT_EQ(Pluralize(-1, "error", "errors"), "errors");
}

}  // namespace
}  // namespace strtext
