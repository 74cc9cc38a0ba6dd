// --list-versions against the stand-in data server over loopback HTTP.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cert_service_env.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;

class ListVersionsRun : public e2e::ScratchDirTest<> {
protected:
    void SetUp() override {
        e2e::ScratchDirTest<>::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\n"
                                               "stage = development\n"
                                               "customer-code = AB1234\n"
                                               "connector = demo\n"
                                               "schema-version = 2024.1\n";
    }

    e2e::processResult run(const std::string& gateway) {
        std::vector<std::string> args = {KESTRUM_BINARY, "--list-versions"};
        std::vector<std::string> env = {"TZ=UTC", "API_GATEWAY_URL=" + gateway};
        for (const auto& e : certService_.Env()) env.push_back(e);
        return e2e::runProcess(KESTRUM_BINARY, args, env, dir_.string());
    }

    e2e::certServiceForRun certService_;  // the start enrols a client certificate first
};

TEST_F(ListVersionsRun, PrintsTheOfferedVersionsAfterTheConnectedLine) {
    auto server = testsupport::TestServer::Start({"--prefix", "/v0/kestrum", "--server-version", "1.4.2"});
    e2e::processResult r = run(server->BaseURL() + "/v0/kestrum");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Supported versions:\n"
              "2024.1 (released on 2024-01-15)\n"
              "2023.2 (released on 2023-06-01)\n");
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\d{2}:\d{2}:\d{2} Connected to the Kestrum server \(version 1\.4\.2\)\n$)")))
        << r.err;
}

// A byte-order mark before the server's answers is passed over; a version
// answer that is no JSON at all fails start-up with its syntax error.
TEST_F(ListVersionsRun, AnswersAreReadAsTheJSONTheyAre) {
    const std::string bom = "%EF%BB%BF";
    auto marked = testsupport::TestServer::Start(
        {"--prefix", "/v0/kestrum", "--server-version", "1.4.2", "--fault",
         "path=/version&status=200&body=" + bom + "%7B%22version%22%3A%221.4.3%22%7D", "--fault",
         "path=/versions/data&status=200&body=" + bom +
             "%7B%22version%22%3A%222024.1%22%2C%22releasedAt%22%3A%222024-01-15%22%7D"});
    e2e::processResult r = run(marked->BaseURL() + "/v0/kestrum");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Supported versions:\n2024.1 (released on 2024-01-15)\n");
    EXPECT_NE(r.err.find("Connected to the Kestrum server (version 1.4.3)\n"), std::string::npos) << r.err;

    auto broken = testsupport::TestServer::Start(
        {"--prefix", "/v0/kestrum", "--fault", "path=/version&status=200&body=fals"});
    r = run(broken->BaseURL() + "/v0/kestrum");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("Kestrum 5.0.0 (development)\njson: unexpected end of JSON input (offset 0)\n"))
        << r.err;
}

TEST_F(ListVersionsRun, ServerThatIsDownFailsUnderTheBanner) {
    // Port 1 on loopback: nothing listens there, and unlike a port freed a
    // moment ago it cannot be given to a test server running beside this one.
    const int port = 1;
    e2e::processResult r = run("http://127.0.0.1:" + std::to_string(port) + "/v0/kestrum");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    size_t banner = r.err.find("Kestrum 5.0.0 (development)\n");
    ASSERT_NE(banner, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(port), banner), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Connected"), std::string::npos);
}

}  // namespace
