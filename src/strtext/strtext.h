// Byte-size texts and counted nouns for log lines, status lines and the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace strtext {

// "%d B" below 1024, else "%.2f KB", "%.2f MB" or "%.2f GB" in steps of 1024.
// The unit is chosen from the count before rounding, so 1048575 is "1024.00 KB".
std::string Bytes(int64_t n);

// The singular for exactly 1, else the plural (0 and negatives included).
std::string Pluralize(int64_t count, std::string_view singular, std::string_view plural);

}  // namespace strtext
