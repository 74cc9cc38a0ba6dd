/*
 * Turns a stage name into its endpoints. A fixed table gives the data server, and the certificate
 * identifier alone picks the certificate-resolve URL. Only the development stage lets two
 * environment variables replace either one.
 */
#include "kestrum/config/deployment.h"

#include <cstdlib>

#include "kestrum/config/settings.h"
#include "platform/text.h"

namespace kestrum {

namespace {

// Every stage with its data server.
struct stageEndpoint {
    std::string_view name;
    const char* dataServer;
};
// Names are compared exactly, so "Production" or an empty stage is not found.
constexpr stageEndpoint stages[] = {
    {"local", "http://localhost:8080/v0/kestrum"},
    {"development", "https://tidewell.dev.tessary.nl/v0/kestrum"},
    {"staging", "https://tidewell.staging.tessary.nl/v0/kestrum"},
    {"production", "https://tidewell.tessary.nl/v0/kestrum"},
};

const stageEndpoint* findStage(std::string_view name) {
    for (const stageEndpoint& s : stages) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

constexpr const char* developmentCertResolve = "https://varnhold.dev.tessary.nl/public-api/certs/resolve";
constexpr const char* productionCertResolve = "https://varnhold.tessary.nl/public-api/certs/resolve";

}  // namespace

// The value is copied into a string, so later changes to the environment do not alter the result.
std::optional<std::string> processEnvironment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool isStage(std::string_view stage) { return findStage(stage) != nullptr; }

std::string certificateResolveURL(std::string_view certId) {
    return platform::HasSuffix(certId, "varnhold_d") ? developmentCertResolve : productionCertResolve;
}

platform::Result<deploymentURLs> loadDeploymentURLs(std::string_view stage, std::string_view certId,
                                                    const environmentLookup& env) {
    const stageEndpoint* endpoint = findStage(stage);
    if (endpoint == nullptr) {
        // The unknown stage itself is not part of the message.
        return platform::New(settings::stage.label() + " is ongeldig: gebruik development, staging of production");
    }
    deploymentURLs urls;
    urls.dataServer = endpoint->dataServer;
    urls.certResolve = certificateResolveURL(certId);
    // The override applies only to the exact name development. An empty value counts as unset and
    // keeps the table or suffix choice.
    if (stage == "development") {
        if (auto v = env("API_GATEWAY_URL"); v && !v->empty()) urls.dataServer = *v;
        if (auto v = env("CERT_RESOLVE_URL"); v && !v->empty()) urls.certResolve = *v;
    }
    return urls;
}

}  // namespace kestrum
