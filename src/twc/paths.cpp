#include "twc/paths.h"

#include <map>
#include <vector>

#include "platform/query_escape.h"

namespace twc {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}



// Only what a URL parser refuses outright: control bytes, and malformed
// escapes in the path.
bool parsesAsURL(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    std::string_view path = s.substr(0, s.find_first_of("?#"));
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            if (i + 2 >= path.size()) return false;
            if (platform::HexDigitValue(path[i + 1]) < 0 || platform::HexDigitValue(path[i + 2]) < 0) return false;
        }
    }
    return true;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
    std::string out;
    for (const auto& [k, values] : q) {
        for (const auto& v : values) {
            if (!out.empty()) out += '&';
            out += queryEscape(k) + "=" + queryEscape(v);
        }
    }
    return out;
}

}  // namespace

std::string queryEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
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

Path Stream(std::string_view cursor, int64_t limit, const std::optional<platform::Time>& from,
            const std::optional<platform::Time>& to) {
    std::map<std::string, std::vector<std::string>> q;
    if (!cursor.empty()) q["cursor"].push_back(std::string(cursor));
    if (limit > 0) q["limit"].push_back(std::to_string(limit));
    if (from) q["from"].push_back(from->FormatDate());
    if (to) q["to"].push_back(to->FormatDate());
    if (q.empty()) return "stream";
    return "stream?" + encodeQuery(q);
}

std::string streamRequestErrorURL(std::string_view url) {
    if (!parsesAsURL(url)) return std::string(url.substr(0, url.find('?')));
    size_t qpos = url.find('?');
    if (qpos == std::string_view::npos) return std::string(url);
    size_t hash = url.find('#', qpos);
    std::string_view base = url.substr(0, qpos);
    std::string_view query = url.substr(qpos + 1, hash == std::string_view::npos ? std::string_view::npos : hash - qpos - 1);
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
    std::map<std::string, std::vector<std::string>> q;
    bool hasCursor = false;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key, value;
        if (!platform::QueryUnescape(pair.substr(0, eq), key)) continue;
        if (eq != std::string_view::npos && !platform::QueryUnescape(pair.substr(eq + 1), value)) continue;
        if (key == "cursor") {
            hasCursor = true;
            continue;
        }
        q[key].push_back(value);
    }
    if (!hasCursor) return std::string(url);
    std::string out(base);
    std::string enc = encodeQuery(q);
    if (!enc.empty()) out += "?" + enc;
    out += fragment;
    return out;
}

}  // namespace twc
