/*
 * Keeps configuration values in layers and decodes them into a configFile record. Get lowercases
 * the key and tries, in this order, the overrides, the KESTRUM_ variable derived from the key, an
 * explicitly bound variable and the file values, and falls back to the default. Variables come
 * from the process environment until SetEnvironment replaces it. decodeConfigFile walks AllKeys
 * and reads each value through Get. It sends resource.<name>.<option> keys to the record's
 * resource fields through member pointers and fixed-section keys to their text maps. Unknown names
 * go into a sorted unused list; malformed keys fail the decode.
 */
#include <algorithm>
#include <iterator>
#include <set>

#include "kestrum/config/config_reader.h"
#include "kestrum/config/settings.h"
#include "platform/text.h"

extern char** environ;

namespace kestrum {

using platform::Error;

namespace {

// A key of the form "a..b", ".a" or "a." names nothing: without a section
// or resource name it would become an unknown setting without a name or a
// resource section without one.
Error emptyNamePart(const std::string& key) {
    // Splits at every dot, keeping empty pieces, so "a..b" gives "a", "", "b" and ".a" gives "",
    // "a". The loop pushes at least once, so parts[0] always exists.
    std::vector<std::string_view> parts;
    for (std::string_view rest = key;;) {
        size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // The checks run from most to least specific, so ".a" reports a missing section name rather
    // than an empty name between dots.
    if (parts[0].empty()) return platform::Errorf("configuration key %q has no section name", key);
    if (parts[0] == "resource" && parts.size() > 1 && parts[1].empty()) {
        return platform::Errorf("configuration key %q has no resource name", key);
    }
    for (std::string_view p : parts) {
        if (p.empty()) return platform::Errorf("configuration key %q has an empty name between its dots", key);
    }
    return Error();
}

// A key below a known text setting ("kestrum.stage.x") makes that setting a
// map, which the record cannot take.
Error expectedText(const std::string& path) {
    return platform::Errorf("'%s' expected a string, got 'map'", path);
}

// The field of a resource section that holds each option's text.
struct resourceOptionField {
    const setting* option;
    // A member pointer into resourceConfigFile; decodeConfigFile writes the value through it with
    // .* on the section named in the key.
    std::optional<std::string> resourceConfigFile::*text;
};
constexpr resourceOptionField resourceOptionFields[] = {
    {&settings::resourceStart, &resourceConfigFile::Start},
    {&settings::resourceEnd, &resourceConfigFile::End},
    {&settings::resourcePageSize, &resourceConfigFile::PageSize},
    {&settings::resourceKeepExistingRecords, &resourceConfigFile::KeepExistingRecords},
};

// A resource option added to the settings table without a field here would
// be called unknown in every resource section.
constexpr bool everyResourceOptionHasAField() {
    // Rows are compared by index, so both tables must list the options in the same order as well
    // as in the same number.
    if (std::size(resourceOptionFields) != std::size(resourceSettings)) return false;
    for (size_t i = 0; i < std::size(resourceSettings); ++i) {
        if (resourceOptionFields[i].option != resourceSettings[i]) return false;
    }
    return true;
}
static_assert(everyResourceOptionHasAField(), "each row of resourceSettings needs its field in resourceOptionFields");

// The field of the resource option named so; null for any other name.
const resourceOptionField* findResourceOption(std::string_view name) {
    for (const resourceOptionField& f : resourceOptionFields) {
        if (f.option->name == name) return &f;
    }
    return nullptr;
}

// The texts of one of the four fixed sections.
std::map<std::string, std::string>& sectionTexts(configFile& file, std::string_view section) {
    if (section == sections::kestrum) return file.Kestrum;
    if (section == sections::database) return file.Database;
    if (section == sections::queue) return file.Queue;
    // The fallback is Certificate for any other name; decodeConfigFile calls this only for keys
    // that passed isFixedSection and are not resource keys.
    return file.Certificate;
}

}  // namespace

// Upper-cases the key and turns dots and dashes into underscores, e.g. "database.batch-rows"
// becomes "DATABASE_BATCH_ROWS", or "KESTRUM_DATABASE_BATCH_ROWS" through environmentName.
std::string environmentSpelling(std::string_view key) {
    std::string name = platform::ToUpper(key);
    for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
    }
    return name;
}

std::string environmentName(std::string_view key) { return "KESTRUM_" + environmentSpelling(key); }

std::optional<std::string> configuration::LookupEnv(const std::string& name) const {
    auto match = [&](std::string_view entry) -> std::optional<std::string> {
        // The entry must be the whole name followed by '=', so "KESTRUM_AB=1" does not match the
        // name "KESTRUM_A". A value after '=' may be empty.
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        return std::nullopt;
    };
    // Once SetEnvironment has been called, the process environment is never read again, even if
    // the given list is empty.
    if (environSet_) {
        for (const std::string& e : environ_) {
            if (auto v = match(e)) return v;
        }
        return std::nullopt;
    }
    for (char** e = environ; e && *e; ++e) {
        if (auto v = match(*e)) return v;
    }
    return std::nullopt;
}

// An override wins even when its value is empty, and a file value is returned even when empty;
// only the two environment lookups skip empty values.
std::string configuration::Get(std::string_view rawKey, std::string_view def) const {
    std::string key = platform::ToLower(rawKey);
    if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
    // A variable that is set but empty counts as absent.
    if (auto v = LookupEnv(environmentName(key)); v && !v->empty()) return *v;
    if (auto it = bindings_.find(key); it != bindings_.end()) {
        if (auto v = LookupEnv(it->second); v && !v->empty()) return *v;
    }
    if (auto it = file_.find(key); it != file_.end()) return it->second;
    return std::string(def);
}

// Keys that only the environment supplies are not listed, so a KESTRUM_ variable with no matching
// file value, override or binding is never decoded. The std::set removes duplicates and sorts the
// keys.
std::vector<std::string> configuration::AllKeys() const {
    std::set<std::string> keys;
    for (const auto& [k, v] : file_) keys.insert(k);
    for (const auto& [k, v] : overrides_) keys.insert(k);
    for (const auto& [k, v] : bindings_) keys.insert(k);
    return {keys.begin(), keys.end()};
}

void configuration::SetFileValue(std::string_view key, std::string value) {
    // Keys are stored lowercased, matching the lowercased lookup in Get.
    file_[platform::ToLower(key)] = std::move(value);
}

void configuration::SetOverride(std::string_view key, std::string value) {
    overrides_[platform::ToLower(key)] = std::move(value);
}

Error configuration::BindEnv(std::string_view key, std::string variable) {
    // Only an empty key is rejected; the variable name is stored as given, and binding the same
    // key again replaces the earlier variable.
    if (key.empty()) return platform::New("missing key to bind to");
    bindings_[platform::ToLower(key)] = std::move(variable);
    return Error();
}

std::vector<std::string> configuration::Environment() const {
    if (environSet_) return environ_;
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

void configuration::SetEnvironment(std::vector<std::string> entries) {
    environ_ = std::move(entries);
    environSet_ = true;
}

// Splits at the first '=', so the value may itself hold '='. Only the key is trimmed: "
// kestrum.stage =a=b" gives the key "kestrum.stage" and the value "a=b".
Error configOverrides::Set(std::string_view arg) {
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return platform::New("must have the form section.key=value");
    std::string key(platform::TrimSpace(arg.substr(0, eq)));
    if (key.empty()) return platform::New("must have the form section.key=value");
    pairs_.push_back({std::move(key), std::string(arg.substr(eq + 1))});
    return Error();
}

platform::Result<decodeResult> decodeConfigFile(const configuration& store) {
    decodeResult out;
    std::set<std::string> unused;
    for (const std::string& key : store.AllKeys()) {
        if (Error err = emptyNamePart(key)) return err;
        // Reading through Get means the decoded record already reflects overrides and environment
        // variables, not just the file.
        std::string value = store.Get(key, "");
        size_t dot = key.find('.');
        std::string section = key.substr(0, dot);
        if (section == sections::resource) {
            if (dot == std::string::npos) {
                // A bare "resource" key is a plain value where the record expects the map of
                // resources.
                return platform::Errorf("'resource' expected a map, got '%s'", "string");
            }
            std::string rest = key.substr(dot + 1);
            size_t dot2 = rest.find('.');
            if (dot2 == std::string::npos) {
                return platform::Errorf("'resource[%s]' expected a map, got 'string'", rest);
            }
            std::string name = rest.substr(0, dot2);
            std::string option = rest.substr(dot2 + 1);
            // Only the piece up to the next dot names the option: "resource.r1.start.x" gives name
            // "r1", option "start.x" and field "start", which then fails at expectedText.
            const std::string field = option.substr(0, option.find('.'));
            const resourceOptionField* known = findResourceOption(field);
            if (!known) {
                // Unknown options are collected rather than rejected; "resource.r1.foo.a" and
                // "resource.r1.foo.b" both become the single entry "resource[r1].foo".
                unused.insert("resource[" + name + "]." + field);
                continue;
            }
            if (field != option) return expectedText("resource[" + name + "]." + field);
            // operator[] creates the named resource section the first time one of its options
            // appears.
            out.file.Resource[name].*known->text = value;
            continue;
        }
        if (!isFixedSection(section)) {
            // A whole unknown section is recorded once by its name, whatever keys sit below it.
            unused.insert(section);
            continue;
        }
        if (dot == std::string::npos) {
            // A plain value where the record has a section.
            return platform::Errorf("'%s' expected a map, got 'string'", section);
        }
        std::string option = key.substr(dot + 1);
        const std::string field = option.substr(0, option.find('.'));
        if (!findSetting(section, field)) {
            unused.insert(section + "." + field);
            continue;
        }
        if (field != option) return expectedText(section + "." + field);
        sectionTexts(out.file, section)[option] = value;
    }
    // Copied from the std::set, so the list is sorted and holds no duplicates.
    out.unused.assign(unused.begin(), unused.end());
    return out;
}

}  // namespace kestrum
