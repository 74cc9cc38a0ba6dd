/*
 * Tests escaping, unescaping and their round trip, and the order EncodeQuery writes keys and
 * values in.
 */
#include "platform/query_escape.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(QueryEscape, EscapesAllButUnreservedBytes) {
    EXPECT_EQ(QueryEscape("order lines/2024~x_y-z.é"), "order+lines%2F2024~x_y-z.%C3%A9");
    EXPECT_EQ(QueryEscape("a=b&c;d+e%"), "a%3Db%26c%3Bd%2Be%25");
    // The length is given so that the NUL byte is part of the input.
    EXPECT_EQ(QueryEscape(std::string("\0\x7f", 2)), "%00%7F");
    EXPECT_EQ(QueryEscape(""), "");
}

TEST(QueryUnescape, UndoesTheEscapeAndRefusesMalformedOnes) {
    struct tc {
        const char* in;
        bool ok;
        std::string want;
    };
    const tc cases[] = {
        {"a+b%2B%2f", true, "a b+/"}, {"%C3%A9", true, "é"}, {"", true, ""},
        {"%zz", false, ""},           {"%4", false, ""},     {"a%", false, ""},
    };
    for (const tc& c : cases) {
        std::string out;
        EXPECT_EQ(QueryUnescape(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.in;
        }
    }
    std::string back;
    // Escaping then unescaping gives this string back, a control byte and a two-byte character
    // included.
    ASSERT_TRUE(QueryUnescape(QueryEscape("x y/=&é\x01"), back));
    EXPECT_EQ(back, "x y/=&é\x01");
}

TEST(EncodeQuery, KeysInOrderValuesAsGiven) {
    EXPECT_EQ(EncodeQuery({}), "");
    // The empty key sorts first, "e" with no values writes nothing, and b's values keep their
    // given order.
    EXPECT_EQ(EncodeQuery({{"to", {"x y"}}, {"b", {"2", "1"}}, {"", {"v"}}, {"e", {}}}), "=v&b=2&b=1&to=x+y");
}

}  // namespace
}  // namespace platform
