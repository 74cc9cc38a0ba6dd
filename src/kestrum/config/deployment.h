// The deployment stages and their endpoints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kestrum {

// The endpoints of one start.
struct deploymentURLs {
    std::string dataServer;   // base URL of the data server
    std::string certResolve;  // the certificate service's resolve URL
};

// Reads an environment variable; nullopt when it is not set.
using environmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// Whether the text names a stage: "local", "development", "staging" or
// "production", compared exactly.
bool isStage(std::string_view stage);

// The endpoints of the stage ("local", "development", "staging" or
// "production"; compared exactly). In the stage "development" a non-empty
// API_GATEWAY_URL or CERT_RESOLVE_URL replaces the data-server or
// certificate-resolve URL, as given. Any other stage fails with
// "[kestrum] stage is ongeldig: gebruik development, staging of production".
platform::Result<deploymentURLs> loadDeploymentURLs(std::string_view stage, std::string_view certId,
                                                    const environmentLookup& env = processEnvironment);

// The same for a validated configuration (anything with Stage and CertId).
template <class Config>
    requires requires(const Config& c) {
        c.Stage;
        c.CertId;
    }
platform::Result<deploymentURLs> loadDeploymentURLs(const Config& config) {
    return loadDeploymentURLs(config.Stage, config.CertId);
}

// The development certificate service when the identifier ends in exactly
// "varnhold_d", else the production one, whatever the stage.
std::string certificateResolveURL(std::string_view certId);

}  // namespace kestrum
