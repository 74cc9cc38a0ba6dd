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

// Query-component escaping: ASCII letters, digits and "-", "_", ".", "~"
// stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// The path of one page: "stream", or "stream?" and the pairs cursor, from,
// limit and to (each only when set), from and to as year-month-day in the
// zone the instant carries. A limit of 0 or less means none.
Path Stream(std::string_view cursor, int64_t limit, const std::optional<platform::Time>& from,
            const std::optional<platform::Time>& to);

// The URL text without its "cursor" query parameter; a text that does not
// parse as a URL gives the part before its first "?".
std::string streamRequestErrorURL(std::string_view url);

}  // namespace twc
