#include "platform/casefold.h"

#include <locale.h>
#include <wctype.h>

#include "platform/utf8.h"

namespace platform {

namespace {

// The C library's Unicode case mappings (glibc's C.UTF-8 carries the
// Unicode character database's simple upper- and lower-case mappings).
locale_t unicodeLocale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

char32_t upper(char32_t r) {
    locale_t loc = unicodeLocale();
    return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t lower(char32_t r) {
    locale_t loc = unicodeLocale();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

// The invalid bytes of a text are kept as bytes; a valid U+FFFD is one code
// point.
bool invalidByte(std::string_view s, char32_t r, size_t n) { return r == kRuneError && n == 1 && !s.empty(); }

// The text with every code point passed through map, the invalid bytes kept.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto [r, n] = DecodeRune(s);
        if (invalidByte(s, r, n)) {
            out += s[0];
        } else {
            AppendRune(out, map(r));
        }
        s.remove_prefix(n ? n : 1);
    }
    return out;
}

}  // namespace

char32_t SimpleFold(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    // Their lower-case mappings lead to or from an ASCII i, which simple
    // folding leaves out.
    if (r == 0x130 || r == 0x131) return r;
    // The fold is the lower case of the upper case, which joins the
    // characters that share an upper case (the long s with s, the final
    // sigma with sigma, the micro sign with mu) ...
    const char32_t u = upper(r);
    // ... but Cherokee, whose capital letters came first, folds to them.
    if (u >= 0x13A0 && u <= 0x13F5) return u;
    return lower(u);
}

std::string FoldCase(std::string_view s) { return mapRunes(s, SimpleFold); }

std::string LowerCase(std::string_view s) { return mapRunes(s, lower); }

bool EqualFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        auto [ra, na] = DecodeRune(a);
        auto [rb, nb] = DecodeRune(b);
        const bool badA = invalidByte(a, ra, na), badB = invalidByte(b, rb, nb);
        if (badA || badB) {
            // Bytes that are not UTF-8 match only the same bytes.
            if (!(badA && badB && a[0] == b[0])) return false;
        } else if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) {
            return false;
        }
        a.remove_prefix(na ? na : 1);
        b.remove_prefix(nb ? nb : 1);
    }
    return a.empty() && b.empty();
}

}  // namespace platform
