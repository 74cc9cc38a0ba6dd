// Answers whose encoded bodies run on while they decode to almost nothing,
// as a hostile server sends them: each piece of the body takes tens of KiB
// and gives one blank. The bounds of the answers count the bytes received as
// well as the decoded ones, so that each answer is given up at its bound of
// bytes received, in bounded memory, and the run ends as it does past the
// decoded bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hostile_server_run.h"
#include "platform/body_bounds.h"

namespace {

using e2e::contains;
using e2e::kBytesPerRequest;

// Several times the largest bound that these answers meet (16 MiB), and
// well above it with what the buffers hold: a body read whole shows.
constexpr int64_t kBodyBytes = 128 << 20;

class EncodedAnswers : public e2e::HugeAnswers {
protected:
    // The answer to path: that status, and a chunked body of pieces in the
    // encoding that each take some 32 KiB and decode to one blank.
    static std::string sparseFault(const std::string& path, int status, const std::string& encoding) {
        return "path=" + path + "&status=" + std::to_string(status) + "&huge=" + std::to_string(kBodyBytes) +
               "&length=none&sparse=" + encoding;
    }
};

TEST_F(EncodedAnswers, StopAtTheirBoundOfBytesReceived) {
    startServers({}, "");
    const e2e::processResult normal = run();
    ASSERT_EQ(normal.status, 0) << normal.err << normal.out;

    struct tc {
        std::string name;
        std::vector<std::string> faults;
        std::string advisories;
        int status;
        std::function<void(const e2e::processResult&)> check;
        // The path whose answer ran on, and its bound.
        std::string path;
        size_t bound;
    };
    const std::string versionURL = "/v0/kestrum/version";
    std::vector<tc> cases;
    for (const std::string encoding : {"gzip", "zstd"}) {
        cases.push_back({"the version answering 200, " + encoding,
                         {sparseFault("/version", 200, encoding)},
                         "",
                         1,
                         [&](const e2e::processResult& r) {
                             EXPECT_TRUE(contains(r.err, "the /version answer is larger than 16777216 bytes\n"))
                                 << r.err;
                             EXPECT_LT(r.err.size(), 8u << 10);
                         },
                         versionURL,
                         platform::kVersionAnswerBytes});
        // The quoted start is blanks only: the error has no body line.
        cases.push_back({"the version answering 500, " + encoding,
                         {sparseFault("/version", 500, encoding)},
                         "",
                         1,
                         [&](const e2e::processResult& r) {
                             EXPECT_TRUE(contains(r.err, "invalid HTTP response: 500 for url " + server_->BaseURL() +
                                                             versionURL + "\n"))
                                 << r.err;
                             EXPECT_FALSE(contains(r.err, "Response body:")) << r.err;
                         },
                         versionURL,
                         platform::kQuotedBodyBytes});
        cases.push_back({"the advisory answer, " + encoding,
                         {},
                         R"({"messages": [{"level": "WARN", "message": "padded"}], "encoding": ")" + encoding +
                             R"(", "size": )" + std::to_string(kBodyBytes) + "}",
                         0,
                         [&](const e2e::processResult& r) {
                             EXPECT_TRUE(contains(r.err,
                                                  "Kestrum client version check could not be completed; continuing: "
                                                  "the answer is larger than 1048576 bytes\n"))
                                 << r.err;
                             EXPECT_FALSE(contains(r.err, "padded"));
                             EXPECT_TRUE(contains(r.out, "Completed successfully in ")) << r.out;
                         },
                         "/kestrum/advisories",
                         platform::kAdvisoryAnswerBytes});
    }
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        startServers(c.faults, c.advisories);
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        c.check(r);
        // Of a body that decodes to blanks only its bytes received are held
        // for a moment.
        expectMemoryNear(r, normal);
        const std::vector<int64_t> sent = bodyBytesSent(c.path);
        ASSERT_EQ(sent.size(), 1u) << c.path;
        EXPECT_GE(sent.front(), 0) << c.path;
        EXPECT_LT(sent.front(), kBytesPerRequest + static_cast<int64_t>(c.bound)) << c.path;
    }
}

}  // namespace
