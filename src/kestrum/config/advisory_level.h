// The stop level of the client version check.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kestrum {

// Trims and upper-cases the text; gives "INFO", "WARN", "ERROR" or "NEVER",
// else fails with "use INFO, WARN, ERROR or NEVER".
platform::Result<std::string> parseAdvisoryStopLevel(std::string_view text);

}  // namespace kestrum
