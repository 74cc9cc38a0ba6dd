#include "kestrum/startup/failure.h"

#include "kestrum/config/version.h"
#include "platform/log.h"

namespace kestrum {

using platform::Sprintf;

std::string failureBanner() {
    if (currentStage == "production") return Sprintf("Kestrum %s\n", Version);
    return Sprintf("Kestrum %s (%s)\n", Version, currentStage);
}

void failWith(int status, std::string_view message) {
    std::string text = failureBanner();
    text.append(message);
    text.push_back('\n');
    // Lines the logger still holds are written before the banner.
    platform::log::FlushAndExit(status, text);
}

}  // namespace kestrum
