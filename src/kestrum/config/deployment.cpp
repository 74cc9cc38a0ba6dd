#include "kestrum/config/deployment.h"

#include <cstdlib>

#include "platform/text.h"

namespace kestrum {

namespace {

constexpr const char* localDataServer = "http://localhost:8080/v0/kestrum";
constexpr const char* developmentDataServer = "https://tidewell.dev.tessary.nl/v0/kestrum";
constexpr const char* stagingDataServer = "https://tidewell.staging.tessary.nl/v0/kestrum";
constexpr const char* productionDataServer = "https://tidewell.tessary.nl/v0/kestrum";

constexpr const char* developmentCertResolve = "https://varnhold.dev.tessary.nl/public-api/certs/resolve";
constexpr const char* productionCertResolve = "https://varnhold.tessary.nl/public-api/certs/resolve";

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string certificateResolveURL(std::string_view certId) {
    return platform::HasSuffix(certId, "varnhold_d") ? developmentCertResolve : productionCertResolve;
}

platform::Result<deploymentURLs> loadDeploymentURLs(std::string_view stage, std::string_view certId,
                                                    const environmentLookup& env) {
    deploymentURLs urls;
    urls.certResolve = certificateResolveURL(certId);
    if (stage == "local") {
        urls.dataServer = localDataServer;
    } else if (stage == "development") {
        urls.dataServer = developmentDataServer;
        if (auto v = env("API_GATEWAY_URL"); v && !v->empty()) urls.dataServer = *v;
        if (auto v = env("CERT_RESOLVE_URL"); v && !v->empty()) urls.certResolve = *v;
    } else if (stage == "staging") {
        urls.dataServer = stagingDataServer;
    } else if (stage == "production") {
        urls.dataServer = productionDataServer;
    } else {
        return platform::New("[kestrum] stage is ongeldig: gebruik development, staging of production");
    }
    return urls;
}

}  // namespace kestrum
