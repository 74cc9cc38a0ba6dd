/*
 * Picks the certificate identifier: the configured text, else the cleaned host name, else
 * localhost. Also joins connector, customer code and identifier into the common name.
 */
#include "kestrum/config/certificate_identifier.h"

#include "platform/log.h"
#include "platform/text.h"

namespace kestrum {

const std::regex nonWordPattern("\\W");

std::string certificateIdentifier(const std::string& configured, const hostnameLookup& hostname) {
    if (!configured.empty()) return configured;
    std::string name;
    // An empty lookup function counts as a failed lookup, so it is logged in the same way.
    if (platform::Result<std::string> h =
            hostname ? hostname() : platform::Result<std::string>(platform::New("no lookup"));
        h.ok()) {
        name = h.value();
    } else {
        platform::log::Print(
            "Kan de hostname van deze machine niet bepalen. Kestrum gebruikt 'localhost' als fallback; stel "
            "[certificate] identifier in om dit te overschrijven.");
    }
    // Removes characters one at a time, so build-01.example.com becomes build01examplecom.
    name = std::regex_replace(name, nonWordPattern, "");
    return name.empty() ? "localhost" : name;
}

std::string certificateCommonName(std::string_view connector, std::string_view customerCode,
                                  std::string_view identifier) {
    return platform::Sprintf("%s-%s-%s", connector, customerCode, identifier);
}

}  // namespace kestrum
