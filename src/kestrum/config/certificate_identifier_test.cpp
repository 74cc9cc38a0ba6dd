/*
 * Tests the identifier's fallback chain: configured text first, then the cleaned host name, then
 * localhost. It also checks the log line written for a failed lookup and that the real machine's
 * host name can be read.
 */
#include "kestrum/config/certificate_identifier.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "testing/log_capture.h"

namespace kestrum {
namespace {

// Builds a lookup that always succeeds with the given name. The name is captured by copy, so the
// lambda outlives the argument.
hostnameLookup host(std::string name) {
    return [name] { return platform::Result<std::string>(name); };
}

TEST(CertificateIdentifier, FromConfigurationOrHostName) {
    struct {
        const char* configured;
        const char* hostname;
        const char* want;
    } cases[] = {
        {"site_7", "ignored", "site_7"},
        {"a-b", "ignored", "a-b"},  // configured texts are not cleaned
        {"", "build-01.example.com", "build01examplecom"},
        {"", "h\xc3\xb4st_1", "hst_1"},
        {"", "---", "localhost"},
        {"", "", "localhost"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certificateIdentifier(c.configured, host(c.hostname)), c.want) << c.hostname;
    }
}

TEST(CertificateIdentifier, FailedLookupIsLoggedAndFallsBack) {
    std::string id;
    std::string logged;
    {
        // The captured text is read inside the block, while the capture is still active.
        testsupport::LogCapture log;
        id = certificateIdentifier("", [] { return platform::Result<std::string>(platform::New("boom")); });
        logged = log.Text();
    }
    EXPECT_EQ(id, "localhost");
    EXPECT_NE(logged.find("Kan de hostname van deze machine niet bepalen. Kestrum gebruikt 'localhost' als "
                          "fallback; stel [certificate] identifier in om dit te overschrijven.\n"),
              std::string::npos)
        << logged;
}

// Runs against the real machine, so it fails where the host name cannot be read.
TEST(CertificateIdentifier, MachineHostName) {
    auto name = platform::Hostname();
    ASSERT_TRUE(name.ok()) << name.error().Message();
    EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace kestrum
