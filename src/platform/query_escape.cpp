/*
 * URL query escaping and unescaping byte by byte, and a query string written from a sorted map of
 * values.
 */
#include "platform/query_escape.h"

namespace platform {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string QueryEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes above 0x7F, so the byte 0xC3
    // becomes "%C3".
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool QueryUnescape(std::string_view s, std::string& out) {
    // out is cleared first; on failure it keeps what was decoded before the bad escape.
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two digits must follow the '%': "%4" and a final '%' are refused.
            if (i + 2 >= s.size()) return false;
            int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // Either case of hex digit is taken: "%2f" gives '/'.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

std::string EncodeQuery(const QueryValues& values) {
    std::string out;
    // A key with no values writes nothing.
    for (const auto& [key, list] : values) {
        for (const auto& value : list) {
            if (!out.empty()) out += '&';
            out += QueryEscape(key);
            out += '=';
            out += QueryEscape(value);
        }
    }
    return out;
}

}  // namespace platform
