#include "kestrum/config/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Usage, NamesTheProgramAndEveryOption) {
    EXPECT_EQ(cliUsage("./bin/kestrum"),
              "Usage: ./bin/kestrum [options]\n"
              "\n"
              "Options:\n"
              "  --config <path>             Path to an existing .cfg INI configuration file (default: kestrum.cfg)\n"
              "  --set section.key=value     Override a configuration value; may be repeated\n"
              "  --list-versions             List available schema versions\n"
              "\n"
              "Environment:\n"
              "  KESTRUM_<SECTION>_<OPTION>    Override a configuration value; --set takes precedence\n");
    // The program path is text, not a format.
    EXPECT_THAT(cliUsage("%s%d"), ::testing::StartsWith("Usage: %s%d [options]\n"));
}

}  // namespace
}  // namespace kestrum
