#include "kestrum/config/certificate_identifier.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/log.h"

namespace kestrum {

const std::regex nonWordPattern("\\W");

platform::Result<std::string> osHostname() {
    char buf[HOST_NAME_MAX + 2] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return platform::Errorf("gethostname: %s", std::strerror(errno));
    return std::string(buf);
}

std::string certificateIdentifier(const std::string& configured, const hostnameLookup& hostname) {
    if (!configured.empty()) return configured;
    std::string name;
    if (platform::Result<std::string> h =
            hostname ? hostname() : platform::Result<std::string>(platform::New("no lookup"));
        h.ok()) {
        name = h.value();
    } else {
        platform::log::Print(
            "Kan de hostname van deze machine niet bepalen. Kestrum gebruikt 'localhost' als fallback; stel "
            "[certificate] identifier in om dit te overschrijven.");
    }
    name = std::regex_replace(name, nonWordPattern, "");
    return name.empty() ? "localhost" : name;
}

}  // namespace kestrum
