/*
 * Table-driven tests of the terminal width functions: each case pairs an input with the columns,
 * cut text or rows it should give, and a label that is printed with any mismatch. The cases cover
 * narrow and wide scripts, combining marks, zero-width characters, emoji sequences, flags and
 * invalid bytes. The cut test also checks that each cut result fits in the width it was given.
 */
#include "platform/term/text_width.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::term {
namespace {

// Concatenates n copies of s; gives nothing for an n of 0 or less.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TextWidth, CountsTerminalColumns) {
    struct Case {
        const char* what;
        std::string in;
        int want;
    };
    // Wide characters count two each, so "かなカ한글" is five characters and 10 columns. A joined
    // family sequence counts each of its three emoji, giving 6. The skin tone modifier is counted
    // as an emoji of its own, giving 4.
    const Case cases[] = {
        {"empty", "", 0},
        {"ASCII", "abc xyz", 7},
        {"Latin letters of two bytes", "äöüßé", 5},
        {"the ellipsis", "a…b", 3},
        {"CJK ideographs", "中文字", 6},
        {"kana and Hangul", "かなカ한글", 10},
        {"ideographic space", "a\u3000b", 4},
        {"fullwidth forms", "ＡＢ１", 6},
        {"emoji", "😀x🚀", 5},
        {"an emoji shown as text is narrow", "\u2764", 1},
        {"the emoji presentation selector makes it wide", "\u2764\uFE0F", 2},
        {"combining marks take none", "e\u0301a\u0308\u0323", 2},
        {"combining marks after a wide character", "中\u0301", 2},
        {"zero-width space, joiner and word joiner", "a\u200Bb\u200Dc\u2060d", 4},
        {"byte order mark", "\uFEFFab", 2},
        {"a flag: two regional indicators", "🇳🇱", 2},
        {"every emoji of a joined sequence", "👨\u200D👩\u200D👧", 6},
        {"an emoji with a skin tone", "👍🏽", 4},
        {"an invalid byte takes one column", "a\xffz", 3},
        {"each byte of a truncated sequence", "\xe4\xb8x", 3},
        {"a stray continuation byte", "\x80\x80", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(TextWidth(c.in), c.want) << c.what;
}

TEST(CutToWidth, CutsAtColumnsWithoutSplittingACharacter) {
    struct Case {
        const char* what;
        std::string in;
        int width;
        std::string want;
    };
    // A cut keeps as many clusters as fit in width - 1 columns, then adds the ellipsis. For 20 "中"
    // at width 30, 14 of them take 28 of the 29 columns, since a 15th would need 30. At width 7,
    // "a" and the joined sequence take 7 columns, more than 6, so only "a" stays.
    const Case cases[] = {
        {"fits", "abcdef", 10, "abcdef"},
        {"fits exactly", "abcdef", 6, "abcdef"},
        {"one column too wide", "abcdef", 5, "abcd…"},
        {"room for the ellipsis only", "abcdef", 1, "…"},
        {"no room", "abcdef", 0, ""},
        {"negative width", "abcdef", -3, ""},
        {"empty", "", 3, ""},
        {"two-byte letters", "äöüßé", 4, "äöü…"},
        {"two-byte letters that fit", "äöüßé", 5, "äöüßé"},
        {"wide characters that fit exactly", "漢字かな", 8, "漢字かな"},
        {"wide characters, cut between two", "漢字かな", 5, "漢字…"},
        {"a wide character across the boundary is left out", "漢字かな", 4, "漢…"},
        {"after narrow ones", "ab漢字", 4, "ab…"},
        {"a wide first character that does not fit", "漢字", 1, "…"},
        {"more code points than columns fit", Repeat("中", 20), 30, Repeat("中", 14) + "…"},
        {"a combining sequence stays whole", "abe\u0301\u0323fg", 4, "abe\u0301\u0323…"},
        {"a combining sequence across the boundary is left out", "abe\u0301\u0323fg", 3, "ab…"},
        {"a joined emoji sequence stays whole", "a👨\u200D👩\u200D👧b", 8, "a👨\u200D👩\u200D👧b"},
        {"a joined emoji sequence across the boundary is left out", "a👨\u200D👩\u200D👧b", 7, "a…"},
        {"a flag is not split", "🇳🇱🇩🇪", 3, "🇳🇱…"},
        {"invalid bytes are kept as they are", "\xff\xfexyz", 4, "\xff\xfex…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CutToWidth(c.in, c.width), c.want) << c.what;
        if (c.width > 0) {
            // Whatever the expected text, the cut result must never be wider than the width asked
            // for. Widths of 0 or less are skipped here, since their result is empty.
            EXPECT_LE(TextWidth(CutToWidth(c.in, c.width)), c.width) << c.what;
        }
    }
}

TEST(RowsTaken, CountsTheRowsOfAWrappingTerminal) {
    struct Case {
        const char* what;
        std::string line;
        int columns;
        int want;
    };
    // A wrap waits for a character that does not fit. 9 columns and a wide character need 11, so
    // it opens a second row, while 10 columns and a combining mark stay on one. "worker: " and 20
    // wide characters take 48 columns, which is two rows of 40.
    const Case cases[] = {
        {"empty", "", 10, 1},
        {"short", "abc", 10, 1},
        {"fills the row exactly", std::string(10, 'a'), 10, 1},
        {"one column more", std::string(11, 'a'), 10, 2},
        {"fills two rows exactly", std::string(20, 'a'), 10, 2},
        {"three rows", std::string(21, 'a'), 10, 3},
        {"wide characters fill the row", Repeat("漢", 5), 10, 1},
        {"wide characters, one more", Repeat("漢", 6), 10, 2},
        {"a wide character after 8 columns fits", std::string(8, 'a') + "漢", 10, 1},
        {"a wide character in the last column goes to the next row", std::string(9, 'a') + "漢", 10, 2},
        {"wider in columns than in code points", "worker: " + Repeat("中", 20), 40, 2},
        {"a combining mark after a full row", std::string(10, 'a') + "\u0301", 10, 1},
        {"a line feed", "ab\ncd", 10, 2},
        {"no known width", std::string(100, 'a'), 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(RowsTaken(c.line, c.columns), c.want) << c.what;
}

}  // namespace
}  // namespace platform::term
