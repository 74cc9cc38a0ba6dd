// A whole run of the built program against stand-in servers that send what
// a broken or hostile server sends, with the bounds its memory and the bytes
// it takes off the network must keep.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cert_service_env.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/json_lines.h"
#include "testing/test_server.h"

namespace e2e {

// The most memory a run with a huge answer may use beyond a normal run's,
// and the most of a huge body that one request may take off the network:
// what the client buffers and the sockets of both ends hold.
inline constexpr long kMoreMemoryKiB = 50 << 10;
inline constexpr int64_t kBytesPerRequest = 32 << 20;
// The bounds below are the normal build's. A sanitizer build scales them
// by the memory its programs take for what they hold: the run with a
// gigabyte field name, 113 MiB in the normal build, takes 187 MiB under
// AddressSanitizer and 348 MiB under ThreadSanitizer. A body read whole
// still fails them by far.
inline constexpr long kMemoryPerByte = KESTRUM_TEST_MEMORY_SCALE;
// The most memory any run with a huge answer may use: 200 MB.
inline constexpr long kMostMemoryKiB = kMemoryPerByte * 200'000'000 / 1024;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

    // A whole run into a fresh SQLite file; extra holds more lines of the
    // configuration file, after those of its [database] section. A run
    // still going after the time-out fails the test; one that waits out the
    // retry pauses needs a longer one.
    e2e::processResult run(const std::string& extra = "", std::chrono::seconds timeout = std::chrono::seconds(60)) {
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            if (e.path().filename() != "ssl") std::filesystem::remove_all(e.path());
        }
        std::ofstream(dir_ / "kestrum.cfg") << "[kestrum]\nstage = development\ncustomer-code = AB1234\n"
                                               "connector = demo\nstart =\nend =\n"
                                               "[database]\ntype = sqlite3\ndatabase = out\n"
                                            << extra;
        std::vector<std::string> env = {"TZ=UTC", "TERM=xterm",
                                        "API_GATEWAY_URL=" + server_->BaseURL() + "/v0/kestrum"};
        for (const std::string& c : certs_->Env()) env.push_back(c);
        e2e::processResult r = e2e::runProcess(KESTRUM_BINARY, {KESTRUM_BINARY}, env, dir_.string(), timeout);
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

    // The body bytes that the servers wrote for each logged request of a
    // path with this ending, in order: how much of a generated body the
    // program took before it closed the connection; -1 for an answer that
    // was no generated body.
    std::vector<int64_t> bodyBytesSent(const std::string& pathEnd) const {
        std::vector<int64_t> out;
        for (const nlohmann::json& request : requestsFor(pathEnd)) {
            out.push_back(request.value("bodyBytesSent", int64_t{-1}));
        }
        return out;
    }

    // The run's peak memory stayed within a normal run's, the buffers and
    // the bytes that its bounds let it hold, and under the most for any run.
    static void expectMemoryNear(const e2e::processResult& r, const e2e::processResult& normal, size_t held = 0) {
        EXPECT_LT(r.maxRSSKiB, normal.maxRSSKiB + kMemoryPerByte * (kMoreMemoryKiB + static_cast<long>(held >> 10)))
            << "a normal run: " << normal.maxRSSKiB << " KiB";
        EXPECT_LT(r.maxRSSKiB, kMostMemoryKiB);
    }

    std::unique_ptr<testsupport::TestServer> server_;
    std::unique_ptr<e2e::certServiceForRun> certs_;
};

// HugeAnswers whose every test is held against a normal run of the same
// servers without faults, made first (normal_).
class HugeAnswersBesideANormalRun : public HugeAnswers {
protected:
    void SetUp() override {
        HugeAnswers::SetUp();
        startServers({}, "");
        normal_ = run();
        ASSERT_EQ(normal_.status, 0) << normal_.err << normal_.out;
    }

    e2e::processResult normal_;
};

}  // namespace e2e
