/*
 * Checks the stop level of the client version check, trimming and upper-casing the text first so
 * that case and surrounding spaces do not matter.
 */
#include "kestrum/config/advisory_level.h"

#include "platform/text.h"

namespace kestrum {

platform::Result<std::string> parseAdvisoryStopLevel(std::string_view text) {
    std::string level = platform::ToUpper(platform::TrimSpace(text));
    if (level == "INFO" || level == "WARN" || level == "ERROR" || level == "NEVER") return level;
    return platform::New("use INFO, WARN, ERROR or NEVER");
}

}  // namespace kestrum
