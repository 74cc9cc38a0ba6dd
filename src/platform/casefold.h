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

// The text with every code point mapped to its simple lower case, the
// one-to-one lower-case mapping of the Unicode character database: unlike
// folding it maps the dotted capital I to i, and it leaves the long s and
// the final sigma as they are. Bytes that are not UTF-8 stay as they are.
std::string LowerCase(std::string_view s);

}  // namespace platform
