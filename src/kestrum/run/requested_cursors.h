// The stream cursors that the pages of one resource's download have been
// requested with. A server whose termination record names one of them again
// (the same cursor, or a cycle through several) would have the download
// request the same pages forever; the download side asks here before it
// schedules the next page, and ends the resource instead.
//
// Each cursor is held as its SHA-256 digest, not as its text: a server's
// cursors may be long, and the memory grows with the pages of the resource.
// Two different cursors with the same digest are not to be expected, so a
// good resource is never taken for a repeating one.
//
// Thread-safety: every call may come from any thread (successive pages of a
// resource are read by different download workers); one lock guards the
// digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace kestrum {

class requestedCursors {
public:
    // Notes that page (from 2: the first page has no cursor) is requested
    // with cursor. False, and nothing noted, when another page of the
    // resource was requested with it already. The same page and cursor again
    // is no repeat: a page that is read once more finds the same next cursor.
    // An error only when the digest cannot be made.
    platform::Result<bool> request(std::string_view cursor, int page);

private:
    using digest = std::array<unsigned char, 32>;
    struct digestHash {
        size_t operator()(const digest& d) const noexcept {
            // The digest's bytes are already evenly spread.
            size_t h;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };

    platform::Mutex mu;
    // The page that each cursor was requested for.
    std::unordered_map<digest, int, digestHash> pages GUARDED_BY(mu);
};

}  // namespace kestrum
