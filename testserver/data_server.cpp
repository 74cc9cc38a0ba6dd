// The data-server role: the Tidewell interface over the data set.
#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "encode.h"
#include "generated_body.h"
#include "request_connection.h"
#include "server_state.h"
#include "stall.h"

namespace testserver {

namespace {

using json = nlohmann::ordered_json;

// Puts a backslash before each regular-expression metacharacter so the prefix matches literally in
// the stream route's pattern: "/api.v1" becomes "/api\.v1".
std::string regexEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Empty items are dropped, so "a,,b," gives {a, b} and an empty string gives an empty list; the
// loop runs once past the last comma to take the final item.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        std::string item = s.substr(pos, comma - pos);
        if (!item.empty()) out.push_back(item);
        pos = comma + 1;
    }
    return out;
}

// The cursor holds the offset of the next record; its "/", "+" and "="
// make clients escape it.
std::string makeCursor(size_t offset) { return "p/" + std::to_string(offset) + "+="; }

bool parseCursor(const std::string& c, size_t& offset) {
    // Only the exact form makeCursor writes is accepted: "p/40+=" gives 40, while "p/+=" (size 4)
    // or any non-digit between the markers is rejected.
    if (c.size() < 5 || c.compare(0, 2, "p/") != 0 || c.compare(c.size() - 2, 2, "+=") != 0) return false;
    std::string digits = c.substr(2, c.size() - 4);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    offset = std::stoul(digits);
    return true;
}

std::string chooseEncoding(const httplib::Request& req, const ServerState& st, const std::optional<Fault>& f) {
    // The fault's encoding wins, then the server's fixed setting; only with "auto" is
    // Accept-Encoding consulted, as a lower-cased substring test that prefers zstd over gzip and
    // falls back to identity.
    if (f && !f->encoding.empty()) return f->encoding;
    if (st.encoding != "auto") return st.encoding;
    std::string accept = req.get_header_value("Accept-Encoding");
    std::transform(accept.begin(), accept.end(), accept.begin(), ::tolower);
    if (accept.find("zstd") != std::string::npos) return "zstd";
    if (accept.find("gzip") != std::string::npos) return "gzip";
    return "identity";
}

void sendEncoded(httplib::Response& res, const std::optional<Fault>& f, const std::string& contentType,
                 const std::string& enc, const std::string& body, std::shared_ptr<const std::string> data);

// Sends body (decoded form) with the encoding, cut and stall the fault asks
// for. A fixed Content-Length makes a cut-off body visible as such.
void send(const httplib::Request& req, httplib::Response& res, const ServerState& st,
          const std::optional<Fault>& f, int status, const std::string& contentType, std::string body,
          bool applyEncoding = true) {
    res.status = status;
    // Bodies sent without applyEncoding, such as error answers, go out as identity unless the
    // fault names an encoding.
    std::string enc = applyEncoding ? chooseEncoding(req, st, f) : (f && !f->encoding.empty() ? f->encoding : "identity");
    std::string wire;
    // The fault picks the number of gzip members and the zstd window; without a fault, gzip has
    // one member and zstd is a one-shot frame.
    if (enc == "gzip") wire = Gzip(body, f ? f->members : 1);
    else if (enc == "zstd") wire = Zstd(body, f ? f->zstdWindowLog : 0);
    else wire = body;
    sendEncoded(res, f, contentType, enc, body, std::make_shared<const std::string>(std::move(wire)));
}

// The body as it goes out: the encoding enc already applied to body.
void sendEncoded(httplib::Response& res, const std::optional<Fault>& f, const std::string& contentType,
                 const std::string& enc, const std::string& body, std::shared_ptr<const std::string> data) {
    std::string header = enc == "identity" ? "" : enc;
    // A fault's Content-Encoding replaces the real one, and an empty one removes the header while
    // the body stays encoded.
    if (f && f->contentEncoding) header = *f->contentEncoding;
    if (!header.empty()) res.set_header("Content-Encoding", header);

    long cut = -1;
    if (f && !f->cut.empty()) {
        if (f->cut == "record") {
            size_t first = body.find('\n');
            size_t second = first == std::string::npos ? std::string::npos : body.find('\n', first + 1);
            // In identity with at least two lines, the cut falls midway between the ends of the
            // first and second lines, inside the second record: for "aaa\nbbbbb\n" first is 3,
            // second is 9, and the cut (4+9)/2 = 6 sends "aaa\nbb". Otherwise half the wire bytes
            // go out.
            if (enc == "identity" && second != std::string::npos) cut = static_cast<long>((first + 1 + second) / 2);
            else cut = static_cast<long>(data->size() / 2);
        } else if (f->cut == "frame") {
            cut = static_cast<long>(data->size() / 2);
        } else {
            // A numeric cut is capped at the wire size; text that is not a number reads as 0
            // through atol, so nothing goes out before the close.
            cut = std::min<long>(std::atol(f->cut.c_str()), static_cast<long>(data->size()));
        }
    }
    // Only a positive stall with a non-negative stallAfter stalls mid-body here; a negative
    // stallAfter is handled before the headers in faultAnswer.
    long stallAfter = f && f->stallMs > 0 ? f->stallAfter : -1;
    int stallMs = f ? f->stallMs : 0;
    // An empty body goes out with set_content, so neither cut nor stall applies to it.
    if (data->empty()) {
        res.set_content("", contentType);
        return;
    }
    res.set_content_provider(
        data->size(), contentType,
        [data, cut, stallAfter, stallMs](size_t offset, size_t length, httplib::DataSink& sink) mutable {
            // Each pass writes at most 16 KiB and stops early at the stall offset or the cut, so
            // both land on exact byte positions. With stallAfter 0, stop equals pos on the first
            // pass, nothing is written, and the stall happens before any byte.
            size_t end = offset + length;
            size_t pos = offset;
            while (pos < end) {
                size_t stop = end;
                if (stallAfter >= 0 && pos <= static_cast<size_t>(stallAfter) && static_cast<size_t>(stallAfter) < stop) {
                    stop = static_cast<size_t>(stallAfter);
                }
                if (cut >= 0 && static_cast<size_t>(cut) < stop) stop = static_cast<size_t>(cut);
                stop = std::min(stop, pos + 16384);
                if (stop > pos && !sink.write(data->data() + pos, stop - pos)) return false;
                pos = stop;
                // Content-Length was declared as the full size, so ending here leaves the body
                // visibly short.
                if (cut >= 0 && pos >= static_cast<size_t>(cut)) return false;  // closes the connection
                if (stallAfter >= 0 && pos == static_cast<size_t>(stallAfter)) {
                    stallAfter = -1;  // once
                    // The stall fires once; a failed Stall or a sink that is no longer writable
                    // aborts the rest.
                    if (!Stall(stallMs) || !sink.is_writable()) return false;
                }
            }
            return true;
        });
}

// A gzip body of head, then fill repeated to size bytes, then tail, built
// from concatenated members so that gigabytes cost the server only their
// compressed size.
std::string hostileGzip(const std::string& head, char fill, long size, const std::string& tail) {
    // Each full 1 MiB chunk reuses one precompressed member and only the remainder gets its own: a
    // size of 2.5 MiB gives two copies of block and one 0.5 MiB member, and a size of 0 leaves
    // just head and tail.
    const long chunk = 1L << 20;
    std::string wire = head.empty() ? "" : Gzip(head);
    std::string block = Gzip(std::string(static_cast<size_t>(chunk), fill));
    for (long left = size; left > 0; left -= chunk) {
        wire += left >= chunk ? block : Gzip(std::string(static_cast<size_t>(left), fill));
    }
    if (!tail.empty()) wire += Gzip(tail);
    return wire;
}

// The records up to where the last one's long member name starts: that
// record is opened for one more member (a record of its own on an empty
// page).
std::string withLongName(const std::string& records) {
    // Cutting at the last '}' leaves the last record open: {"id":1} becomes {"id":1," and {}
    // becomes {", while a page with no '}' starts a new record with {".
    const size_t close = records.rfind('}');
    if (close == std::string::npos) return records + "{\"";
    const std::string head = records.substr(0, close);
    return head + (head.back() == '{' ? "\"" : ",\"");
}

void sendGzip(httplib::Response& res, const std::string& contentType, std::string wire) {
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    SendAsItStands(res, contentType, std::move(wire));
}

std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += s + "\n";
    return out;
}

// Applies the fault's status and pre-header stall; true when the fault
// answered the request.
bool faultAnswer(const httplib::Request& req, httplib::Response& res, const ServerState& st,
                 const std::optional<Fault>& f, const std::shared_ptr<std::atomic<int64_t>>& sent) {
    // The checks run in a fixed order (pre-header stall, close, redirect, huge, status), so the
    // first one set decides the answer. A fault that sets none of close, redirect, huge or status
    // returns false and still shapes the normal body through its encoding, cut, stall and
    // termination.
    if (!f) return false;
    if (f->stallMs > 0 && f->stallAfter < 0) Stall(f->stallMs);
    if (f->close == "unanswered") {
        RequestConnection(req).Close();
        return true;
    }
    if (f->close == "answered") {
        const std::string body = f->body.value_or("fault injected\n");
        const int status = f->status ? f->status : 200;
        // The answer is written straight to the connection, which is then closed.
        RequestConnection(req).WriteAndClose(httpAnswer(status, status == 200 ? "OK" : "Fault", "text/plain", body));
        return true;
    }
    if (!f->redirect.empty()) {
        res.status = 307;
        res.set_header("Location", f->redirect);
        res.set_content("redirected\n", "text/plain");
        return true;
    }
    if (f->huge >= 0) {
        res.status = f->status ? f->status : 200;
        // The bytes go out as they are: a header that says they are
        // encoded makes them a hostile encoded body.
        if (f->contentEncoding) res.set_header("Content-Encoding", *f->contentEncoding);
        std::string fill = f->body.value_or("fault injected\n");
        if (!f->hugeSparse.empty()) {
            // A sparse encoding replaces both the header and the fill, so each repeat of the fill
            // is one SparseBlank piece.
            res.set_header("Content-Encoding", f->hugeSparse);
            fill = SparseBlank(f->hugeSparse);
        }
        SendGeneratedBody(res, "text/plain", f->hugeHead, fill, f->huge, f->hugeLength, sent, f->hugeTail);
        return true;
    }
    if (f->status == 0) return false;
    send(req, res, st, f, f->status, "text/plain", f->body.value_or("fault injected\n"), false);
    return true;
}

bool versionUnsupported(const httplib::Request& req, const ServerState& st) {
    std::string v = req.get_header_value("Tidewell-SchemaVersion");
    // A missing header is accepted; otherwise the value must equal one of the offered schema
    // versions exactly.
    if (v.empty()) return false;
    for (const auto& [ver, at] : st.data.schemaVersions) {
        if (ver == v) return false;
    }
    return true;
}

json resourceJSON(const ResourceDef& r) {
    json j;
    j["version"] = r.version;
    j["table"] = r.table;
    j["capabilities"] = r.capabilities;
    j["structure"] = json::array();
    for (const auto& f : r.fields) j["structure"].push_back({{"name", f.name}, {"type", f.type}});
    j["keys"] = r.keys;
    return j;
}

}  // namespace

void RegisterDataRoutes(httplib::Server& srv, ServerState& st) {
    // The handlers capture st by reference, so the state must outlive the server.
    const std::string p = st.prefix;

    srv.Get(p + "/version", [&st](const httplib::Request& req, httplib::Response& res) {
        auto sent = st.record(req);
        // Each request takes at most one fault, keyed by the route without the prefix; taking it
        // also counts down the fault's times.
        auto f = st.faults.Take("/version");
        if (faultAnswer(req, res, st, f, sent)) return;
        send(req, res, st, f, 200, "application/json", json{{"version", st.data.serverVersion}}.dump() + "\n");
    });

    srv.Get(p + "/versions/data", [&st](const httplib::Request& req, httplib::Response& res) {
        auto sent = st.record(req);
        auto f = st.faults.Take("/versions/data");
        if (faultAnswer(req, res, st, f, sent)) return;
        std::vector<std::string> out;
        for (const auto& [v, at] : st.data.schemaVersions) out.push_back(json{{"version", v}, {"releasedAt", at}}.dump());
        send(req, res, st, f, 200, "application/x-ndjson", lines(out));
    });

    srv.Get(p + "/schema", [&st](const httplib::Request& req, httplib::Response& res) {
        auto sent = st.record(req);
        auto f = st.faults.Take("/schema");
        if (faultAnswer(req, res, st, f, sent)) return;
        if (versionUnsupported(req, st)) {
            send(req, res, st, f, 412, "text/plain", "schema version not supported\n", false);
            return;
        }
        // An empty include keeps every table; exclude is applied after it, so a table named in
        // both is left out.
        auto include = splitList(req.get_param_value("include"));
        auto exclude = splitList(req.get_param_value("exclude"));
        std::vector<std::string> out;
        for (const auto& r : st.data.resources) {
            if (!include.empty() && std::find(include.begin(), include.end(), r.table) == include.end()) continue;
            if (std::find(exclude.begin(), exclude.end(), r.table) != exclude.end()) continue;
            out.push_back(resourceJSON(r).dump());
        }
        send(req, res, st, f, 200, "application/x-ndjson", lines(out));
    });

    srv.Get("^" + regexEscape(p) + "/([^/]+)/stream$", [&st](const httplib::Request& req,
                                                                          httplib::Response& res) {
        auto sent = st.record(req);
        std::string table = req.matches[1];
        // A '+' in the table segment reads as a space, and the fault path uses that decoded name:
        // a fault for "/my table/stream" matches a request for my+table.
        std::replace(table.begin(), table.end(), '+', ' ');
        auto f = st.faults.Take("/" + table + "/stream");
        if (faultAnswer(req, res, st, f, sent)) return;
        if (versionUnsupported(req, st)) {
            send(req, res, st, f, 412, "text/plain", "schema version not supported\n", false);
            return;
        }
        // The key joins the encoding and the whole target, query included, so each page and each
        // encoding is cached on its own.
        const std::string cacheKey = chooseEncoding(req, st, f) + " " + req.target;
        // The cache is used only when no fault applies, because faults change the bytes.
        if (st.cacheBodies && !f) {
            std::shared_ptr<const std::string> kept;
            {
                platform::MutexLock lock(&st.bodiesMu);
                auto it = st.bodies.find(cacheKey);
                if (it != st.bodies.end()) kept = it->second;
            }
            if (kept) {
                // The decoded body is passed empty because it is only needed for a record cut,
                // which requires a fault.
                sendEncoded(res, f, "application/x-ndjson", chooseEncoding(req, st, f), "", std::move(kept));
                return;
            }
        }
        const ResourceDef* r = st.data.find(table);
        if (!r) {
            send(req, res, st, f, 404, "text/plain", "no such resource\n", false);
            return;
        }
        std::string from = req.get_param_value("from"), to = req.get_param_value("to");
        std::vector<size_t> rows;
        // With the date capability, from is inclusive and to is exclusive; YYYY-MM-DD strings
        // compare like dates, so from=2024-01-02 and to=2024-01-04 keep the 2nd and the 3rd. An
        // empty day is below any from.
        for (size_t i = 0; i < r->records.size(); ++i) {
            if (r->supports("date")) {
                if (!from.empty() && r->days[i] < from) continue;
                if (!to.empty() && r->days[i] >= to) continue;
            }
            rows.push_back(i);
        }
        size_t offset = 0;
        std::string cursor = req.get_param_value("cursor");
        if (!cursor.empty() && !parseCursor(cursor, offset)) {
            send(req, res, st, f, 400, "text/plain", "invalid cursor\n", false);
            return;
        }
        long limit = 0;
        // A missing, zero, negative or unreadable limit falls back to the server's page size.
        if (req.has_param("limit")) limit = std::atol(req.get_param_value("limit").c_str());
        if (limit <= 0) limit = st.pageSize;
        // Without the cursor capability, cursor and limit are ignored and the whole filtered set
        // goes out with no nextCursor.
        if (!r->supports("cursor")) {
            offset = 0;
            limit = 0;
        }
        size_t end = rows.size();
        // With 25 rows, offset 10 and limit 10, rows 10 to 19 are sent and nextCursor is "p/20+=";
        // an offset past the end gives an empty page and no nextCursor.
        if (limit > 0) end = std::min(rows.size(), offset + static_cast<size_t>(limit));
        std::string body;
        for (size_t i = std::min(offset, rows.size()); i < end; ++i) body += r->records[rows[i]] + "\n";
        json term;
        term["$type"] = "metadata";
        term["complete"] = true;
        if (end < rows.size()) term["nextCursor"] = makeCursor(end);
        if (f && !f->nextCursors.empty()) {
            // Fault cursors replace the computed one and rotate with the fault's uses: the first
            // taker gets the first cursor, the next taker the second, wrapping round.
            term["nextCursor"] = f->nextCursors[static_cast<size_t>(f->uses) % f->nextCursors.size()];
        }
        std::string t = term.dump();
        // The note is spliced in as given before the closing brace of t; the incomplete mode below
        // dumps term again and so carries no note.
        if (f && f->terminationNote) t.insert(t.size() - 1, ",\"note\":\"" + *f->terminationNote + "\"");
        // Hostile bodies skip the termination modes, the cache and the encoding choice, and always
        // go out as gzip. deep sends the page and then '[' repeated; line sends one line of x's;
        // name sends a last record whose member name runs size bytes before the termination;
        // noline sends an open string of a's with no line end.
        if (f && !f->hostile.empty()) {
            std::string wire;
            const long size = f->hostileSize;
            if (f->hostile == "deep") wire = hostileGzip(body, '[', size, "\n");
            else if (f->hostile == "line") wire = hostileGzip("", 'x', size, "\n");
            else if (f->hostile == "name") wire = hostileGzip(withLongName(body), 'a', size, "\":0}\n" + t + "\n");
            else wire = hostileGzip(body + "{\"pad\":\"", 'a', size, "");
            sendGzip(res, "application/x-ndjson", std::move(wire));
            return;
        }
        std::string mode = f ? f->termination : "";
        // incomplete sends the termination with complete set to false, truncated sends its first
        // half, followed sends a record after it (the first one, or {} when there are none), and
        // missing sends nothing; any other mode sends it whole.
        if (mode == "incomplete") {
            term["complete"] = false;
            body += term.dump() + "\n";
        } else if (mode == "truncated") {
            body += t.substr(0, t.size() / 2) + "\n";
        } else if (mode == "followed") {
            body += t + "\n" + (r->records.empty() ? std::string("{}") : r->records.front()) + "\n";
        } else if (mode != "missing") {
            body += t + "\n";
        }
        if (st.cacheBodies && !f) {
            std::string enc = chooseEncoding(req, st, f);
            // The cached wire uses one gzip member and a one-shot zstd frame, which is what send
            // builds when there is no fault.
            auto wire = std::make_shared<const std::string>(enc == "gzip"   ? Gzip(body, 1)
                                                            : enc == "zstd" ? Zstd(body)
                                                                            : body);
            {
                platform::MutexLock lock(&st.bodiesMu);
                st.bodies[cacheKey] = wire;
            }
            sendEncoded(res, f, "application/x-ndjson", enc, body, std::move(wire));
            return;
        }
        send(req, res, st, f, 200, "application/x-ndjson", std::move(body));
    });
}

}  // namespace testserver
