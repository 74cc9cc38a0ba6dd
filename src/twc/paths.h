// Request paths of stream pages, and the URL texts errors may show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.h"

namespace twc {

// The relative request path of one stream page ("stream?cursor=...").
using Path = std::string;

// The path of one page: "stream", or "stream?" and the pairs cursor, from,
// limit and to (each only when set), from and to as year-month-day in the
// zone the instant carries. A limit of 0 or less means none.
Path Stream(std::string_view cursor, int64_t limit, const std::optional<platform::Time>& from,
            const std::optional<platform::Time>& to);

// The URL text without its "cursor" query parameter; a text that does not
// parse as a URL gives the part before its first "?".
std::string streamRequestErrorURL(std::string_view url);

// What the two masks of the cursor share: this one for request URLs in
// errors, the pipeline's for the display paths of pages.
//
// A text reads as a URL reference when it holds no control byte and every
// "%" before its query or fragment begins an escape.
bool readsAsURL(std::string_view text);

// Whether a query pair holding a ";" is read (request URLs) or left out
// (display paths).
enum class semicolonPairs { keep, leaveOut };

struct cursorlessQuery {
    std::string encoded;     // the pairs left, encoded again in key order
    bool hadCursor = false;  // a readable "cursor" pair was taken out
};

// The query's pairs without the "cursor" key. A pair whose key or value
// holds a malformed escape is left out, as a URL reader leaves it out; a
// key without "=" has the empty value.
cursorlessQuery withoutCursor(std::string_view query, semicolonPairs semicolons);

}  // namespace twc
