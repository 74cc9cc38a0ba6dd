#include "platform/casefold.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SimpleCaseFolding, EqualFoldAndFoldCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Kunden", "kunden", true},
        // The Kelvin sign folds to k and the long s to s ...
        {"\u212Aunden", "kunden", true},
        {"\u212AUNDEN", "Kunden", true},
        {"\u017Ftock", "STOCK", true},
        {"cla\u017F\u017F", "CLASS", true},
        // ... and the characters that share an upper case fold together.
        {"\u03C3\u03C2", "\u03A3\u03A3", true},   // sigma, final sigma
        {"\u00B5", "\u039C", true},                // micro sign, capital mu
        {"\u1E9E", "\u00DF", true},                // capital and small sharp s
        {"\u01C5", "\u01C4", true},                // title case Dz
        {"\u13F8", "\u13F0", true},                // Cherokee small and capital ye
        {"\uAB70", "\u13A0", true},                // Cherokee small and capital a
        {"\u00C9COLE", "\u00E9cole", true},
        // The Turkic i's have no simple fold to an ASCII i, nor to each other.
        {"\u0130tems", "items", false},
        {"\u0131tems", "ITEMS", false},
        {"\u0130", "\u0131", false},
        // Full folding would make sharp s "ss"; simple folding does not.
        {"\u00DF", "ss", false},
        {"k", "ks", false},
        {"", "", true},
        // Bytes that are not UTF-8 match only themselves.
        {"a\xff", "A\xff", true},
        {"a\xff", "a\xfe", false},
        {"\xff", "\uFFFD", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " / " << c.b;
    }
    EXPECT_EQ(FoldCase("\u212Aunden_\u017FTOCK_\u0130"), "kunden_stock_\u0130");
    EXPECT_EQ(SimpleFold(U'\u212A'), U'k');
    EXPECT_EQ(SimpleFold(U'\u017F'), U's');
    EXPECT_EQ(SimpleFold(U'\u0130'), U'\u0130');
}

TEST(SimpleLowerCase, LowerCase) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"D\u00C9J\u00C0 Vu", "d\u00E9j\u00E0 vu"},
        {"\u212A\u2126", "k\u03C9"},  // Kelvin and Ohm signs
        // Where it parts from folding: the dotted capital I becomes i, the
        // long s, the final sigma and the dotless i stay.
        {"\u0130tems", "items"},
        {"\u017F\u03C2\u0131", "\u017F\u03C2\u0131"},
        {"\u01C5", "\u01C6"},          // title case Dz
        {"\uFF21", "\uFF41"},          // fullwidth A, no ASCII a
        {"A\xff" "B", "a\xff" "b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(LowerCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
