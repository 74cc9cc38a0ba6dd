#include "platform/utf8.h"

namespace platform {

bool IsContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
    if (s.empty()) return {kRuneError, 0};
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    size_t need;
    char32_t r;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, r = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, r = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, r = b0 & 0x07, min = 0x10000;
    } else {
        return {kRuneError, 1};
    }
    if (s.size() < need + 1) return {kRuneError, 1};
    for (size_t k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(s[k]);
        if (!IsContinuationByte(b)) return {kRuneError, 1};
        r = (r << 6) | (b & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

namespace {

// The format characters (general category Cf) of Unicode 15.0.
constexpr std::pair<char32_t, char32_t> formatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool IsFormatRune(char32_t r) {
    for (const auto& [lo, hi] : formatCharacters) {
        if (r < lo) return false;
        if (r <= hi) return true;
    }
    return false;
}

bool IsControlOrFormatRune(char32_t r) {
    return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || IsFormatRune(r);
}

bool IsSpaceRune(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

bool IsPrintRune(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
    if (r == 0xAD) return false;               // soft hyphen (format)
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
        (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
        return false;  // spaces other than U+0020 and format characters
    }
    if (r >= 0xD800 && r <= 0xDFFF) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if (r >= 0xF0000) return false;  // supplementary private use planes
    if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
    return r <= 0x10FFFF;
}

}  // namespace platform
