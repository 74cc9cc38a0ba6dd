// What every role of the test server shares: the options, the data set,
// the scripted faults and the log of requests received.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "dataset.h"
#include "faults.h"
#include "platform/mutex.h"

namespace testserver {

struct LoggedRequest {
    std::string method, target, path;
    int remotePort = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    // The body bytes sent in answer, for bodies that count them
    // (generated_body.h); -1 for the others.
    std::shared_ptr<std::atomic<int64_t>> bodyBytesSent = std::make_shared<std::atomic<int64_t>>(-1);
};

struct ServerState {
    // Route prefix of the data server ("" or, say, "/v0/kestrum").
    std::string prefix;
    // Page size when a request sets no limit; 0: the rest of the data.
    int pageSize = 0;
    // "auto" (zstd, then gzip, as the request accepts), "identity", "gzip", "zstd".
    std::string encoding = "auto";
    Dataset data;
    FaultTable faults;
    // Keep each stream answer's encoded body (those without a fault) and
    // send it again for the same request, so that a benchmark's timed runs
    // do not pay for building and compressing pages.
    bool cacheBodies = false;
    platform::Mutex bodiesMu;
    std::map<std::string, std::shared_ptr<const std::string>> bodies GUARDED_BY(bodiesMu);

    platform::Mutex logMu;
    std::vector<LoggedRequest> log GUARDED_BY(logMu);

    // Logs the request; gives its counter of body bytes sent.
    std::shared_ptr<std::atomic<int64_t>> record(const httplib::Request& req);
};

// The data-server role: /version, /schema, /versions/data and
// /<table>/stream under the prefix.
void RegisterDataRoutes(httplib::Server& srv, ServerState& st);

// The control role, for tests: GET /_test/requests lists the requests
// received (one JSON object per line: method, target, path, remotePort,
// headers, and bodyBytesSent where the answer counts them), POST
// /_test/reset forgets them and the faults, POST /_test/fault adds the
// fault in the body.
void RegisterControlRoutes(httplib::Server& srv, ServerState& st);

}  // namespace testserver
