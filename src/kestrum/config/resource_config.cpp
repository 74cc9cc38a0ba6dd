#include "kestrum/config/resource_config.h"

#include <algorithm>

#include "kestrum/config/config_parser.h"
#include "kestrum/config/settings.h"
#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Result;
using platform::Sprintf;

resourceOverrides parseResourceConfigOverridesAt(const std::map<std::string, resourceConfigFile>& sections,
                                                 const platform::Time& now) {
    resourceOverrides out;
    for (const auto& section : sections) {
        // Named locals rather than a structured binding: the lambda below
        // captures the name, which clang 14 cannot do with a binding.
        const std::string& name = section.first;
        const resourceConfigFile& file = section.second;
        ResourceConfigOverride o;
        // A date that fails is reported with the text as it stands, not
        // with the reason.
        auto bound = [&](const std::optional<std::string>& text, const setting& option,
                         std::optional<platform::Time>& date, bool& unbounded) {
            if (!text) return;
            auto parsed = parseOptionalDateAt(*text, now);
            if (!parsed.ok()) {
                out.problems.push_back(Sprintf("%s is ongeldig: %s", option.label(name), *text));
                return;
            }
            date = parsed.value();
            unbounded = platform::TrimSpace(*text).empty();
        };
        bound(file.Start, settings::resourceStart, o.Start, o.StartUnbounded);
        bound(file.End, settings::resourceEnd, o.End, o.EndUnbounded);
        if (file.PageSize) {
            // Trimmed, unlike the global page size, and any failure has
            // the one cause of a value outside the bounds.
            const setting& option = settings::resourcePageSize;
            auto n = platform::ParseInt(platform::TrimSpace(*file.PageSize), 64);
            if (!n.ok() || n.value() < option.min || n.value() > option.max) {
                out.problems.push_back(Sprintf("%s is ongeldig: %s", option.label(name),
                                               outsideBounds(option.min, option.max).Message()));
            } else {
                o.PageSize = static_cast<int>(n.value());
            }
        }
        if (file.KeepExistingRecords) {
            auto b = platform::ParseBool(platform::TrimSpace(*file.KeepExistingRecords));
            if (!b.ok()) {
                out.problems.push_back(Sprintf("%s is ongeldig: %s",
                                               settings::resourceKeepExistingRecords.label(name), b.error().Message()));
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

}  // namespace kestrum
