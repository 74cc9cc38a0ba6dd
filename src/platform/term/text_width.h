// Widths of texts on a terminal, in its columns.
//
// A text is taken one grapheme cluster at a time: a character together with
// the combining marks, joiners and selectors that a terminal draws with it,
// so that a cut never splits one. A cluster takes the columns of its code
// points: two for East Asian wide and fullwidth characters and for emoji
// shown as emoji, none for combining marks and zero-width characters, one for
// the others; a cluster with the emoji presentation selector (U+FE0F) takes
// at least two. Terminals differ in how they draw a joined sequence of emoji
// (one glyph of two columns, or each emoji in turn): each of its emoji is
// counted, so that a line cut to the width is at worst a little shorter than
// it could be, never wider than the terminal. An invalid UTF-8 byte takes one
// column, as a terminal shows it as one replacement character.
#pragma once

#include <string>
#include <string_view>

namespace platform::term {

// Columns a text takes.
int TextWidth(std::string_view s);

// The text cut to width columns: unchanged when it fits, else as many of its
// first grapheme clusters as fit in width - 1 columns followed by "…"; where
// a wide character does not fit, the text ends one column short. Nothing for
// a width of 0 or less.
std::string CutToWidth(std::string_view s, int width);

// Rows a line (without its line end) takes on a terminal columns wide that
// wraps at its right edge: a character that does not fit in what is left of
// a row, a wide one in its last column included, starts the next row; a line
// that fills a row exactly takes that row only. A line feed in the line
// starts a row as well. At least one row; a width of 0 or less counts one
// row.
int RowsTaken(std::string_view line, int columns);

}  // namespace platform::term
