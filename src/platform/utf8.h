// UTF-8 decoding and encoding helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of s. Returns (kRuneError, 1) for an invalid
// or truncated sequence (overlong forms and surrogates included), and
// (kRuneError, 0) for an empty text.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; invalid code points become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Whether r is a printable character: letters, marks, numbers, punctuation,
// symbols and the ASCII space; not controls, format characters, other spaces,
// private-use or non-characters.
bool IsPrintRune(char32_t r);

bool IsContinuationByte(unsigned char b);

// Whether r is a format character (Unicode general category Cf, as of
// Unicode 15.0): soft hyphen, zero-width and bidirectional controls, the
// byte order mark, tag characters and the like.
bool IsFormatRune(char32_t r);

// Whether r can break a line or drive a terminal: a control character
// (U+0000-U+001F, U+007F-U+009F), a format character, or the line or
// paragraph separator.
bool IsControlOrFormatRune(char32_t r);

// White space as Unicode defines it: the ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t r);

}  // namespace platform
