// The advisory-service role: scripted answers for the client version check.
#include "advisory_service.h"

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "encode.h"
#include "generated_body.h"
#include "platform/mutex.h"
#include "stall.h"

namespace testserver {

namespace {

using json = nlohmann::ordered_json;

// The parsed form of a script. The defaults answer 200 with an empty list, no wait and no
// encoding. In stallAfter and size, -1 means the member is not set.
struct AdvisoryScript {
    std::string body = "{\"messages\":[]}";
    int status = 200;
    int stallMs = 0;
    long stallAfter = -1;  // -1: before the headers
    std::string encoding = "identity";
    int windowLog = 0;
    long size = -1;  // -1: the body as it stands
};

// out is written only when the whole text reads, so a rejected POST leaves the running script in
// place. An unknown key or a value of the wrong type or range rejects everything. "messages" wraps
// any JSON value as {"messages": v}. Because the object keeps document order, a later "messages"
// or "body" replaces an earlier one.
bool parseScript(const std::string& text, AdvisoryScript& out, std::string& err) {
    AdvisoryScript s;
    if (text.empty()) {
        out = s;
        return true;
    }
    // With exceptions turned off, a parse error comes back as a discarded value instead of
    // throwing.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        err = "advisory script is not a JSON object";
        return false;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const json& v = it.value();
        if (it.key() == "messages") {
            s.body = json{{"messages", v}}.dump();
        } else if (it.key() == "body" && v.is_string()) {
            s.body = v.get<std::string>();
        } else if (it.key() == "status" && v.is_number_integer()) {
            s.status = v.get<int>();
        } else if (it.key() == "stall" && v.is_number_integer()) {
            s.stallMs = v.get<int>();
        } else if (it.key() == "after" && v.is_number_integer()) {
            s.stallAfter = v.get<long>();
        } else if (it.key() == "encoding" && v.is_string() &&
                   (v == "identity" || v == "gzip" || v == "zstd")) {
            s.encoding = v.get<std::string>();
        } else if (it.key() == "window" && v.is_number_integer() && v.get<int>() >= 10 && v.get<int>() <= 31) {
            s.windowLog = v.get<int>();
        } else if (it.key() == "size" && v.is_number_integer() && v.get<long>() >= 0) {
            s.size = v.get<long>();
        } else {
            err = "invalid advisory script member \"" + it.key() + "\"";
            return false;
        }
    }
    // A generated body of a fixed size has no byte offset at which to pause, so "size" and "after"
    // cannot be combined.
    if (s.size >= 0 && s.stallAfter >= 0) {
        err = "advisory script member \"size\" does not go with \"after\"";
        return false;
    }
    out = std::move(s);
    return true;
}

// The GET and POST handlers share this through one shared_ptr. current() hands back a copy, so an
// answer in progress keeps its script even if a POST replaces it in the middle.
struct AdvisoryState {
    platform::Mutex mu;
    AdvisoryScript script GUARDED_BY(mu);

    AdvisoryScript current() {
        platform::MutexLock lk(&mu);
        return script;
    }
};

}  // namespace

bool RegisterAdvisoryRoutes(httplib::Server& srv, ServerState& st, const std::string& script, std::string& err) {
    // Both lambdas hold the shared_ptr, so the state lives as long as the routes do.
    auto state = std::make_shared<AdvisoryState>();
    {
        platform::MutexLock lk(&state->mu);
        if (!parseScript(script, state->script, err)) return false;
    }

    // st is captured by reference, so the ServerState must outlive the server. The pattern accepts
    // any path prefix before /kestrum/advisories.
    srv.Get(R"(^(.*)/kestrum/advisories$)", [&st, state](const httplib::Request& req, httplib::Response& res) {
        auto sent = st.record(req);
        AdvisoryScript s = state->current();
        // The wait comes before the headers only when no byte offset was given. A positive "after"
        // moves it into the body provider below.
        if (s.stallMs > 0 && s.stallAfter < 0) Stall(s.stallMs);
        res.status = s.status;
        // The encoded answer becomes the head, and SparseBlank pieces pad it up to s.size bytes.
        if (s.size >= 0 && s.encoding != "identity") {
            res.set_header("Content-Encoding", s.encoding);
            const std::string head = s.encoding == "gzip" ? Gzip(s.body) : Zstd(s.body, s.windowLog);
            SendGeneratedBody(res, "application/json", head, SparseBlank(s.encoding), s.size, true, sent);
            return;
        }
        if (s.size >= 0) {
            SendGeneratedBody(res, "application/json", s.body, " ", s.size, true, sent);
            return;
        }
        std::string body = s.body;
        if (s.encoding == "gzip") body = Gzip(body);
        if (s.encoding == "zstd") body = Zstd(body, s.windowLog);
        if (s.encoding != "identity") res.set_header("Content-Encoding", s.encoding);
        // A body set with set_content is compressed by the server library
        // on its own when the client accepts gzip; a provider is sent as is.
        if (body.empty()) {
            // The empty case is handled here, so the provider below always has at least one byte
            // to send.
            res.set_content("", "application/json");
            return;
        }
        auto data = std::make_shared<std::string>(std::move(body));
        // Trace: a 50-byte body with after 10 pauses after byte 10. With after 100 the value is
        // clamped to 50. That clamped value, like after -1 (which sets it to the full size), never
        // lies inside a chunk, so no pause happens.
        const size_t after = s.stallAfter < 0 ? data->size() : std::min<size_t>(s.stallAfter, data->size());
        const int stallMs = s.stallAfter < 0 ? 0 : s.stallMs;
        res.set_content_provider(data->size(), "application/json",
                                 [data, after, stallMs](size_t offset, size_t length, httplib::DataSink& sink) {
                                     size_t end = offset + length;
                                     // The pause happens only when after falls strictly inside the
                                     // chunk httplib asks for. A chunk that starts or ends exactly
                                     // at after is sent without waiting.
                                     if (offset < after && after < end) {
                                         if (!sink.write(data->data() + offset, after - offset)) return false;
                                         // Returning false from the provider tells httplib to drop
                                         // the answer.
                                         if (!Stall(stallMs)) return false;
                                         offset = after;
                                     }
                                     return sink.write(data->data() + offset, end - offset);
                                 });
    });

    // The new script replaces the old one whole, and every later GET uses it. A script that does
    // not read gets a 400 with the parse message.
    srv.Post("/_test/advisories", [state](const httplib::Request& req, httplib::Response& res) {
        AdvisoryScript s;
        std::string e;
        if (!parseScript(req.body, s, e)) {
            res.status = 400;
            res.set_content(e + "\n", "text/plain");
            return;
        }
        {
            platform::MutexLock lk(&state->mu);
            state->script = std::move(s);
        }
        res.set_content("ok\n", "text/plain");
    });
    return true;
}

}  // namespace testserver
