// A password in a URL that the user sets never shows, whatever fails: the
// gateway (API_GATEWAY_URL), the certificate service (CERT_RESOLVE_URL,
// from which the advisory URL is made, so that one setting covers both) and
// the proxy, each refusing the connection, answering 503 with an HTML page,
// answering garbage, or never answering. Standard output, standard error
// and every file the start writes into its working directory (the log
// file, the report) are searched for it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cert_service_env.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/files.h"
#include "testing/misbehaving_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "Qx7hunter2Zp";

enum class urlRole { gateway, certificateService, proxy };
enum class failure { refused, html503, garbage, timeout };

struct leakCase {
    urlRole role;
    failure kind;
};

std::string roleName(urlRole r) {
    switch (r) {
        case urlRole::gateway: return "Gateway";
        case urlRole::certificateService: return "CertificateServiceAndAdvisories";
        case urlRole::proxy: return "Proxy";
    }
    return "";
}

std::string failureName(failure f) {
    switch (f) {
        case failure::refused: return "Refused";
        case failure::html503: return "Html503";
        case failure::garbage: return "GarbageBody";
        case failure::timeout: return "TimeOut";
    }
    return "";
}

testsupport::Misbehaviour serverFor(failure f) {
    switch (f) {
        case failure::html503: return testsupport::Misbehaviour::HTML503;
        case failure::garbage: return testsupport::Misbehaviour::Garbage;
        default: return testsupport::Misbehaviour::Stall;
    }
}

// Every file the start wrote below dir (the certificate store aside), as
// text; the configuration file is the user's own.
std::string filesWritten(const fs::path& dir) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path() == dir / "kestrum.cfg" ||
            e.path().string().find("/ssl/") != std::string::npos) {
            continue;
        }
        all += e.path().string() + ":\n" + testsupport::ReadFile(e.path());
    }
    return all;
}

class URLPassword : public e2e::ScratchDirTest<::testing::TestWithParam<leakCase>> {};

TEST_P(URLPassword, NeverShown) {
    const leakCase& c = GetParam();
    // The server that fails in the chosen way; a refused connection goes to
    // a port where nothing listens.
    std::unique_ptr<testsupport::MisbehavingServer> failing;
    if (c.kind != failure::refused) failing = std::make_unique<testsupport::MisbehavingServer>(serverFor(c.kind));
    const std::string failingHost = "127.0.0.1:" + std::to_string(failing ? failing->Port() : 1);
    const std::string credentials = "kestrum:" + kPassword + "@";

    std::unique_ptr<e2e::certServiceForRun> certs;
    std::vector<std::string> env = {"TZ=UTC"};
    std::string proxyLine;
    // A start that fails by itself ends well within this; one that waits on
    // a request without a limit of its own short enough for a test is ended
    // after it, once it has got as far as that request.
    std::chrono::seconds bound = 60s;
    switch (c.role) {
        case urlRole::gateway:
            // A working certificate service, so that the start gets to the
            // gateway.
            certs = std::make_unique<e2e::certServiceForRun>();
            for (const auto& e : certs->Env()) env.push_back(e);
            env.push_back("API_GATEWAY_URL=http://" + credentials + failingHost + "/v0/kestrum");
            if (c.kind == failure::timeout) bound = 15s;
            break;
        case urlRole::certificateService:
            // Over TLS a server that never answers fails the handshake in
            // its 10 s, and the advisory request in its 5 s before it.
            env.push_back(std::string("CERT_RESOLVE_URL=") + (c.kind == failure::timeout ? "https://" : "http://") +
                          credentials + failingHost + "/public-api/certs/resolve");
            env.push_back("API_GATEWAY_URL=http://127.0.0.1:1/v0/kestrum");
            break;
        case urlRole::proxy:
            proxyLine = "proxy = http://" + credentials + failingHost + "\n";
            env.push_back("CERT_RESOLVE_URL=http://127.0.0.1:9/public-api/certs/resolve");
            env.push_back("API_GATEWAY_URL=http://127.0.0.1:9/v0/kestrum");
            if (c.kind == failure::timeout) bound = 15s;
            break;
    }
    std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\n"
                                           "stage = development\n"
                                           "customer-code = AB1234\n"
                                           "connector = demo\n"
                                           "report-file = report.txt\n"
                                        << proxyLine << "[database]\ntype = sqlite3\ndatabase = out\n"
                                        << "[certificate]\nidentifier = e2e\n";

    e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY}, env, dir_.string(), bound);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    const std::string files = filesWritten(dir_);
    EXPECT_EQ(files.find(kPassword), std::string::npos) << files;
    // The URL did show, its password masked, where the failure names it.
    if (c.role != urlRole::gateway || c.kind == failure::refused || c.kind == failure::html503) {
        EXPECT_NE(r.err.find("kestrum:xxxxx@"), std::string::npos) << r.err;
    }
}

std::vector<leakCase> allCases() {
    std::vector<leakCase> out;
    for (urlRole r : {urlRole::gateway, urlRole::certificateService, urlRole::proxy}) {
        for (failure f : {failure::refused, failure::html503, failure::garbage, failure::timeout}) out.push_back({r, f});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryURLAndFailure, URLPassword, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<leakCase>& info) {
                             return roleName(info.param.role) + failureName(info.param.kind);
                         });

}  // namespace
