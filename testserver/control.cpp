/*
 * Logs each request the data routes see and serves three control routes: one dumps the log as
 * NDJSON, one empties both the log and the fault table, and one adds a fault parsed from the
 * request body. Logging and dumping share logMu, so a dump only ever sees whole entries.
 */
#include <nlohmann/json.hpp>

#include "server_state.h"

namespace testserver {

std::shared_ptr<std::atomic<int64_t>> ServerState::record(const httplib::Request& req) {
    LoggedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) {
        // These four names are left out of the logged headers, so only headers sent with the
        // request itself appear in the dump.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        r.headers.emplace_back(k, v);
    }
    // The counter is taken before r is moved into the log; the caller and the log entry then share
    // it, so bytes counted later show up in later dumps.
    std::shared_ptr<std::atomic<int64_t>> sent = r.bodyBytesSent;
    platform::MutexLock lk(&logMu);
    log.push_back(std::move(r));
    return sent;
}

void RegisterControlRoutes(httplib::Server& srv, ServerState& st) {
    srv.Get("/_test/requests", [&st](const httplib::Request&, httplib::Response& res) {
        std::string out;
        {
            platform::MutexLock lk(&st.logMu);
            for (const auto& r : st.log) {
                nlohmann::ordered_json j;
                j["method"] = r.method;
                j["target"] = r.target;
                j["path"] = r.path;
                j["remotePort"] = r.remotePort;
                j["headers"] = nlohmann::ordered_json::array();
                for (const auto& [k, v] : r.headers) j["headers"].push_back({k, v});
                // A negative count is left out of the line.
                if (const int64_t sent = r.bodyBytesSent->load(); sent >= 0) j["bodyBytesSent"] = sent;
                out += j.dump() + "\n";
            }
        }
        res.set_content(out, "application/x-ndjson");
    });
    srv.Post("/_test/reset", [&st](const httplib::Request&, httplib::Response& res) {
        {
            platform::MutexLock lk(&st.logMu);
            st.log.clear();
        }
        st.faults.Clear();
        res.set_content("ok\n", "text/plain");
    });
    srv.Post("/_test/fault", [&st](const httplib::Request& req, httplib::Response& res) {
        Fault f;
        std::string err;
        if (!ParseFault(req.body, f, err)) {
            res.status = 400;
            res.set_content(err + "\n", "text/plain");
            return;
        }
        st.faults.Add(std::move(f));
        res.set_content("ok\n", "text/plain");
    });
}

}  // namespace testserver
