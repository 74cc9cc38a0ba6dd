#include "kestrum/config/helpers.h"

#include <cstdio>
#include <cstdlib>

#include "kestrum/config/version.h"
#include "platform/io.h"
#include "platform/log.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Sprintf;

const Error errDownloadCompletedWithErrors = platform::New("download completed with errors");
const Error errDownloadSucceededReportFailed =
    platform::New("download completed successfully, but writing the report failed");

std::string cliUsage(std::string_view program) {
    return Sprintf(
        "Usage: %s [options]\n"
        "\n"
        "Options:\n"
        "  --config <path>             Path to an existing .cfg INI configuration file (default: kestrum.cfg)\n"
        "  --set section.key=value     Override a configuration value; may be repeated\n"
        "  --list-versions             List available schema versions\n"
        "\n"
        "Environment:\n"
        "  KESTRUM_<SECTION>_<OPTION>    Override a configuration value; --set takes precedence\n",
        program);
}

int exitCode(const Error& err) {
    if (!err) return 0;
    if (platform::Is(err, errDownloadCompletedWithErrors)) return 2;
    if (platform::Is(err, errDownloadSucceededReportFailed)) return 3;
    return 1;
}

std::string failureBanner() {
    if (currentStage == "production") return Sprintf("Kestrum %s\n", Version);
    return Sprintf("Kestrum %s (%s)\n", Version, currentStage);
}

void failWith(int status, std::string_view message) {
    std::string text = failureBanner();
    text.append(message);
    text.push_back('\n');
    // Lines the logger still holds are written before the banner.
    platform::log::Flush();
    std::fflush(nullptr);
    platform::io::Stderr().Write(text);
    std::_Exit(status);
}

}  // namespace kestrum
