/*
 * Checks the stage table and its environment overrides through a fake lookup, so the real process
 * environment never affects the table cases. It also checks the template overload that reads Stage
 * and CertId from any configuration struct.
 */
#include "kestrum/config/deployment.h"

#include <map>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the caller's map is
// gone. Unknown names read as unset.
environmentLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Deployment, StageTable) {
    const std::string prodCert = "https://varnhold.tessary.nl/public-api/certs/resolve";
    const std::string devCert = "https://varnhold.dev.tessary.nl/public-api/certs/resolve";
    const std::map<std::string, std::string> gateway = {{"API_GATEWAY_URL", "http://127.0.0.1:9/v0/kestrum"},
                                                        {"CERT_RESOLVE_URL", "http://127.0.0.1:9/certs/resolve"}};
    struct tc {
        const char* name;
        std::string stage, certId;
        std::map<std::string, std::string> env;
        std::string data, cert;
    };
    // The certificate URL follows the identifier's suffix in every stage and is matched
    // case-sensitively. Override values pass through unchecked, even one without a scheme.
    const tc cases[] = {
        {"local", "local", "c_host", {}, "http://localhost:8080/v0/kestrum", prodCert},
        {"staging", "staging", "c_host", {}, "https://tidewell.staging.tessary.nl/v0/kestrum", prodCert},
        {"production", "production", "c_host", {}, "https://tidewell.tessary.nl/v0/kestrum", prodCert},
        {"development", "development", "c_host", {}, "https://tidewell.dev.tessary.nl/v0/kestrum", prodCert},
        {"development identifier in production", "production", "c_host_varnhold_d", {},
         "https://tidewell.tessary.nl/v0/kestrum", devCert},
        {"development identifier alone", "local", "varnhold_d", {}, "http://localhost:8080/v0/kestrum", devCert},
        {"identifier match is case-sensitive", "production", "c_VARNHOLD_D", {},
         "https://tidewell.tessary.nl/v0/kestrum", prodCert},
        {"development takes the variables", "development", "c_host", gateway, "http://127.0.0.1:9/v0/kestrum",
         "http://127.0.0.1:9/certs/resolve"},
        {"variables used unchecked", "development", "c", {{"API_GATEWAY_URL", "127.0.0.1:9"}}, "127.0.0.1:9", prodCert},
        {"empty variables ignored", "development", "x_varnhold_d", {{"API_GATEWAY_URL", ""}, {"CERT_RESOLVE_URL", ""}},
         "https://tidewell.dev.tessary.nl/v0/kestrum", devCert},
        {"other stages ignore the variables", "staging", "c", gateway, "https://tidewell.staging.tessary.nl/v0/kestrum",
         prodCert},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        auto urls = loadDeploymentURLs(c.stage, c.certId, fakeEnv(c.env));
        ASSERT_TRUE(urls.ok()) << urls.error().Message();
        EXPECT_EQ(urls->dataServer, c.data);
        EXPECT_EQ(urls->certResolve, c.cert);
    }
    // Unknown stages, an empty name and a differently cased name all get the same fixed message
    // and no endpoints.
    for (const char* stage : {"", "test", "Production"}) {
        auto urls = loadDeploymentURLs(stage, "c", fakeEnv({}));
        ASSERT_FALSE(urls.ok()) << stage;
        EXPECT_EQ(urls.error().Message(), "[kestrum] stage is ongeldig: gebruik development, staging of production");
    }
}

// Goes through the default process environment. With the stage local, that environment cannot
// change the result, and the certificate URL equals the one that any identifier with the
// development suffix gets.
TEST(Deployment, FromConfiguration) {
    struct config {
        std::string Stage = "local";
        std::string CertId = "id_varnhold_d";
    } cfg;
    auto urls = loadDeploymentURLs(cfg);
    ASSERT_TRUE(urls.ok());
    EXPECT_EQ(urls->certResolve, certificateResolveURL("varnhold_d"));
}

}  // namespace
}  // namespace kestrum
