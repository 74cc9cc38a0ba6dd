// Where the program's requests go, as a user behind a proxy meets it: a
// whole download with the version check, the enrolment and every page,
// run with the environment's proxy variables set as they often are on
// such machines.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "cert_service_env.h"
#include "testing/json_lines.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/http_proxy.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;

struct proxyCase {
    const char* name;
    bool configured;  // the configuration names the tests' proxy
    // The environment's proxy variables: a proxy that does not exist, or the
    // tests' proxy ("PROXY"); NO_PROXY and no_proxy get the exception list.
    const char* envProxy;
    const char* noProxy;
};

void PrintTo(const proxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyRun : public e2e::ScratchDirTest<::testing::TestWithParam<proxyCase>> {
protected:

};

// The paths the server logged, each with whether the proxy carried it.
std::vector<std::pair<std::string, bool>> carried(const std::vector<nlohmann::json>& logged,
                                                  const testsupport::HTTPProxy& proxy) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& r : logged) out.emplace_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>(),
                                                  proxy.Carried(r["remotePort"].get<int>()));
    return out;
}

TEST_P(ProxyRun, TheEnvironmentNeverDecidesWhereARequestGoes) {
    const proxyCase& c = GetParam();
    testsupport::HTTPProxy proxy;
    e2e::certServiceForRun certs(
        {}, {"--advisories", R"({"messages": [{"level": "INFO", "message": "Welkom"}]})"});
    auto data = testsupport::TestServer::Start({"--prefix", "/v0/kestrum", "--records", "12"});
    std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\n"
                                           "stage = development\n"
                                           "customer-code = AB1234\n"
                                           "connector = demo\n"
                                           "start =\n"
                                           "end =\n"
                                           "pagesize = 5\n"
                                        << (c.configured ? "proxy = " + proxy.URL() + "\n" : "")
                                        << "[database]\ntype = sqlite3\ndatabase = out\n"
                                           "[certificate]\nidentifier = e2e\n";

    std::vector<std::string> env = {"TZ=UTC", "API_GATEWAY_URL=" + data->BaseURL() + "/v0/kestrum"};
    for (const auto& e : certs.Env()) env.push_back(e);
    const std::string envProxy = std::string(c.envProxy) == "PROXY" ? proxy.URL() : c.envProxy;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::string(name) + "=" + envProxy);
    }
    env.push_back(std::string("NO_PROXY=") + c.noProxy);
    env.push_back(std::string("no_proxy=") + c.noProxy);

    e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY}, env, dir_.string());
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("Kestrum client version check [INFO] Welkom"), std::string::npos) << r.err;

    // All three clients made their requests, each through the proxy when
    // one is configured and directly otherwise.
    std::multiset<std::string> seen;
    for (const auto& [what, viaProxy] : carried(certs.Logged(), proxy)) {
        EXPECT_EQ(viaProxy, c.configured) << what;
        seen.insert(what);
    }
    for (const auto& [what, viaProxy] : carried(testsupport::GetJSONLines(data->BaseURL() + "/_test/requests"), proxy)) {
        EXPECT_EQ(viaProxy, c.configured) << what;
        seen.insert(what.substr(0, what.find('?')));
    }
    EXPECT_EQ(seen.count("GET /public-api/kestrum/advisories"), 1u);
    EXPECT_EQ(seen.count("PUT /public-api/certs/resolve"), 1u);
    EXPECT_EQ(seen.count("GET /v0/kestrum/version"), 1u);
    EXPECT_EQ(seen.count("GET /v0/kestrum/schema"), 1u);
    EXPECT_EQ(seen.count("GET /v0/kestrum/accounts/stream"), 3u);  // 12 records, 5 a page
    if (!c.configured) {
        EXPECT_TRUE(proxy.Passages().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyRun,
    ::testing::Values(
        // NO_PROXY='*' would take every host around the proxy; the other
        // variables name a proxy that is not there.
        proxyCase{"ConfiguredProxyWithNoProxyForEveryHost", true, "http://127.0.0.1:9", "*"},
        proxyCase{"ConfiguredProxyWithNoProxyForLoopback", true, "http://127.0.0.1:9", "127.0.0.1,localhost"},
        // Without a configured proxy, a proxy in the environment is not used.
        proxyCase{"NoConfiguredProxyButOneInTheEnvironment", false, "PROXY", ""}),
    [](const ::testing::TestParamInfo<proxyCase>& info) { return info.param.name; });

}  // namespace
