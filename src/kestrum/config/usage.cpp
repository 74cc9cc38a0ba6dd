/*
 * Builds the command-line usage text by filling the program path into a fixed template that lists
 * the options and the environment overrides.
 */
#include "kestrum/config/usage.h"

#include "platform/text.h"

namespace kestrum {

using platform::Sprintf;

std::string cliUsage(std::string_view program) {
    // The program path goes in as the %s argument, not as part of the format, so a path such as
    // "%s%d" is printed literally.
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

}  // namespace kestrum
