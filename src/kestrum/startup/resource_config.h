// Per-resource settings: the [resource.<name>] overrides and the effective
// settings of one resource after resolution against the schema.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/time.h"

namespace kestrum {

// One parsed [resource.<name>] section.
struct ResourceConfigOverride {
    std::optional<platform::Time> Start;
    std::optional<platform::Time> End;
    // The key is present but blank: no bound at all.
    bool StartUnbounded = false;
    bool EndUnbounded = false;
    std::optional<int> PageSize;
    std::optional<bool> KeepExistingRecords;
};

// The effective settings of one resource.
struct ResourceConfig {
    // The date window; absent means unbounded. Both absent when the resource
    // lacks the "date" capability.
    std::optional<platform::Time> Start;
    std::optional<platform::Time> End;
    // Rows per cursor page; 0 when the resource lacks the "cursor" capability.
    int PageSize = 0;
    bool KeepExistingRecords = false;
};

// Effective settings by table name.
using ResourceConfigs = std::map<std::string, ResourceConfig>;

}  // namespace kestrum
