// Encoded answers whose decoder fails before it gives its first byte: a gzip
// header that is no header or is cut short, a zstd frame whose window is
// past the bound. Such an answer gave nothing, so it is asked for again as
// one that never arrived: a metadata answer once, a stream page as a failed
// download, whatever the segment size. A refused window takes no memory.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "hostile_server_run.h"

namespace {

using e2e::contains;

const std::string kWindowRefused16MiB =
    "zstd: frame window of 16777216 bytes is larger than the bound of 8388608 bytes";
const std::string kWindowRefused128MiB =
    "zstd: frame window of 134217728 bytes is larger than the bound of 8388608 bytes";

class DecoderStart : public e2e::HugeAnswersBesideANormalRun {
protected:
    // Every table of the generated data set holds its 3 records.
    void expectAllRows(const e2e::processResult& r) {
        for (const std::string table : {"accounts", "events", "settings"}) {
            EXPECT_TRUE(contains(r.out, "[" + table + "] Resource completed: 3 records written")) << table << r.out;
        }
    }
};

// The first answer to /version and to /schema cut within its gzip header,
// and the first to /version labelled gzip though it is none: each is asked
// again, and the run goes on to its end.
TEST_F(DecoderStart, MetadataAnswersThatFailBeforeTheirOutputAreAskedAgain) {
    startServers({"path=/version&encoding=gzip&cut=5&times=1", "path=/schema&encoding=gzip&cut=5&times=1",
                  "path=/versions/data&encoding=identity&content-encoding=gzip&times=1"},
                 "");
    e2e::processResult r = run();
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    expectAllRows(r);
    EXPECT_EQ(requestsFor("/version").size(), 2u);
    EXPECT_EQ(requestsFor("/schema").size(), 2u);
}

// A zstd frame that names a window past 8 MiB is refused before its window
// is taken, on every answer, its second attempt too; one of 8 MiB decodes.
TEST_F(DecoderStart, ZstdWindowsPastTheBoundAreRefused) {
    struct tc {
        std::string name;
        std::vector<std::string> faults;
        std::string advisories;
        int status;
        std::function<void(const e2e::processResult&)> check;
    };
    const tc cases[] = {
        {"every answer in windows of 8 MiB", {"path=*&window=23"}, R"({"encoding": "zstd", "window": 23})", 0,
         [&](const e2e::processResult& r) { expectAllRows(r); }},
        {"the version answer in a window of 16 MiB", {"path=/version&window=24"}, "", 1,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err, kWindowRefused16MiB + "\n")) << r.err;
             EXPECT_EQ(requestsFor("/version").size(), 2u);
         }},
        {"the schema in a window of 128 MiB", {"path=/schema&window=27"}, "", 1,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err + r.out, "error downloading schema: " + kWindowRefused128MiB + "\n"))
                 << r.err << r.out;
             EXPECT_EQ(requestsFor("/schema").size(), 2u);
         }},
        {"the advisory answer in a window of 16 MiB", {}, R"({"encoding": "zstd", "window": 24})", 0,
         [&](const e2e::processResult& r) {
             EXPECT_TRUE(contains(r.err, "Kestrum client version check could not be completed; continuing: " +
                                             kWindowRefused16MiB + "\n"))
                 << r.err;
             expectAllRows(r);
         }},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        startServers(c.faults, c.advisories);
        const e2e::processResult r = run();
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        c.check(r);
        expectMemoryNear(r, normal_);
    }
}

// The first page of accounts labelled gzip though it is none, and of events
// in a zstd window of 128 MiB: each is downloaded again after its pause and
// written whole, whether the database side decodes the first segment before
// the download side has failed (segments of 1 KiB) or the download side
// fails first (64 MiB, the default).
TEST_F(DecoderStart, StreamPagesThatFailBeforeTheirOutputAreDownloadedAgain) {
    for (const std::string segment : {"1024", "67108864"}) {
        SCOPED_TRACE(segment);
        startServers({"path=/accounts/stream&encoding=identity&content-encoding=gzip&times=1",
                      "path=/events/stream&window=27&times=1"},
                     "");
        // One pause of 30 s, and room for a loaded machine.
        const e2e::processResult r = run("[queue]\nsegment-max-bytes = " + segment + "\n", std::chrono::seconds(150));
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        expectAllRows(r);
        for (const std::string table : {"accounts", "events"}) {
            EXPECT_TRUE(contains(r.out, "[" + table + "] WARNING: Download failed for " + table +
                                            "/stream?limit=200000 (page 1), retrying attempt 1/5 after 30s\n"))
                << r.out;
            EXPECT_EQ(requestsFor("/" + table + "/stream").size(), 2u);
        }
        expectMemoryNear(r, normal_);
    }
}

}  // namespace
