// What the live status reads of the spool: its used bytes and its download
// threshold. The in-memory spool implements it; the status line calls it at
// every redraw, from the display's own thread.
#pragma once

#include <cstdint>
#include <utility>

namespace kestrum {

class spoolUsage {
public:
    virtual ~spoolUsage() = default;
    // (used bytes, download threshold in bytes), read under the spool's
    // accounting lock; safe to call from any thread.
    virtual std::pair<int64_t, int64_t> usage() const = 0;
};

}  // namespace kestrum
