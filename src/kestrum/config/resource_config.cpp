#include "kestrum/config/resource_config.h"

#include <algorithm>

#include "kestrum/config/config_parser.h"
#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

constexpr int maxPageSize = 1000000;

}  // namespace

resourceOverrides parseResourceConfigOverridesAt(const std::map<std::string, resourceConfigFile>& sections,
                                                 const platform::Time& now) {
    resourceOverrides out;
    for (const auto& section : sections) {
        // Named locals rather than a structured binding: the lambda below
        // captures the name, which clang 14 cannot do with a binding.
        const std::string& name = section.first;
        const resourceConfigFile& file = section.second;
        ResourceConfigOverride o;
        auto bound = [&](const std::optional<std::string>& text, const char* key, std::optional<platform::Time>& date,
                         bool& unbounded) {
            if (!text) return;
            auto parsed = parseOptionalDateAt(*text, now);
            if (!parsed.ok()) {
                out.problems.push_back(Sprintf("[resource.%s] %s is ongeldig: %s", name, key, *text));
                return;
            }
            date = parsed.value();
            unbounded = platform::TrimSpace(*text).empty();
        };
        bound(file.Start, "start", o.Start, o.StartUnbounded);
        bound(file.End, "end", o.End, o.EndUnbounded);
        if (file.PageSize) {
            auto n = platform::ParseInt(platform::TrimSpace(*file.PageSize), 64);
            if (!n.ok() || n.value() < 1 || n.value() > maxPageSize) {
                out.problems.push_back(Sprintf("[resource.%s] pagesize is ongeldig: waarde moet tussen 1 en %d liggen",
                                               name, maxPageSize));
            } else {
                o.PageSize = static_cast<int>(n.value());
            }
        }
        if (file.KeepExistingRecords) {
            auto b = platform::ParseBool(platform::TrimSpace(*file.KeepExistingRecords));
            if (!b.ok()) {
                out.problems.push_back(
                    Sprintf("[resource.%s] keep-existing-records is ongeldig: %s", name, b.error().Message()));
            } else {
                o.KeepExistingRecords = b.value();
            }
        }
        out.overrides[name] = o;
    }
    return out;
}

resourceOverrides parseResourceConfigOverrides(const std::map<std::string, resourceConfigFile>& sections) {
    return parseResourceConfigOverridesAt(sections, platform::Time::Now());
}

resourceMap toMap(std::string_view list) {
    resourceMap set;
    while (true) {
        size_t comma = list.find(',');
        std::string_view piece = platform::TrimSpace(list.substr(0, comma));
        if (!piece.empty()) set.insert(std::string(piece));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return set;
}

std::vector<twc::Resource> filter(std::string_view include, std::string_view exclude,
                                  const std::vector<twc::Resource>& resources) {
    if (include.empty() && exclude.empty()) return resources;
    resourceMap in = toMap(include);
    resourceMap out = toMap(exclude);
    std::vector<twc::Resource> selected;
    for (const twc::Resource& r : resources) {
        if (out.count(r.Table)) continue;
        if (!in.empty() && !in.count(r.Table)) continue;
        selected.push_back(r);
    }
    return selected;
}

resolvedResources resolveResourceConfigs(const std::vector<twc::Resource>& all,
                                         const std::vector<twc::Resource>& selected, const KestrumConfig& config) {
    resolvedResources out;
    std::map<std::string, const twc::Resource*> byTable;
    for (const twc::Resource& r : all) byTable[r.Table] = &r;

    // toMap gives the names in byte order already.
    std::vector<Error> missing;
    for (const std::string& name : toMap(config.Include)) {
        if (!byTable.count(name)) {
            missing.push_back(platform::Errorf("[kestrum] include table %q is not available in the schema", name));
        }
    }
    if (!missing.empty()) {
        out.err = platform::Join(missing);
        return out;
    }

    ResourceConfigs configs;
    for (const auto& [name, over] : config.ResourceOverrides) {
        auto it = byTable.find(name);
        if (it == byTable.end()) {
            out.warnings.push_back(
                Sprintf("resource override %q is niet beschikbaar in deze schema-versie en wordt genegeerd", name));
            continue;
        }
        Result<ResourceConfig> rc = resolveResourceConfig(over, config, *it->second);
        if (!rc.ok()) {
            out.err = rc.error();
            return out;
        }
        configs[name] = rc.value();
    }
    for (const twc::Resource& r : selected) {
        if (configs.count(r.Table)) continue;
        Result<ResourceConfig> rc = resolveResourceConfig(ResourceConfigOverride{}, config, r);
        if (!rc.ok()) {
            out.err = rc.error();
            return out;
        }
        configs[r.Table] = rc.value();
    }
    out.configs = std::move(configs);
    return out;
}

Result<ResourceConfig> resolveResourceConfig(const ResourceConfigOverride& over, const KestrumConfig& config,
                                             const twc::Resource& resource) {
    ResourceConfig rc;
    rc.Start = over.Start ? over.Start : over.StartUnbounded ? std::optional<platform::Time>() : config.Start;
    rc.End = over.End ? over.End : over.EndUnbounded ? std::optional<platform::Time>() : config.End;
    rc.PageSize = over.PageSize.value_or(config.PageSize);
    rc.KeepExistingRecords = over.KeepExistingRecords.value_or(config.KeepExistingRecords);

    if (!resource.Supports("date")) {
        if (over.Start || over.End) {
            return platform::Errorf("[resource.%s] start en end vereisen een date-capable resource", resource.Table);
        }
        rc.Start.reset();
        rc.End.reset();
    }
    if (rc.Start && rc.End && rc.Start->After(*rc.End)) {
        return platform::Errorf("[resource.%s] start mag niet na end liggen", resource.Table);
    }
    if (!resource.Supports("cursor")) {
        if (over.PageSize) {
            return platform::Errorf("[resource.%s] pagesize vereist cursorondersteuning", resource.Table);
        }
        rc.PageSize = 0;
    }
    return rc;
}

}  // namespace kestrum
