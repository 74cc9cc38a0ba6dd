// Answers with bodies of a gigabyte, as a broken or hostile server sends
// them: the program reads each body only to the bound of its kind, so that
// its memory stays near a normal run's and each request takes little of the
// body off the network, and the run ends as it would with a short body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "hostile_server_run.h"
#include "platform/body_bounds.h"

namespace {

using e2e::contains;
using e2e::HugeAnswers;
using e2e::kBytesPerRequest;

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
        expectMemoryNear(r, normal, c.bound + c.bound / 2);
        for (const std::string& path : c.huge) {
            const std::vector<int64_t> sent = bodyBytesSent(path);
            ASSERT_FALSE(sent.empty()) << path;
            EXPECT_GE(sent.front(), 0) << path;
            EXPECT_LT(sent.front(), kBytesPerRequest + static_cast<int64_t>(c.bound)) << path;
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
