// Encoded answers whose bytes decode to nothing, as a broken or hostile
// server sends them: a gzip header field that never ends, empty gzip
// members, zstd skippable frames. The decoder takes only its bound of such
// input, so that the bytes taken off the network and memory stay flat; an
// answer that is closed unread is not read at all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "hostile_server_run.h"
#include "platform/body_bounds.h"
#include "testing/hostile_encodings.h"

namespace {

using e2e::contains;
using e2e::kBytesPerRequest;
using testsupport::kEmptyGzipMember;
using testsupport::kEmptySkippableFrame;
using testsupport::kGzipHeaderWithName;

const std::string kGzipError = "gzip: more than 1048576 bytes of input without output";
const std::string kZstdError = "zstd: more than 1048576 bytes of input without output";

class HostileEncodings : public e2e::HugeAnswersBesideANormalRun {
protected:
    // The run stayed near a normal run's memory, and each request for a path
    // with this ending took at most the buffers and what the decoder may
    // take without output.
    void expectBounded(const e2e::processResult& r, const std::vector<std::string>& paths, size_t requests) {
        expectMemoryNear(r, normal_);
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            const std::vector<int64_t> sent = bodyBytesSent(path);
            EXPECT_EQ(sent.size(), requests);
            for (int64_t bytes : sent) {
                EXPECT_GE(bytes, 0);
                EXPECT_LT(bytes, kBytesPerRequest + static_cast<int64_t>(platform::kDecoderInputWithoutOutputBytes));
            }
        }
    }
};

// Answers of the start: each ends the start with status 1, having
// taken off the network no more than the decoder's bound and the buffers.
TEST_F(HostileEncodings, AnswersStopAtTheDecoderBound) {
    struct tc {
        std::string name;
        std::string fault;
        std::string path;
        std::function<void(const e2e::processResult&)> check;
        // A 200 answer whose decoder fails before its first output is a
        // request that failed, asked again once; an answer of another
        // status is closed unread, and asked for once.
        size_t requests;
    };
    const tc cases[] = {
        // The status says the body is not used: it is closed unread, its
        // header never decoded.
        {"the schema answering 500 with a gzip file name that never ends",
         "path=/schema&status=500&huge=100000000000&length=none&content-encoding=gzip&head=" + kGzipHeaderWithName +
             "&body=n",
         "/schema",
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err + r.out, "error downloading schema: invalid HTTP response: 500 for url " +
                                                     server_->BaseURL() + "/v0/kestrum/schema\n"))
                 << r.err << r.out;
         },
         1},
        {"the version answering 200 with zstd skippable frames that never end",
         "path=/version&huge=100000000000&length=none&content-encoding=zstd&body=" + kEmptySkippableFrame, "/version",
         [&](const e2e::processResult& r) { EXPECT_TRUE(contains(r.err, kZstdError + "\n")) << r.err; }, 2},
        {"the version answering 200 with 3 GB of empty gzip members",
         "path=/version&huge=3000000000&content-encoding=gzip&body=" + kEmptyGzipMember, "/version",
         [&](const e2e::processResult& r) { EXPECT_TRUE(contains(r.err, kGzipError + "\n")) << r.err; }, 2},
        {"the version answering 200 with a gzip file name that never ends",
         "path=/version&huge=100000000000&length=none&content-encoding=gzip&head=" + kGzipHeaderWithName + "&body=n",
         "/version", [&](const e2e::processResult& r) { EXPECT_TRUE(contains(r.err, kGzipError + "\n")) << r.err; },
         2},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        startServers({c.fault}, "");
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000) << r.out.substr(0, 2000);
        c.check(r);
        EXPECT_LT(r.err.size() + r.out.size(), 16u << 10);
        expectBounded(r, {c.path}, c.requests);
    }
}

// Stream pages of two tables whose bodies decode to nothing: each attempt
// fails as a corrupt page does, the retries wait their pauses, and both
// jobs fail (status 2). One run for both, since the pauses take minutes.
TEST_F(HostileEncodings, StreamPagesFailTheirJobsAfterTheRetries) {
    startServers({"path=/accounts/stream&huge=100000000000&length=none&content-encoding=gzip&head=" +
                      kGzipHeaderWithName + "&body=n",
                  "path=/events/stream&huge=100000000000&length=none&content-encoding=zstd&body=" +
                      kEmptySkippableFrame},
                 "");
    // Five pauses of 30 s, and room for a loaded machine.
    const e2e::processResult r = run("", std::chrono::seconds(300));
    EXPECT_EQ(r.status, 2) << r.err.substr(0, 2000) << r.out.substr(0, 4000);
    for (const auto& [table, error] : {std::pair<std::string, std::string>{"accounts", kGzipError},
                                       std::pair<std::string, std::string>{"events", kZstdError}}) {
        SCOPED_TRACE(table);
        for (int attempt = 1; attempt <= 5; ++attempt) {
            EXPECT_TRUE(contains(r.out, "[" + table + "] WARNING: Download failed for " + table +
                                            "/stream?limit=200000 (page 1), retrying attempt " +
                                            std::to_string(attempt) + "/5 after 30s\n"))
                << r.out;
        }
        EXPECT_TRUE(contains(r.out, "[" + table + "] Error: json: read error: " + error + "\n")) << r.out;
    }
    EXPECT_TRUE(contains(r.out, "[settings] Resource completed: ")) << r.out;
    expectBounded(r, {"/accounts/stream", "/events/stream"}, 6);
}

}  // namespace
