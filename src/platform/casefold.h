// Unicode simple case folding: the one-to-one fold of the Unicode character
// database (its "C" and "S" mappings), under which two texts are equal
// without regard to letter case. So the Kelvin sign K (U+212A) folds to k
// and the long s (U+017F) to s, while the dotted capital I (U+0130) and the
// dotless i (U+0131) fold to nothing but themselves: their folds to an
// ASCII i are Turkic or full ones.
//
// Thread-safe: every function is pure.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The simple case fold of one code point (the code point itself when it has
// none).
char32_t SimpleFold(char32_t r);

// The text with every code point folded; bytes that are not UTF-8 stay as
// they are. Two texts are equal under simple case folding exactly when
// their folded texts are equal, so this serves as a lookup key.
std::string FoldCase(std::string_view s);

// Whether two UTF-8 texts are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform
