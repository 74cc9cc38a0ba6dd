/*
 * Fetches a URL with the platform HTTP client and parses each non-empty line of the body as one
 * JSON value.
 */
#include "testing/json_lines.h"

#include <sstream>
#include <stdexcept>

#include "platform/http/http.h"
#include "platform/io.h"

namespace testsupport {

std::vector<nlohmann::json> GetJSONLines(const std::string& url, const std::string& caFile) {
    platform::http::Options o;
    o.CAFile = caFile;
    platform::http::Client c(o);
    platform::http::Request req;
    req.URL = url;
    auto resp = c.Do(platform::Context::Background(), req);
    if (!resp.ok()) throw std::runtime_error(resp.error().Message());
    auto body = platform::io::ReadAll(*(*resp)->Body);
    // Read in full already; closing only frees the transfer.
    platform::IgnoreError((*resp)->Body->Close());
    std::vector<nlohmann::json> out;
    // A body that could not be read counts as empty and yields no values. A line that is not JSON
    // makes nlohmann::json::parse throw.
    std::istringstream in(body.ok() ? *body : "");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace testsupport
