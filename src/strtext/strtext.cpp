/*
 * Formats byte counts in binary units and picks the singular or plural of a noun by count.
 */
#include "strtext/strtext.h"

#include "platform/text.h"

namespace strtext {

std::string Bytes(int64_t n) {
    const double x = static_cast<double>(n);
    // Largest unit first, so negatives and anything under 1024 fall to the plain "%d B" form; 1536
    // gives 1536 / 1024 = "1.50 KB".
    if (n >= (int64_t{1} << 30)) return platform::Sprintf("%.2f GB", x / static_cast<double>(int64_t{1} << 30));
    if (n >= (int64_t{1} << 20)) return platform::Sprintf("%.2f MB", x / static_cast<double>(int64_t{1} << 20));
    if (n < 1024) return platform::Sprintf("%d B", n);
    return platform::Sprintf("%.2f KB", x / 1024.0);
}

std::string Pluralize(int64_t count, std::string_view singular, std::string_view plural) {
    return std::string(count == 1 ? singular : plural);
}

}  // namespace strtext
