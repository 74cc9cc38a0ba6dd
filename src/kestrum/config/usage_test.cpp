#include "kestrum/config/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The whole text, byte for byte, is the end-to-end tests' to check (they
// see it as a user does); here: what it is made of.
TEST(Usage, NamesTheProgramAndEveryOption) {
    const std::string text = cliUsage("./bin/kestrum");
    EXPECT_THAT(text, StartsWith("Usage: ./bin/kestrum [options]\n\nOptions:\n"));
    for (const char* option : {"\n  --config <path> ", "\n  --set section.key=value ", "\n  --list-versions "}) {
        EXPECT_THAT(text, HasSubstr(option));
    }
    EXPECT_THAT(text, HasSubstr("(default: kestrum.cfg)\n"));
    EXPECT_THAT(text, HasSubstr("\n\nEnvironment:\n  KESTRUM_<SECTION>_<OPTION> "));
    EXPECT_THAT(text, EndsWith("--set takes precedence\n"));
    // The program path is text, not a format.
    EXPECT_THAT(cliUsage("%s%d"), StartsWith("Usage: %s%d [options]\n"));
}

}  // namespace
}  // namespace kestrum
