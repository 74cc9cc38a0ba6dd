// The selection of resources from the server's schema and the effective
// settings of each: the run driver calls these on the main thread once it
// has the schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/config/config_parser.h"
#include "kestrum/config/resource_config.h"
#include "platform/errors.h"
#include "twc/types.h"

namespace kestrum {

// The resources that the include and exclude lists select, in schema order.
// Both empty selects all; exclusion wins; names compare exactly.
std::vector<twc::Resource> filter(std::string_view include, std::string_view exclude,
                                  const std::vector<twc::Resource>& resources);

struct resolvedResources {
    ResourceConfigs configs;  // every selected resource and every overridden one
    std::vector<std::string> warnings;
    platform::Error err;  // when set, configs is empty
};

// Checks the include list against the schema, applies the overrides of the
// schema's tables (selected or not) and gives every selected resource its
// effective settings.
resolvedResources resolveResourceConfigs(const std::vector<twc::Resource>& all,
                                         const std::vector<twc::Resource>& selected, const KestrumConfig& config);

// The effective settings of one resource under the capability rules.
platform::Result<ResourceConfig> resolveResourceConfig(const ResourceConfigOverride& over,
                                                       const KestrumConfig& config, const twc::Resource& resource);

}  // namespace kestrum
