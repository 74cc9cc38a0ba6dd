// The test servers' listings (/_test/requests, /_test/cert-requests): one
// JSON object per line.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/io.h"

namespace e2e {

// GET of the URL, its body read as JSON lines; caFile: the roots to trust
// for https (empty: the process's own). Throws when the request fails.
inline std::vector<nlohmann::json> getJSONLines(const std::string& url, const std::string& caFile = "") {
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
    std::istringstream in(body.ok() ? *body : "");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace e2e
