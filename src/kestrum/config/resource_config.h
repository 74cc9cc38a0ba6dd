// Per-resource settings: the [resource.<name>] overrides and the effective
// settings of one resource (resolved against the schema by
// run/resource_selection.h).
//
// The sections are parsed during validation (loadConfig), on the main thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/config/config_reader.h"
#include "platform/errors.h"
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

// A set of table names.
using resourceMap = std::set<std::string>;

struct resourceOverrides {
    std::map<std::string, ResourceConfigOverride> overrides;  // by section name
    std::vector<std::string> problems;
};

// Parses every section; a section with problems is still stored with what
// did parse. Problems come per section in the order start, end, pagesize,
// keep-existing-records.
resourceOverrides parseResourceConfigOverrides(const std::map<std::string, resourceConfigFile>& sections);
// The same with a given current time for the dates.
resourceOverrides parseResourceConfigOverridesAt(const std::map<std::string, resourceConfigFile>& sections,
                                                 const platform::Time& now);

// The non-empty, trimmed pieces of a comma-separated text; case kept.
resourceMap toMap(std::string_view list);

}  // namespace kestrum
