/*
 * Picks resources from the schema by the include and exclude lists, then works out each one's
 * settings from the global config and any override. resolveResourceConfigs stops first when an
 * include name is not in the schema. It then resolves each override that names a schema table, and
 * after that the selected resources that have no override. Each resolution goes through
 * resolveResourceConfig, which keeps only the settings the resource's capabilities allow.
 */
#include "kestrum/run/resource_selection.h"

#include <map>

#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Result;
using platform::Sprintf;

std::vector<twc::Resource> filter(std::string_view include, std::string_view exclude,
                                  const std::vector<twc::Resource>& resources) {
    // With both lists empty, the result is the whole schema. A blank list such as " " maps to
    // nothing, so it also selects all.
    if (include.empty() && exclude.empty()) return resources;
    resourceMap in = toMap(include);
    resourceMap out = toMap(exclude);
    std::vector<twc::Resource> selected;
    for (const twc::Resource& r : resources) {
        // The exclude check comes before the include check, so a name in both lists is dropped.
        // The loop keeps schema order, not list order.
        if (out.count(r.Table.Raw())) continue;
        if (!in.empty() && !in.count(r.Table.Raw())) continue;
        selected.push_back(r);
    }
    return selected;
}

resolvedResources resolveResourceConfigs(const std::vector<twc::Resource>& all,
                                         const std::vector<twc::Resource>& selected, const KestrumConfig& config) {
    resolvedResources out;
    std::map<std::string, const twc::Resource*> byTable;
    for (const twc::Resource& r : all) byTable[r.Table.Raw()] = &r;

    // toMap gives the names in byte order already.
    std::vector<Error> missing;
    // Every missing name is collected before returning, so one error reports them all, one per
    // line.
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
    // An override for a table that is not selected is still resolved and checked. The first
    // failure ends the run, and the error is in the override map's order. The tests expect that to
    // be name order.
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
        // A selected resource with an override was resolved above. This check keeps it from being
        // reset to the global settings.
        if (configs.count(r.Table.Raw())) continue;
        Result<ResourceConfig> rc = resolveResourceConfig(ResourceConfigOverride{}, config, r);
        if (!rc.ok()) {
            out.err = rc.error();
            return out;
        }
        configs[r.Table.Raw()] = rc.value();
    }
    out.configs = std::move(configs);
    return out;
}

Result<ResourceConfig> resolveResourceConfig(const ResourceConfigOverride& over, const KestrumConfig& config,
                                             const twc::Resource& resource) {
    ResourceConfig rc;
    // An explicit date wins, then the unbounded flag, then the global value. StartUnbounded alone
    // gives no start.
    rc.Start = over.Start ? over.Start : over.StartUnbounded ? std::optional<platform::Time>() : config.Start;
    rc.End = over.End ? over.End : over.EndUnbounded ? std::optional<platform::Time>() : config.End;
    rc.PageSize = over.PageSize.value_or(config.PageSize);
    rc.KeepExistingRecords = over.KeepExistingRecords.value_or(config.KeepExistingRecords);

    // A resource without "date" rejects only explicit dates. Unbounded flags pass, and the global
    // dates are dropped.
    if (!resource.Supports("date")) {
        if (over.Start || over.End) {
            return platform::Errorf("[resource.%s] start en end vereisen een date-capable resource", resource.Table);
        }
        rc.Start.reset();
        rc.End.reset();
    }
    // After is strict, so a start equal to the end is accepted. A resource without dates never
    // reaches this failure.
    if (rc.Start && rc.End && rc.Start->After(*rc.End)) {
        return platform::Errorf("[resource.%s] start mag niet na end liggen", resource.Table);
    }
    // Page size 0 marks a resource without cursor support.
    if (!resource.Supports("cursor")) {
        if (over.PageSize) {
            return platform::Errorf("[resource.%s] pagesize vereist cursorondersteuning", resource.Table);
        }
        rc.PageSize = 0;
    }
    return rc;
}

}  // namespace kestrum
