// Answers with bodies of a gigabyte, as a broken or hostile server sends
// them: the program reads each body only to the bound of its kind, so that
// its memory stays near a normal run's and each request takes little of the
// body off the network, and the run ends as it would with a short body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cert_service_env.h"
#include "platform/body_bounds.h"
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
// The bounds below are the normal build's. A sanitizer build scales them
// by the memory its programs take for what they hold: the run with a
// gigabyte field name, 113 MiB in the normal build, takes 187 MiB under
// AddressSanitizer and 348 MiB under ThreadSanitizer. A body read whole
// still fails them by far.
constexpr long kMemoryPerByte = KESTRUM_TEST_MEMORY_SCALE;
// The most memory any run with a huge answer may use: 200 MB.
constexpr long kMostMemoryKiB = kMemoryPerByte * 200'000'000 / 1024;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HugeAnswers : public e2e::ScratchDirTest<> {
protected:
    // The data server with these faults and the certificate service, whose
    // advisory role answers from the script when there is one. The data set
    // is the generated one, or the one in dataFile.
    void startServers(const std::vector<std::string>& faults, const std::string& advisories,
                      const std::string& dataFile = "") {
        std::vector<std::string> args = {"--prefix", "/v0/kestrum"};
        if (dataFile.empty()) args.insert(args.end(), {"--records", "3"});
        else args.insert(args.end(), {"--data", dataFile});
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
        // The bound of an answer that is decoded as it arrives, 0 for the
        // others: the decoder may hold up to it (for a moment also the half
        // its buffer grew from), and it is taken off the network.
        size_t bound;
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
         {versionURL},
         0},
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
         {"/accounts/stream", "/events/stream"},
         0},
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
         {"/kestrum/advisories"},
         0},
        // A 200 answer is decoded value after value, no further than its
        // bound: a text that never ends, and documents that never end.
        {"the version answering 200 with a version text of a gigabyte",
         {R"(path=/version&huge=1073741824&head={"version":"&body=x)"},
         "",
         1,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err, "the /version answer is larger than 16777216 bytes\n")) << r.err;
             EXPECT_LT(r.err.size(), 8u << 10);
         },
         {versionURL},
         platform::kVersionAnswerBytes},
        {"the version answering 200 with 3 GB of version documents",
         {R"(path=/version&huge=3221225472&length=none&body={"version":"1.0"}%0A)"},
         "",
         1,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err, "the /version answer is larger than 16777216 bytes\n")) << r.err;
         },
         {versionURL},
         platform::kVersionAnswerBytes},
        {"the schema answering 200 with a field name of a gigabyte",
         {R"(path=/schema&huge=1073741824&head={"table":"accounts","structure":[{"name":"&body=a)"},
         "",
         1,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err + r.out,
                                  "error downloading schema: the /schema answer is larger than 67108864 bytes\n"))
                 << r.err << r.out;
             EXPECT_LT(r.err.size() + r.out.size(), 16u << 10);
         },
         {"/schema"},
         platform::kSchemaAnswerBytes},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        startServers(c.faults, c.advisories);
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        c.check(r);
        const long held = kMemoryPerByte * static_cast<long>(c.bound + c.bound / 2) / 1024;
        EXPECT_LT(r.maxRSSKiB, normal.maxRSSKiB + kMemoryPerByte * kMoreMemoryKiB + held)
            << "a normal run: " << normal.maxRSSKiB << " KiB";
        EXPECT_LT(r.maxRSSKiB, kMostMemoryKiB);
        for (const std::string& path : c.huge) {
            const std::vector<nlohmann::json> requests = requestsFor(path);
            ASSERT_FALSE(requests.empty()) << path;
            const nlohmann::json& first = requests.front();
            ASSERT_TRUE(first.contains("bodyBytesSent")) << first.dump();
            EXPECT_LT(first["bodyBytesSent"].get<int64_t>(), kBytesPerRequest + static_cast<int64_t>(c.bound)) << path;
        }
    }
}

// The schema's bound leaves room for a large real schema: 40 resources of
// 1000 fields each, in an answer of more than 10 MB, are set up and filled.
TEST_F(HugeAnswers, ALargeSchemaStillRuns) {
    constexpr int kResources = 40, kFields = 1000;
    nlohmann::json resources = nlohmann::json::array();
    for (int t = 0; t < kResources; ++t) {
        nlohmann::json structure = nlohmann::json::array();
        for (int i = 0; i < kFields; ++i) {
            // Names of 250 bytes: they alone make 10 MB.
            std::string name = "field_" + std::to_string(t) + "_" + std::to_string(i) + "_";
            name.resize(250, 'x');
            structure.push_back({{"name", name}, {"type", i == 0 ? "long" : "string"}});
        }
        const std::string key = structure[0]["name"], text = structure[kFields - 1]["name"];
        nlohmann::json records = nlohmann::json::array();
        records.push_back({{key, 1}, {text, "last"}});
        records.push_back({{key, 2}});
        resources.push_back({{"table", "wide" + std::to_string(t)},
                             {"structure", structure},
                             {"keys", nlohmann::json::array({key})},
                             {"records", records}});
    }
    const std::filesystem::path data = dir_ / "wide.json";
    std::ofstream(data) << nlohmann::json{{"resources", resources}}.dump();
    startServers({}, "", data.string());
    const e2e::processResult r = run();
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
    EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out.substr(0, 2000);
    EXPECT_TRUE(contains(r.out, "[wide39] ")) << r.out.substr(0, 2000);
}

}  // namespace
