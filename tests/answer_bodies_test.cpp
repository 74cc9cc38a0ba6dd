// Answers with bodies of a gigabyte, as a broken or hostile server sends
// them: the program reads each body only to the bound of its kind, so that
// its memory stays near a normal run's and each request takes little of the
// body off the network, and the run ends as it would with a short body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cert_service_env.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/json_lines.h"
#include "testing/test_server.h"

namespace {

// The most memory a run with a huge answer may use beyond a normal run's,
// and the most of a huge body that one request may take off the network:
// what the client buffers and the sockets of both ends hold.
constexpr long kMoreMemoryKiB = 50 << 10;
constexpr int64_t kBytesPerRequest = 32 << 20;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HugeAnswers : public e2e::ScratchDirTest<> {
protected:
    // The data server with these faults and the certificate service, whose
    // advisory role answers from the script when there is one.
    void startServers(const std::vector<std::string>& faults, const std::string& advisories) {
        std::vector<std::string> args = {"--prefix", "/v0/kestrum", "--records", "3"};
        for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
        server_ = testsupport::TestServer::Start(args);
        certs_ = std::make_unique<e2e::certServiceForRun>(
            std::vector<std::string>{},
            advisories.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--advisories", advisories});
    }

    // A whole run into a fresh SQLite file.
    e2e::processResult run() {
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            if (e.path().filename() != "ssl") std::filesystem::remove_all(e.path());
        }
        std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\nstage = development\ncustomer-code = AB1234\n"
                                               "connector = demo\nstart =\nend =\n"
                                               "[database]\ntype = sqlite3\ndatabase = out\n";
        std::vector<std::string> env = {"TZ=UTC", "TERM=xterm",
                                        "API_GATEWAY_URL=" + server_->BaseURL() + "/v0/kestrum"};
        for (const std::string& c : certs_->Env()) env.push_back(c);
        e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY}, env, dir_.string());
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The requests for paths with this ending that the servers logged.
    std::vector<nlohmann::json> requestsFor(const std::string& pathEnd) const {
        std::vector<nlohmann::json> all = testsupport::GetJSONLines(server_->BaseURL() + "/_test/requests");
        for (nlohmann::json& r : certs_->Logged()) all.push_back(std::move(r));
        std::vector<nlohmann::json> out;
        for (nlohmann::json& r : all) {
            const std::string path = r["path"];
            if (path.size() >= pathEnd.size() &&
                path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0) {
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    std::unique_ptr<testsupport::TestServer> server_;
    std::unique_ptr<e2e::certServiceForRun> certs_;
};

TEST_F(HugeAnswers, MemoryAndBytesReadStayBounded) {
    startServers({}, "");
    const e2e::processResult normal = run();
    ASSERT_EQ(normal.status, 0) << normal.err << normal.out;

    struct tc {
        std::string name;
        std::vector<std::string> faults;
        std::string advisories;
        int status;
        // Checks the run's standard error and output.
        std::function<void(const e2e::processResult&)> check;
        // The paths whose answers were huge, each asked for once.
        std::vector<std::string> huge;
    };
    const std::string versionURL = "/v0/kestrum/version";
    const tc cases[] = {
        {"the version answering 500",
         {"path=/version&status=500&huge=1073741824&body=down+"},
         "",
         1,
         [&](const e2e::processResult& r) {
             const std::string start = "invalid HTTP response: 500 for url " + server_->BaseURL() + versionURL +
                                       "\nResponse body: down down down";
             EXPECT_TRUE(contains(r.err, start)) << r.err.substr(0, 1000);
             EXPECT_TRUE(contains(r.err, "... (1073741824 bytes)\n")) << r.err.substr(r.err.size() - 200);
             EXPECT_LT(r.err.size(), 8u << 10);
         },
         {versionURL}},
        // Each page fails once, then comes: a second attempt after the
        // fixed retry pause.
        {"stream pages answering 500, and 403 without the rejection words",
         {"path=/accounts/stream&status=500&huge=1073741824&times=1",
          "path=/events/stream&status=403&huge=1073741824&body=forbidden+&length=none&times=1"},
         "",
         0,
         [&](const e2e::processResult& r) {
             for (const char* table : {"accounts", "events"}) {
                 EXPECT_TRUE(contains(r.out, std::string("[") + table + "] WARNING: Download failed for " + table +
                                                 "/stream?limit=200000 (page 1), retrying attempt 1/5 after 30s\n"))
                     << r.out;
             }
             EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out;
             EXPECT_LT(r.out.size(), 16u << 10);
         },
         {"/accounts/stream", "/events/stream"}},
        {"the advisory answer of a gigabyte",
         {},
         R"({"messages": [{"level": "WARN", "message": "padded"}], "size": 1073741824})",
         0,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err,
                                  "Kestrum client version check could not be completed; continuing: the answer "
                                  "is larger than 1048576 bytes\n"))
                 << r.err;
             EXPECT_FALSE(contains(r.err, "padded"));
             EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out;
         },
         {"/kestrum/advisories"}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        startServers(c.faults, c.advisories);
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        c.check(r);
        EXPECT_LT(r.maxRSSKiB, normal.maxRSSKiB + kMoreMemoryKiB) << "a normal run: " << normal.maxRSSKiB << " KiB";
        for (const std::string& path : c.huge) {
            const std::vector<nlohmann::json> requests = requestsFor(path);
            ASSERT_FALSE(requests.empty()) << path;
            const nlohmann::json& first = requests.front();
            ASSERT_TRUE(first.contains("bodyBytesSent")) << first.dump();
            EXPECT_LT(first["bodyBytesSent"].get<int64_t>(), kBytesPerRequest) << path;
        }
    }
}

}  // namespace
