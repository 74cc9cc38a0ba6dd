#include "kestrum/config/settings.h"

namespace kestrum {

std::string setting::key(std::string_view resource) const {
    std::string key(section);
    if (section == sections::resource) key.append(".").append(resource);
    return key.append(".").append(name);
}

std::string setting::label(std::string_view resource) const {
    std::string label = "[";
    label.append(section);
    if (section == sections::resource) label.append(".").append(resource);
    return label.append("] ").append(name);
}

const setting* findSetting(std::string_view section, std::string_view name) {
    if (section == sections::resource) {
        for (const setting* s : resourceSettings) {
            if (s->name == name) return s;
        }
        return nullptr;
    }
    for (const setting* s : fixedSettings) {
        if (s->section == section && s->name == name) return s;
    }
    return nullptr;
}

bool isFixedSection(std::string_view section) {
    for (const setting* s : fixedSettings) {
        if (s->section == section) return true;
    }
    return false;
}

}  // namespace kestrum
