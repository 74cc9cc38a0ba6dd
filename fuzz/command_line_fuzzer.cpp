// The command line: the option parser with the program's own options and
// the --set overrides laid over a store. The input is the argument list,
// one argument per NUL-separated piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/config/cli.h"
#include "kestrum/config/config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    while (!input.empty()) {
        size_t cut = input.find('\0');
        args.emplace_back(input.substr(0, cut));
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }

    std::string configPath = "kestrum.cfg";
    bool listVersions = false;
    kestrum::configOverrides overrides;
    kestrum::flagSet flags;
    flags.String("config", &configPath);
    flags.Var("set", [&](std::string_view v) { return overrides.Set(v); });
    flags.Bool("list-versions", &listVersions);
    if (platform::Error err = flags.Parse(args)) {
        (void)err.Message();
        return 0;
    }

    kestrum::configuration store;
    store.SetEnvironment({});
    for (const kestrum::configOverride& o : overrides.Pairs()) store.SetOverride(o.key, o.value);
    auto decoded = kestrum::decodeConfigFile(store);
    if (!decoded.ok()) (void)decoded.error().Message();
    return 0;
}
