// Content encodings of response bodies.
#pragma once

#include <string>

namespace testserver {

// gzip in the given number of concatenated members (at least 1).
std::string Gzip(const std::string& data, int members = 1);
// One Zstandard frame.
std::string Zstd(const std::string& data);

}  // namespace testserver
