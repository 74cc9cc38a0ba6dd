#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "kestrum/config/cli.h"
#include "kestrum/config/config_reader.h"
#include "kestrum/config/ini.h"
#include "kestrum/config/settings.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/url.h"

extern char** environ;

namespace kestrum {

using platform::Error;
using platform::Errorf;

const Error errHelpRequested = platform::New("flag: help requested");

namespace {

// The configuration file's failures give the reason in lower case, as the
// program's other messages do: "open kestrum.cfg: no such file or directory".
Error lowerCaseReason(const Error& err) {
    const platform::PathError* p = platform::As<platform::PathError>(err);
    if (!p) return err;
    std::string reason = p->Reason();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
        reason[0] += 'a' - 'A';
    }
    return Errorf("%s %s: %s", p->Op(), p->Path(), reason);
}

// Generous for any real configuration, small enough that a wrong path (a
// device, a log file) is refused before it is read into memory.
constexpr int64_t maxConfigFileSize = int64_t(16) << 20;

// Reads the configuration file, refusing anything but a regular file of at
// most maxConfigFileSize bytes. The checks are made on the opened descriptor,
// so the file that is checked is the file that is read; O_NONBLOCK keeps the
// open of a FIFO from waiting for a writer.
platform::Result<std::string> readConfigFile(const std::string& path) {
    auto file = platform::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.ok()) return lowerCaseReason(file.error());
    auto st = file->Stat();
    if (!st.ok()) return lowerCaseReason(st.error());
    if (!S_ISREG(st->st_mode)) return Errorf("read %s: not a regular file", path);
    const Error tooLarge = Errorf("read %s: file is larger than 16 MiB", path);
    if (st->st_size > maxConfigFileSize) return tooLarge;

    // The limit holds while reading too: the file may grow meanwhile.
    auto data = file->ReadAll(maxConfigFileSize);
    if (!data.ok()) return data.error() == platform::ErrFileTooLarge ? tooLarge : lowerCaseReason(data.error());
    return data;
}

// The extension of the path's last element: from its last "." on, or empty.
std::string_view extension(std::string_view path) {
    std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

platform::Result<readResult> readConfigurationWithEnv(const std::vector<std::string>& args,
                                                      std::vector<std::string> environment) {
    std::string configPath = "kestrum.cfg";
    bool listVersions = false;
    configOverrides overrides;

    flagSet flags;
    flags.String("config", &configPath);
    flags.Var("set", [&](std::string_view v) { return overrides.Set(v); });
    flags.Bool("list-versions", &listVersions);
    if (Error err = flags.Parse(args)) {
        if (platform::Is(err, errFlagHelp)) return errHelpRequested;
        return err;
    }
    if (!flags.Args().empty()) return Errorf("unexpected argument %q", flags.Args().front());
    if (extension(configPath) != ".cfg") return platform::New("--config must reference a .cfg file");

    auto text = readConfigFile(configPath);
    if (!text.ok()) return text.error();
    auto keys = parseINI(text.value(), configPath);
    if (!keys.ok()) return keys.error();

    readResult out;
    configuration& store = out.store;
    store.SetEnvironment(std::move(environment));
    for (auto& [key, value] : keys.value()) store.SetFileValue(key, std::move(value));

    // An empty KESTRUM_KESTRUM_START or _END lifts the file's bound.
    for (const setting* s : fixedSettings) {
        if (s->kind != settingKind::dateBound) continue;
        auto v = store.LookupEnv(environmentName(s->key()));
        if (v && v->empty()) store.SetOverride(s->key(), "");
    }
    if (Error err = bindResourceEnvironment(store)) return err;
    for (const configOverride& o : overrides.Pairs()) store.SetOverride(o.key, o.value);

    if (listVersions) out.command = "list-versions";
    return out;
}

platform::Result<readResult> readConfiguration(const std::vector<std::string>& args) {
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    return readConfigurationWithEnv(args, std::move(environment));
}

Error bindResourceEnvironment(configuration& store) {
    // KESTRUM_RESOURCE_ and the name of the resource, in any case, before
    // the option's own ending: _START, _KEEP_EXISTING_RECORDS.
    const std::string prefix = environmentName(sections::resource) + "_";
    for (const std::string& entry : store.Environment()) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name = std::string_view(entry).substr(0, eq);
        std::string_view value = std::string_view(entry).substr(eq + 1);
        if (!platform::HasPrefix(name, prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        for (const setting* option : resourceSettings) {
            const std::string suffix = "_" + environmentSpelling(option->name);
            if (!platform::HasSuffix(rest, suffix) || rest.size() == suffix.size()) continue;
            std::string key = option->key(platform::ToLower(rest.substr(0, rest.size() - suffix.size())));
            if (!value.empty()) {
                if (Error err = store.BindEnv(key, std::string(name))) {
                    return Errorf("bind resource environment setting %s: %w", key, err);
                }
            } else if (option->kind == settingKind::dateBound) {
                store.SetOverride(key, "");
            }
            break;
        }
    }
    return Error();
}

void logConfigFiltered(const configuration& store, std::string_view prefix) {
    platform::log::Printf("These are the configuration properties prefixed with %s\n", prefix);
    std::vector<std::string> keys = store.AllKeys();
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        if (!platform::HasPrefix(key, prefix)) continue;
        std::string value = store.Get(key, "");
        const size_t dot = key.find('.');
        const setting* s = findSetting(key.substr(0, dot), dot == std::string::npos ? "" : key.substr(dot + 1));
        if (s && s->kind == settingKind::url) value = platform::RedactURL(value);
        platform::log::Printf("%s: %s", key, value);
    }
}

}  // namespace kestrum
