/*
 * Builds the request paths of stream pages and removes the cursor from request URLs that errors
 * show. Stream encodes only the parameters that are set; streamRequestErrorURL uses readsAsURL to
 * decide whether the query can be read, and withoutCursor to rebuild it without any "cursor" pair.
 */
#include "twc/paths.h"

#include "platform/query_escape.h"
#include "platform/url.h"

namespace twc {

Path Stream(std::string_view cursor, int64_t limit, const std::optional<platform::Time>& from,
            const std::optional<platform::Time>& to) {
    platform::QueryValues q;
    if (!cursor.empty()) q["cursor"].push_back(std::string(cursor));
    if (limit > 0) q["limit"].push_back(std::to_string(limit));
    if (from) q["from"].push_back(from->FormatDate());
    if (to) q["to"].push_back(to->FormatDate());
    // With no parameter set there is no "?" at all.
    if (q.empty()) return "stream";
    // EncodeQuery orders the pairs by key, as in "stream?cursor=abc&from=2024-01-02&limit=500".
    return "stream?" + platform::EncodeQuery(q);
}

std::string streamRequestErrorURL(std::string_view url) {
    size_t qpos = url.find('?');
    // A text that does not read as a URL is cut before its first "?"; with no "?", substr with
    // npos keeps it whole.
    if (!readsAsURL(url)) return std::string(url.substr(0, qpos));
    if (qpos == std::string_view::npos) return std::string(url);
    size_t hash = url.find('#', qpos);
    // The query runs between "?" and "#", or to the end when there is no fragment.
    std::string_view query = url.substr(qpos + 1, hash == std::string_view::npos ? std::string_view::npos : hash - qpos - 1);
    cursorlessQuery rest = withoutCursor(query, semicolonPairs::keep);
    // With no cursor taken out, the text is returned as given, keeping its own pair order.
    if (!rest.hadCursor) return std::string(url);
    std::string out(url.substr(0, qpos));
    if (!rest.encoded.empty()) out += "?" + rest.encoded;
    if (hash != std::string_view::npos) out += url.substr(hash);
    return out;
}

bool readsAsURL(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    std::string_view path = text.substr(0, text.find_first_of("?#"));
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        // A "%" needs two hex digits after it, so "%4" at the end of the path fails.
        if (i + 2 >= path.size()) return false;
        if (platform::HexDigitValue(path[i + 1]) < 0 || platform::HexDigitValue(path[i + 2]) < 0) return false;
    }
    return true;
}

cursorlessQuery withoutCursor(std::string_view query, semicolonPairs semicolons) {
    cursorlessQuery result;
    platform::QueryValues values;
    for (const platform::QueryPair& pair : platform::SplitQuery(query)) {
        if (semicolons == semicolonPairs::leaveOut &&
            (pair.Key.find(';') != std::string_view::npos || pair.Value.find(';') != std::string_view::npos)) {
            continue;
        }
        std::string key, value;
        // A pair with a malformed escape is dropped, so "cursor=%zz" is not counted as a cursor.
        if (!platform::QueryUnescape(pair.Key, key) || !platform::QueryUnescape(pair.Value, value)) continue;
        if (key == "cursor") {
            result.hadCursor = true;
            continue;
        }
        values[key].push_back(std::move(value));
    }
    result.encoded = platform::EncodeQuery(values);
    return result;
}

}  // namespace twc
