// The layered configuration store: command line, INI file, environment and
// --set overrides, read as texts.
//
// Precedence, highest first: overrides (--set, and the empty start/end
// markers from the environment), environment variables (KESTRUM_<KEY> with
// "." and "-" as "_", and the bound per-resource variables), the INI file,
// and the caller's default. Keys are lower case: "section.option", or
// "resource.<name>.<option>" for per-resource keys.
//
// Built once on the main thread; read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kestrum {

// The help request of the command line (-h, -help, --h, --help); start-up
// prints the usage text for it and exits with 0.
extern const platform::Error errHelpRequested;

class configuration {
public:
    // The key's text whenever a layer holds the key, the empty text included;
    // the default otherwise.
    std::string Get(std::string_view key, std::string_view def) const;

    // Every key the store lists: keys named in the file, keys set by an
    // override, and the bound per-resource keys; sorted by byte order. A key
    // whose value comes only from its automatic environment variable is not
    // in this list.
    std::vector<std::string> AllKeys() const;

    // The value of an environment variable of the store's environment, the
    // empty value included; nullopt when the variable is not set.
    std::optional<std::string> LookupEnv(const std::string& name) const;

    // --- building (readConfiguration and tests) ---
    // Layers. Keys are lower-cased on the way in.
    void SetFileValue(std::string_view key, std::string value);
    void SetOverride(std::string_view key, std::string value);
    // Binds a key to an environment variable by name.
    platform::Error BindEnv(std::string_view key, std::string variable);
    // The environment the store reads; defaults to the process environment
    // as it is at each lookup. readConfiguration sets a copy taken at start;
    // tests pass their own list of "NAME=value" entries.
    void SetEnvironment(std::vector<std::string> entries);
    // The "NAME=value" entries of that environment, in its order.
    std::vector<std::string> Environment() const;

private:
    std::map<std::string, std::string> file_;
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::string> bindings_;  // key -> variable name
    std::vector<std::string> environ_;
    bool environSet_ = false;
};

// One --set pair: key trimmed and never empty, value exactly as given.
struct configOverride {
    std::string key;
    std::string value;
};

// The value holder of the repeatable --set option.
class configOverrides {
public:
    // Cuts at the first "="; refuses with "must have the form section.key=value"
    // when there is none or the trimmed key is empty.
    platform::Error Set(std::string_view arg);
    std::string String() const { return ""; }
    const std::vector<configOverride>& Pairs() const { return pairs_; }

private:
    std::vector<configOverride> pairs_;
};

struct readResult {
    configuration store;
    std::string command;  // "list-versions" or empty
};

// Parses the arguments after the program path, reads the INI file and lays
// the environment and the overrides over it. A help request comes back as
// errHelpRequested (matched with Is).
platform::Result<readResult> readConfiguration(const std::vector<std::string>& args);

// Same, against a given environment (for tests).
platform::Result<readResult> readConfigurationWithEnv(const std::vector<std::string>& args,
                                                      std::vector<std::string> environment);

// A key, or a part of one, as the environment spells it: upper case, with
// every "." and "-" as "_" ("customer-code" as CUSTOMER_CODE).
std::string environmentSpelling(std::string_view key);
// The environment variable of a key: "kestrum.customer-code" is read from
// KESTRUM_KESTRUM_CUSTOMER_CODE.
std::string environmentName(std::string_view key);

// Binds KESTRUM_RESOURCE_<NAME>_<OPTION> variables to resource.<name>.<option>.
platform::Error bindResourceEnvironment(configuration& store);

// Logs the heading and "key: value" for every listed key with the prefix;
// the password of "kestrum.proxy" is masked.
void logConfigFiltered(const configuration& store, std::string_view prefix);

// The raw texts of one [resource.<name>] section; absent when the key is not
// there, present and possibly empty otherwise.
struct resourceConfigFile {
    std::optional<std::string> Start;
    std::optional<std::string> End;
    std::optional<std::string> PageSize;
    std::optional<std::string> KeepExistingRecords;
};

// Every key of the store decoded into the known sections. The four plain
// sections hold their key texts by option name; resources by section name.
struct configFile {
    std::map<std::string, std::string> Kestrum;
    std::map<std::string, std::string> Database;
    std::map<std::string, std::string> Queue;
    std::map<std::string, std::string> Certificate;
    std::map<std::string, resourceConfigFile> Resource;
};

struct decodeResult {
    configFile file;
    // Paths of the keys no field takes, as the decoder names them, sorted by
    // byte order: "kestrum.colour", "resource[orders].colour", "extra".
    std::vector<std::string> unused;
};

// Decodes every listed key. Fails when a value's shape does not fit the
// record (a plain key directly in a section named [resource], a key below a
// known setting such as "kestrum.stage.x") and when a key has an empty
// section, resource or option name (".stage", "resource..start").
platform::Result<decodeResult> decodeConfigFile(const configuration& store);

}  // namespace kestrum
