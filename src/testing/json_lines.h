// The test servers' listings (/_test/requests, /_test/cert-requests): one
// JSON object per line.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// GET of the URL, its body read as JSON lines; caFile: the roots to trust
// for https (empty: the process's own). Throws when the request fails.
std::vector<nlohmann::json> GetJSONLines(const std::string& url, const std::string& caFile = "");

}  // namespace testsupport
