/*
 * Turns a query-string fault spec into a Fault and keeps added faults in a list guarded by one
 * mutex; each request takes the first fault that matches its path. ParseFault checks every item
 * before anything is stored. Take hands out copies while counting down times and counting up uses
 * on the stored entry.
 */
#include "faults.h"

#include <cstdlib>

#include <httplib.h>

#include "platform/url.h"

namespace testserver {

namespace {

// True only when the whole string is a base-10 number: "12" gives 12, while "12x" and "" give
// false.
bool toInt(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, 10);
    return *end == 0;
}

}  // namespace

bool ParseFault(const std::string& spec, Fault& out, std::string& err) {
    Fault f;
    for (const platform::QueryPair& pair : platform::SplitQuery(spec)) {
        std::string key(pair.Key);
        // Values are URL-decoded; keys are used as they stand.
        std::string value = pair.HasValue ? httplib::detail::decode_url(std::string(pair.Value), true) : "";
        long n = 0;
        // A known key whose value fails its check falls through to the error below, like an
        // unknown key; a repeated key overwrites the earlier value.
        if (key == "path") {
            f.path = value;
        } else if (key == "times" && toInt(value, n)) {
            f.times = static_cast<int>(n);
        } else if (key == "status" && toInt(value, n)) {
            f.status = static_cast<int>(n);
        } else if (key == "body") {
            f.body = value;
        } else if (key == "stall" && toInt(value, n)) {
            f.stallMs = static_cast<int>(n);
        } else if (key == "after" && toInt(value, n)) {
            f.stallAfter = n;
        } else if (key == "cut") {
            f.cut = value;
        } else if (key == "termination" &&
                   (value == "missing" || value == "incomplete" || value == "truncated" || value == "followed")) {
            f.termination = value;
        } else if (key == "encoding" && (value == "identity" || value == "gzip" || value == "zstd")) {
            f.encoding = value;
        } else if (key == "content-encoding") {
            f.contentEncoding = value;
        } else if (key == "redirect" && !value.empty()) {
            f.redirect = value;
        } else if (key == "termination-note") {
            f.terminationNote = value;
        } else if (key == "hostile" && (value == "deep" || value == "line" || value == "noline" || value == "name")) {
            f.hostile = value;
        } else if (key == "size" && toInt(value, n) && n >= 0) {
            f.hostileSize = n;
        } else if (key == "huge" && toInt(value, n) && n >= 0) {
            f.huge = n;
        } else if (key == "length" && value == "none") {
            f.hugeLength = false;
        } else if (key == "head") {
            f.hugeHead = value;
        } else if (key == "tail") {
            f.hugeTail = value;
        } else if (key == "sparse" && (value == "gzip" || value == "zstd")) {
            f.hugeSparse = value;
        } else if (key == "close" && (value == "unanswered" || value == "answered")) {
            f.close = value;
        } else if (key == "next-cursor" && !value.empty()) {
            // The value is split on commas with empty items kept, so "a,,b" gives three cursors; a
            // repeated key replaces the earlier list.
            f.nextCursors.clear();
            size_t start = 0;
            for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1) {
                f.nextCursors.push_back(value.substr(start, comma - start));
            }
            f.nextCursors.push_back(value.substr(start));
        } else if (key == "members" && toInt(value, n) && n >= 1) {
            f.members = static_cast<int>(n);
        } else if (key == "window" && toInt(value, n) && n >= 10 && n <= 31) {
            f.zstdWindowLog = static_cast<int>(n);
            // Setting a window also selects zstd, but an encoding item later in the spec still
            // overrides it.
            f.encoding = "zstd";
        } else {
            // The error quotes the value before decoding; out is left unchanged on any error.
            err = "invalid fault item \"" + key + (pair.HasValue ? "=" + std::string(pair.Value) : "") + "\"";
            return false;
        }
    }
    out = std::move(f);
    return true;
}

void FaultTable::Add(Fault f) {
    platform::MutexLock lk(&mu_);
    faults_.push_back(std::move(f));
}

void FaultTable::Clear() {
    platform::MutexLock lk(&mu_);
    faults_.clear();
}

std::optional<Fault> FaultTable::Take(const std::string& path) {
    platform::MutexLock lk(&mu_);
    // Faults are tried in the order they were added, so the earliest match wins; one whose times
    // is 0 stays in the list but never matches again.
    for (auto& f : faults_) {
        if (f.times == 0) continue;
        if (f.path != "*" && f.path != path) continue;
        // A negative times is never decremented, so such a fault matches every time.
        if (f.times > 0) --f.times;
        // The copy is taken before uses is incremented, so the first taker sees uses 0 and the
        // second sees 1; the stream route uses this to step through nextCursors.
        Fault taken = f;
        ++f.uses;
        return taken;
    }
    return std::nullopt;
}

}  // namespace testserver
