// The configuration file as start-up reads it: the INI reader, the layered
// store, the decoding into sections and the whole validation, with a fixed
// clock, an empty environment and a host name that needs no lookup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kestrum/config/config_parser.h"
#include "kestrum/config/config_reader.h"
#include "kestrum/config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto keys = kestrum::parseINI(text, "fuzz.cfg");
    if (!keys.ok()) return 0;

    kestrum::configuration store;
    store.SetEnvironment({});
    for (auto& [key, value] : keys.value()) store.SetFileValue(key, std::move(value));
    if (kestrum::bindResourceEnvironment(store)) return 0;

    auto decoded = kestrum::decodeConfigFile(store);
    if (decoded.ok()) {
        for (const std::string& key : store.AllKeys()) (void)store.Get(key, "");
    }
    auto hostname = []() -> platform::Result<std::string> { return std::string("fuzz-01.example"); };
    auto cfg = kestrum::loadConfigAt(store, fuzz::fixedNow(), hostname);
    if (!cfg.ok()) (void)cfg.error().Message();
    return 0;
}
