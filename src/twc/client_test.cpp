// The client against testserver over real loopback HTTP and HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/body_bounds.h"
#include "platform/text.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"
#include "testing/time_scale.h"
#include "testing/wait.h"
#include "twc/termination_reader.h"
#include "twc/twc.h"

using namespace platform;
using namespace twc;
using namespace std::chrono_literals;
using testsupport::TestServer;

namespace {

const char* kPrefix = "/v0/kestrum";

// Short limits, so that a stalled answer fails quickly; they grow with the
// build's time scale, and so must every stall meant to outlast them
// (stallFault).
http::Options fastTransport() {
    http::Options o = DefaultTransport();
    o.ConnectTimeout = 5s;
    o.ResponseHeaderTimeout = testsupport::Scaled(300ms);
    o.IdleTimeout = testsupport::Scaled(300ms);
    return o;
}

// A testserver fault that stalls for d, scaled like the limits of
// fastTransport; rest holds the fault's other settings.
std::string stallFault(const std::string& rest, std::chrono::milliseconds d) {
    return rest + "&stall=" + std::to_string(testsupport::Scaled(d).count());
}

struct Fixture {
    std::unique_ptr<TestServer> srv;
    std::unique_ptr<Client> client;
    std::string base;
};

Fixture start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--prefix", kPrefix});
    Fixture f;
    f.srv = TestServer::Start(args);
    f.base = f.srv->BaseURL() + kPrefix;
    f.client = Client::New(f.base, "Kestrum/5.0.0 (local; linux; amd64) gcc/12", std::nullopt, fastTransport());
    return f;
}

// The requests the server received: target and headers.
std::vector<nlohmann::json> requests(const TestServer& srv) {
    return testsupport::GetJSONLines(srv.BaseURL() + "/_test/requests");
}

std::string header(const nlohmann::json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
        if (h[0] == name) return h[1];
    }
    return "<absent>";
}

Resource resource(const std::string& table) {
    Resource r;
    r.Table = table;
    return r;
}

struct Page {
    std::string records;
    std::string cursor;
    Error err;
};

// One page through OpenRawStream, decoded and checked as the download side does.
Page readPage(Client& c, const std::string& table, const Path& path) {
    Page p;
    auto sr = c.OpenRawStream(Context::Background(), resource(table), path);
    if (!sr.ok()) {
        p.err = sr.error();
        return p;
    }
    auto decoded = DecodeStream(sr->Body, sr->ContentEncoding);
    if (!decoded.ok()) {
        p.err = decoded.error();
        EXPECT_FALSE(sr->Close());
        return p;
    }
    TerminationRecordReader tr(**decoded);
    auto all = io::ReadAll(tr);
    EXPECT_FALSE((*decoded)->Close());
    if (!all.ok()) p.err = all.error();
    else p.records = *all;
    p.cursor = tr.NextCursor();
    return p;
}

int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(Client, VersionAndTheRequestHeaders) {
    auto f = start({"--server-version", "  2.7.1\t"});
    f.client->SchemaVersion = "2024.1";
    auto v = f.client->Version();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, "2.7.1");
    f.client->SchemaVersion = "";
    ASSERT_TRUE(f.client->Version().ok());

    auto log = requests(*f.srv);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["target"], std::string(kPrefix) + "/version");
    EXPECT_EQ(header(log[0], "User-Agent"), "Kestrum/5.0.0 (local; linux; amd64) gcc/12");
    EXPECT_EQ(header(log[0], "Accept"), "application/x-ndjson,application/json");
    EXPECT_EQ(header(log[0], "Accept-Encoding"), "zstd, gzip");
    EXPECT_EQ(header(log[0], "Tidewell-Schemaversion"), "2024.1");
    EXPECT_EQ(header(log[1], "Tidewell-Schemaversion"), "<absent>");
}

TEST(Client, VersionAnswers) {
    // An empty body is the empty version; a status error keeps the body on one line.
    auto f = start({"--fault", "path=/version&status=200&body=&times=1", "--fault",
                    "path=/version&status=500&body=" + std::string("Service%0A%09 down%20%20%20now%0A") + "&times=1"});
    auto empty = f.client->Version();
    ASSERT_TRUE(empty.ok()) << empty.error().Message();
    EXPECT_EQ(*empty, "");
    auto failed = f.client->Version();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(),
              "invalid HTTP response: 500 for url " + f.base + "/version\nResponse body: Service down now");
    auto* ire = As<InvalidResponseError>(failed.error());
    ASSERT_NE(ire, nullptr);
    EXPECT_EQ(ire->StatusCode, 500);
    // A status is never retried: one request per call.
    EXPECT_EQ(requests(*f.srv).size(), 2u);
}

// A body of any size gives an error text of bounded length: its start on
// one line, and its whole length where the answer announced it, else the
// bytes read as a lower bound. Only that start is read.
TEST(Client, VersionErrorShowsTheStartOfALongBody) {
    struct tc {
        std::string fault;
        std::string length;
    };
    const tc cases[] = {
        {"body=" + std::string(100000, 'x'), "100000 bytes"},
        {"huge=1073741824&body=x", "1073741824 bytes"},
        {"huge=1073741824&body=x&length=none", "at least 4097 bytes"},
        // Cleaning cannot hide the cut: the blanks are gone, the length stays.
        {"huge=5000&body=x%20%20%20", "5000 bytes"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.fault);
        auto f = start({"--fault", "path=/version&status=503&times=1&" + c.fault});
        auto failed = f.client->Version();
        ASSERT_FALSE(failed.ok());
        const std::string message = failed.error().Message();
        const std::string head = "invalid HTTP response: 503 for url " + f.base + "/version\nResponse body: x";
        EXPECT_EQ(message.substr(0, head.size()), head);
        const std::string tail = "... (" + c.length + ")";
        ASSERT_GE(message.size(), tail.size());
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
        EXPECT_LE(message.size(), head.size() + 4096 + tail.size());
        auto* ire = As<InvalidResponseError>(failed.error());
        ASSERT_NE(ire, nullptr);
        EXPECT_LE(ire->Body.size(), 4097u);
        auto log = requests(*f.srv);
        ASSERT_EQ(log.size(), 1u);
        if (log[0].contains("bodyBytesSent")) {
            EXPECT_LT(log[0]["bodyBytesSent"].get<int64_t>(), 32 << 20);
        }
    }
}

// The bound falls inside a character, after blanks that cleaning folds:
// the quoted start ends before that character, with no U+FFFD the server
// never sent.
TEST(Client, VersionErrorBodyCutInsideACharacter) {
    std::string words = "\xc3\xa9";
    for (int i = 1; i < 682; ++i) words += " \xc3\xa9";
    struct tc {
        std::string fault, length;
    };
    const tc cases[] = {{"", "5000 bytes"}, {"&length=none", "at least 4097 bytes"}};
    for (const tc& c : cases) {
        SCOPED_TRACE(c.fault);
        // "    é" over and over: byte 4096 is the first of an "é".
        auto f = start({"--fault", "path=/version&status=503&times=1&huge=5000&body=%20%20%20%20%C3%A9" + c.fault});
        auto failed = f.client->Version();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().Message(), "invalid HTTP response: 503 for url " + f.base +
                                                "/version\nResponse body: " + words + "... (" + c.length + ")");
    }
}

TEST(Client, WithRetryTriesTwiceOnTransportFailure) {
    auto f = start({"--fault", stallFault("path=/version&times=2", 1500ms)});
    auto v = f.client->Version();
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(Is(v.error(), http::ErrResponseHeaderTimeout)) << v.error().Message();
    // The server records a request when its handler runs, which on a loaded
    // machine can come after the client has given up waiting for it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return requests(*f.srv).size() >= 2; }, testsupport::Scaled(10s)));
    EXPECT_EQ(requests(*f.srv).size(), 2u);
    // The faults are used up: the next call goes through at once.
    auto again = f.client->Version();
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(requests(*f.srv).size(), 3u);
}

// A server that reads a request on a kept-alive connection and closes it
// unanswered: only the client's own retry of the metadata requests sends
// it again; a stream page is sent once and fails.
TEST(Client, ARequestWhoseConnectionDiesIsRepeatedOnlyByWithRetry) {
    auto f = start({"--fault", "path=/versions/data&close=unanswered&times=1", "--fault",
                    "path=/accounts/stream&close=unanswered&times=1"});
    auto count = [&](const std::string& path) {
        int n = 0;
        for (const auto& r : requests(*f.srv)) n += r["path"] == kPrefix + path;
        return n;
    };
    ASSERT_TRUE(f.client->Version().ok());
    auto versions = f.client->SchemaVersions();
    ASSERT_TRUE(versions.ok()) << versions.error().Message();
    EXPECT_EQ(versions->size(), 2u);
    EXPECT_EQ(count("/versions/data"), 2);  // the lost one and its one retry

    auto page = f.client->OpenRawStream(Context::Background(), resource("accounts"), Stream("c1", 5, {}, {}));
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().Message(),
              "Get " + Quote(f.base + "/accounts/stream?limit=5") + ": server closed the connection without a response");
    EXPECT_TRUE(Is(page.error(), http::ErrNoResponse));
    EXPECT_EQ(count("/accounts/stream"), 1);
}

// A 200 answer whose decoder fails before its first byte of output is a
// request that failed: it is asked again once, as a lost connection is. A
// refused zstd window is such a failure; an answer of another status is
// closed unread, whatever its body.
TEST(Client, AnAnswerWhoseDecoderFailsBeforeItsOutputIsAskedAgain) {
    const std::string refused = "zstd: frame window of 16777216 bytes is larger than the bound of 8388608 bytes";
    struct tc {
        std::string fault;
        std::string error;  // of the call; empty: it succeeds
        int requests;
    };
    const tc cases[] = {
        {"encoding=gzip&cut=5&times=1", "", 2},
        {"encoding=identity&content-encoding=gzip&times=1", "", 2},
        {"window=24&times=1", "", 2},
        {"window=24", refused, 2},
        {"window=23", "", 1},
        {"status=500&encoding=identity&content-encoding=gzip", "invalid HTTP response: 500 for url ", 1},
    };
    struct call {
        std::string path;
        std::function<Error(Fixture&)> run;
    };
    const call calls[] = {
        {"/version", [](Fixture& f) { return f.client->Version().error(); }},
        {"/schema", [](Fixture& f) { return f.client->Schema("", "").error(); }},
        {"/versions/data", [](Fixture& f) { return f.client->SchemaVersions().error(); }},
    };
    for (const call& k : calls) {
        for (const tc& c : cases) {
            SCOPED_TRACE(k.path + " " + c.fault);
            auto f = start({"--fault", "path=" + k.path + "&" + c.fault});
            const Error err = k.run(f);
            EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error);
            EXPECT_EQ(!err, c.error.empty()) << err.Message();
            EXPECT_EQ(requests(*f.srv).size(), static_cast<size_t>(c.requests));
        }
    }
}

TEST(Client, SchemaQueryAndAnswers) {
    auto f = start();
    auto all = f.client->Schema("", "");
    ASSERT_TRUE(all.ok()) << all.error().Message();
    ASSERT_EQ(all->Resources.size(), 3u);
    EXPECT_EQ(all->Version, "2024.1");
    EXPECT_EQ(all->Resources[0].Table, "accounts");
    EXPECT_TRUE(all->Resources[0].Supports("cursor"));
    EXPECT_TRUE(all->Resources[1].IsKeyField("seq"));
    ASSERT_EQ(all->Resources[0].Fields.size(), 9u);
    EXPECT_EQ(all->Resources[0].Fields[4].Name, "created");
    EXPECT_EQ(all->Resources[0].Fields[4].Type, "datetime");

    auto some = f.client->Schema("accounts,settings", "accounts");
    ASSERT_TRUE(some.ok()) << some.error().Message();
    ASSERT_EQ(some->Resources.size(), 1u);
    EXPECT_EQ(some->Resources[0].Table, "settings");
    EXPECT_EQ(some->Version, "");  // settings carries none

    auto log = requests(*f.srv);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["target"], std::string(kPrefix) + "/schema");
    EXPECT_EQ(log[1]["target"], std::string(kPrefix) + "/schema?exclude=accounts&include=accounts%2Csettings");

    f.client->SchemaVersion = "1999.9";
    auto unsupported = f.client->Schema("", "");
    EXPECT_EQ(unsupported.error(), ErrSchemaVersionNotSupported);
}

TEST(Client, SchemaErrors) {
    testsupport::TempDir dir;
    std::string data = dir.Write("data.json", R"({"resources":[
        {"table":"first","structure":[{"NAME":"id","Type":"long"}]},
        {"version":"3","structure":[]}]})");
    auto f = start({"--data", data, "--fault", "path=/schema&status=500&body=oops&times=1"});
    auto failed = f.client->Schema("a b", "");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "invalid HTTP response: 500 for url " + f.base + "/schema?include=a+b");
    auto missing = f.client->Schema("", "");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "schema resource 2 is missing a table name");
}

// The shape of an answer is counted as it comes: up to a bound all is
// kept, one more fails the answer with the count and the bound. The
// answers are generated: a head, a fill repeated, a tail that closes them.
TEST(Client, SchemaShapeUpToItsBounds) {
    struct tc {
        std::string name;
        std::string head, fill, tail;
        size_t inHead;  // the elements counted that the head holds
        size_t bound;
        std::function<size_t(const twc::Schema&)> count;
        std::string tooMany;
    };
    const tc cases[] = {
        {"resources", "", R"({"table":"t"}%0A)", "", 0, platform::kSchemaResources,
         [](const twc::Schema& s) { return s.Resources.size(); }, "the /schema answer has more than 131072 resources"},
        {"fields", R"({"table":"t","structure":[{})", ",{}", "]}", 1, platform::kSchemaResourceFields,
         [](const twc::Schema& s) { return s.Resources.at(0).Fields.size(); },
         "schema resource 1 has more than 32768 fields"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill's bytes on the wire, its line end written escaped.
        const size_t fillBytes = c.fill.size() - (c.fill.find("%0A") != std::string::npos ? 2 : 0);
        const size_t fixed = c.head.size() + c.tail.size();
        const std::string fault =
            "path=/schema&times=1&head=" + c.head + "&body=" + c.fill + "&tail=" + c.tail + "&huge=";
        auto f = start({"--fault", fault + std::to_string(fixed + (c.bound - c.inHead) * fillBytes), "--fault",
                        fault + std::to_string(fixed + (c.bound + 1 - c.inHead) * fillBytes)});
        auto whole = f.client->Schema("", "");
        ASSERT_TRUE(whole.ok()) << whole.error().Message();
        EXPECT_EQ(c.count(*whole), c.bound);
        EXPECT_EQ(whole->Resources.back().Table, "t");
        auto over = f.client->Schema("", "");
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().Message(), c.tooMany);
    }
}

TEST(Client, SchemaVersionsInServerOrder) {
    auto f = start();
    auto v = f.client->SchemaVersions();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0].Version, "2024.1");
    EXPECT_EQ((*v)[0].ReleasedAt, "2024-01-15");
    EXPECT_EQ((*v)[1].Version, "2023.2");
}

// The metadata answers are read by the JSON reader's rules: invalid UTF-8
// inside texts is U+FFFD, the last of duplicate members counts, unknown
// members of any kind are skipped; a malformed answer is an error.
TEST(Client, MetadataAnswersReadByTheReadersRules) {
    auto f = start({"--fault",
                    "path=/version&status=200&times=1&body=" + std::string("%7B%22version%22%3A%221%22%2C%22note%22%3A%22caf%E9%FF%22%2C"
                                                                           "%22VERSION%22%3A%22 2.0%FF %22%7D"),
                    "--fault",
                    "path=/schema&status=200&times=1&body=" + std::string("%7B%22table%22%3A%22a%22%2C%22x%22%3A%5B%5B%7B%7D%5D%5D%2C"
                                                                          "%22Table%22%3A%22t%E9%22%7D%0A%7B%22table%22%3A%22b%22%7D"),
                    "--fault",
                    "path=/versions/data&status=200&times=1&body=" + std::string("%7B%22version%22%3A%222024.1%22%2C%22releasedAt%22%3A%222024%FF%22%7D"),
                    "--fault", "path=/version&status=200&times=1&body=%7B%22version%22%3A%221%22",
                    "--fault", "path=/schema&status=200&times=1&body=%7B%22table%22%3A%22a%22%7D%20x"});
    auto v = f.client->Version();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, "2.0\xEF\xBF\xBD");
    auto schema = f.client->Schema("", "");
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    ASSERT_EQ(schema->Resources.size(), 2u);
    EXPECT_EQ(schema->Resources[0].Table, "t\xEF\xBF\xBD");
    EXPECT_EQ(schema->Resources[1].Table, "b");
    auto versions = f.client->SchemaVersions();
    ASSERT_TRUE(versions.ok()) << versions.error().Message();
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0].ReleasedAt, "2024\xEF\xBF\xBD");

    auto cut = f.client->Version();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().Message(), "json: unexpected end of JSON input (offset 14)");
    auto trailing = f.client->Schema("", "");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().Message(), "json: invalid character 'x' looking for beginning of value (offset 14)");
}

// A body that is no JSON at all is a syntax error with its offset, never a
// value of the wrong kind; a byte-order mark before an answer is passed over.
TEST(Client, MalformedAnswersAreSyntaxErrorsAndAByteOrderMarkIsPassed) {
    auto f = start({"--fault", "path=/version&status=200&times=1&body=fals",
                    "--fault", "path=/schema&status=200&times=1&body=" + std::string(1001, '['),
                    "--fault", "path=/version&status=200&times=1&body=%EF%BB%BF%7B%22version%22%3A%223.1%22%7D",
                    "--fault", "path=/schema&status=200&times=1&body=%EF%BB%BF%7B%22table%22%3A%22a%22%7D",
                    "--fault", "path=/versions/data&status=200&times=1&body=%EF%BB%BF%7B%22version%22%3A%222%22%7D"});
    auto version = f.client->Version();
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(version.error().Message(), "json: unexpected end of JSON input (offset 0)");
    auto schema = f.client->Schema("", "");
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error().Message(), "json: exceeded max depth (offset 1000)");

    version = f.client->Version();
    ASSERT_TRUE(version.ok()) << version.error().Message();
    EXPECT_EQ(*version, "3.1");
    schema = f.client->Schema("", "");
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    ASSERT_EQ(schema->Resources.size(), 1u);
    EXPECT_EQ(schema->Resources[0].Table, "a");
    auto versions = f.client->SchemaVersions();
    ASSERT_TRUE(versions.ok()) << versions.error().Message();
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0].Version, "2");
}

TEST(Client, StreamPagesInEveryEncoding) {
    for (std::string enc : {"identity", "gzip", "zstd"}) {
        auto f = start({"--records", "23", "--encoding", enc, "--fault", "path=/accounts/stream&members=3"});
        std::string cursor, all;
        int pages = 0;
        do {
            Page p = readPage(*f.client, "accounts", Stream(cursor, 10, std::nullopt, std::nullopt));
            ASSERT_FALSE(p.err) << enc << ": " << p.err.Message();
            all += p.records;
            cursor = p.cursor;
            ++pages;
        } while (!cursor.empty() && pages < 10);
        EXPECT_EQ(pages, 3) << enc;
        EXPECT_EQ(lines(all), 23) << enc;
        // The cursor's "/", "+" and "=" were escaped on the way.
        auto log = requests(*f.srv);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[1]["target"], std::string(kPrefix) + "/accounts/stream?cursor=p%2F10%2B%3D&limit=10");
    }
}

TEST(Client, StreamDateWindowAndTableEscaping) {
    auto f = start({"--records", "40"});
    Time from = Time::FromCivil(2024, 1, 2, 0, 0, 0, 0, Zone::UTC());
    Time to = Time::FromCivil(2024, 1, 5, 0, 0, 0, 0, Zone::UTC());
    Page p = readPage(*f.client, "accounts", Stream("", 0, from, to));
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(lines(p.records), 3);  // days 2, 3 and 4
    Page missing = readPage(*f.client, "no such/table", Stream("", 0, std::nullopt, std::nullopt));
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(missing.err.Message(), "invalid HTTP response: 404 for url " + f.base + "/no+such%2Ftable/stream");
}

TEST(Client, StreamErrorsHideTheCursor) {
    auto f = start({"--fault", "path=/accounts/stream&status=404&body=gone+for+good&times=1", "--fault",
                    stallFault("path=/accounts/stream&times=1", 1500ms)});
    Time from = Time::FromCivil(2024, 1, 2, 0, 0, 0, 0, Zone::UTC());
    Path path = Stream("secret/cursor=", 500, from, std::nullopt);
    EXPECT_EQ(path, "stream?cursor=secret%2Fcursor%3D&from=2024-01-02&limit=500");
    auto notFound = f.client->OpenRawStream(Context::Background(), resource("accounts"), path);
    ASSERT_FALSE(notFound.ok());
    EXPECT_EQ(notFound.error().Message(),
              "invalid HTTP response: 404 for url " + f.base + "/accounts/stream?from=2024-01-02&limit=500");
    auto stalled = f.client->OpenRawStream(Context::Background(), resource("accounts"), path);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().Message(), "Get " + Quote(f.base + "/accounts/stream?from=2024-01-02&limit=500") +
                                             ": timeout awaiting response headers");
    ASSERT_NE(As<http::URLError>(stalled.error()), nullptr);
    EXPECT_TRUE(Is(stalled.error(), http::ErrResponseHeaderTimeout));
}

TEST(Client, StreamBodyFaults) {
    struct Case {
        std::string fault;
        std::string error;
        Error sentinel;
    } cases[] = {
        {"encoding=identity&cut=record", "", io::ErrUnexpectedEOF},
        {"encoding=zstd&cut=frame", "", io::ErrUnexpectedEOF},
        {"encoding=gzip&cut=frame", "", io::ErrUnexpectedEOF},
        {stallFault("encoding=identity&after=200", 2000ms), "", http::ErrIdleTimeout},
        {"termination=missing", "tidewell response has no termination record", Error()},
        {"termination=followed", "tidewell response has no termination record", Error()},
        {"termination=incomplete", "tidewell response did not complete successfully", Error()},
        {"termination=truncated", "invalid tidewell termination record: ", Error()},
    };
    for (const auto& c : cases) {
        auto f = start({"--fault", "path=/events/stream&" + c.fault});
        auto sr = f.client->OpenRawStream(Context::Background(), resource("events"),
                                          Stream("", 0, std::nullopt, std::nullopt));
        ASSERT_TRUE(sr.ok()) << c.fault << ": " << sr.error().Message();
        auto decoded = DecodeStream(sr->Body, sr->ContentEncoding);
        ASSERT_TRUE(decoded.ok()) << c.fault << ": " << decoded.error().Message();
        auto all = io::ReadAll(*NewTerminationRecordReader(**decoded));
        EXPECT_FALSE((*decoded)->Close());
        ASSERT_FALSE(all.ok()) << c.fault;
        if (c.sentinel) {
            EXPECT_EQ(all.error(), c.sentinel) << c.fault << ": " << all.error().Message();
        } else {
            EXPECT_TRUE(HasPrefix(all.error().Message(), c.error)) << c.fault << ": " << all.error().Message();
        }
    }
}

TEST(Client, UnsupportedEncodings) {
    auto f = start({"--fault", "path=/events/stream&content-encoding=br&times=1", "--fault",
                    "path=/events/stream&status=503&content-encoding=br&times=1", "--fault",
                    "path=/version&content-encoding=x-gzip&times=2"});  // both attempts
    // A 200 stream answer is handed on undecoded, its encoding as received.
    auto sr = f.client->OpenRawStream(Context::Background(), resource("events"), "stream");
    ASSERT_TRUE(sr.ok()) << sr.error().Message();
    EXPECT_EQ(sr->ContentEncoding, "br");
    EXPECT_FALSE(sr->Close());
    auto other = f.client->OpenRawStream(Context::Background(), resource("events"), "stream");
    EXPECT_EQ(other.error().Message(), "unsupported content encoding \"br\"");
    auto v = f.client->Version();
    EXPECT_EQ(v.error().Message(), "unsupported content encoding \"x-gzip\"");
}

TEST(Client, RejectedCertificateCallback) {
    auto f = start({"--fault", "path=/version&status=495&times=1",                                  // runs it
                    "--fault", "path=/version&status=403&body=Certificate+has+EXPIRED&times=1",     // guard spent
                    "--fault", "path=/version&status=403&body=certificate+REVOKED&times=1",         // again after WithCertificate
                    "--fault", "path=/version&status=403&body=certificate+unknown&times=1",         // not a rejection
                    "--fault", "path=/version&status=403&body=cErTiFiCaTe+DeActivated&times=1"});  // after a new cert
    int calls = 0;
    f.client->OnInvalidCertificate([&] { ++calls; });
    EXPECT_FALSE(f.client->Version().ok());
    EXPECT_EQ(calls, 1);
    auto second = f.client->Get(Context::Background(), f.base + "/version");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)->StatusCode, 403);
    // The body the check read is there to read again.
    EXPECT_EQ(io::ReadAll(*(*second)->Body).value(), "Certificate has EXPIRED");
    EXPECT_EQ(calls, 1);

    auto ca = testsupport::TestCA::Create();
    auto kp = ca.IssueClient("kestrum-abc-1");
    f.client->WithCertificate(http::LoadX509KeyPair(kp.CertificatePEM, kp.KeyPEM).value());
    EXPECT_FALSE(f.client->Version().ok());
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(f.client->Version().ok());  // names no revoked/expired/deactivated
    EXPECT_EQ(calls, 2);
    f.client->WithCertificate(http::LoadX509KeyPair(kp.CertificatePEM, kp.KeyPEM).value());
    auto rejected = f.client->Version();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(rejected.error().Message(),
              "invalid HTTP response: 403 for url " + f.base + "/version\nResponse body: cErTiFiCaTe DeActivated");
}

// The rejection check and the failed stream page read a huge body only to
// a bound: the words are found near its start, and the server sends little
// more than the client buffers. A caller still reads the whole body again.
TEST(Client, HugeRefusalsAreReadOnlyToABound) {
    auto f = start({"--fault", "path=/version&status=403&huge=1073741824&body=x&times=1", "--fault",
                    "path=/version&status=403&huge=1073741824&body=certificate+expired+&times=1", "--fault",
                    "path=/accounts/stream&status=403&huge=1073741824&length=none&times=1", "--fault",
                    "path=/accounts/stream&status=500&huge=1073741824&times=1", "--fault",
                    "path=/version&status=403&huge=3145728&body=ab&times=1"});
    int calls = 0;
    f.client->OnInvalidCertificate([&] { ++calls; });
    EXPECT_FALSE(f.client->Version().ok());
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(f.client->Version().ok());
    EXPECT_EQ(calls, 1);
    for (int i = 0; i < 2; ++i) {
        auto page = f.client->OpenRawStream(Context::Background(), resource("accounts"), "stream");
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error().Message().find("Response body"), std::string::npos) << page.error().Message();
    }
    EXPECT_EQ(calls, 1);

    auto again = f.client->Get(Context::Background(), f.base + "/version");
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)->StatusCode, 403);
    auto whole = io::ReadAll(*(*again)->Body);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(whole->size(), 3145728u);
    EXPECT_EQ(whole->find_first_not_of("ab"), std::string::npos);
    EXPECT_EQ(whole->substr(1048575, 4), "baba");

    auto log = requests(*f.srv);
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_LT(log[i]["bodyBytesSent"].get<int64_t>(), 32 << 20) << i;
}

// The metadata answers are decoded only to their bounds: an answer of
// exactly its bound is read, one byte more fails with the answer and the
// bound named, and a run of documents that goes on is not read to its end.
TEST(Client, MetadataAnswersAreReadToTheirBounds) {
    struct tc {
        std::string path;
        size_t bound;
        std::string head;     // a whole answer, padded with blanks to the body's size
        std::string endless;  // the start and the fill of an answer that goes on
        std::function<Error(Client&)> call;
    };
    const tc cases[] = {
        {"/version", platform::kVersionAnswerBytes, R"({"version":"1"})", R"(body={"version":"1"}%0A)",
         [](Client& c) { return c.Version().error(); }},
        {"/versions/data", platform::kSchemaVersionsAnswerBytes, R"({"version":"2024.1"})",
         R"(body={"version":"2024.1"}%0A)", [](Client& c) { return c.SchemaVersions().error(); }},
        // One resource whose text never ends: resources of their own would
        // fill the memory before the bound.
        {"/schema", platform::kSchemaAnswerBytes, R"({"table":"t"})", R"(head={"table":"t","x":"&body=a)",
         [](Client& c) { return c.Schema("", "").error(); }},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string fault = "path=" + c.path + "&times=1&";
        const std::string padded = fault + "body=%20&head=" + c.head + "&huge=";
        const std::string tooLarge = "the " + c.path + " answer is larger than " + std::to_string(c.bound) + " bytes";
        auto f = start({"--fault", padded + std::to_string(c.bound), "--fault", padded + std::to_string(c.bound + 1),
                        "--fault", fault + c.endless + "&huge=3221225472&length=none"});
        Error whole = c.call(*f.client);
        EXPECT_FALSE(whole) << whole.Message();
        for (int i = 0; i < 2; ++i) {
            Error over = c.call(*f.client);
            EXPECT_EQ(over ? over.Message() : "no error", tooLarge);
        }
        auto log = requests(*f.srv);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_LT(log[2]["bodyBytesSent"].get<int64_t>(), static_cast<int64_t>(c.bound) + (32 << 20));
    }
}

// An encoded answer that decodes to almost nothing is given up at its
// bound of bytes received, with the error it gives past its decoded bound:
// the metadata answers, the quoted error body and a failed page's body.
TEST(Client, EncodedAnswersStopAtTheirBoundOfBytesReceived) {
    struct tc {
        std::string path;
        int status;
        size_t bound;
        std::function<std::string(Fixture&)> call;  // the error's text
        std::string error;                          // with the URL after it for InvalidResponseError
    };
    const tc cases[] = {
        {"/version", 200, platform::kVersionAnswerBytes,
         [](Fixture& f) { return f.client->Version().error().Message(); },
         "the /version answer is larger than 16777216 bytes"},
        {"/versions/data", 200, platform::kSchemaVersionsAnswerBytes,
         [](Fixture& f) { return f.client->SchemaVersions().error().Message(); },
         "the /versions/data answer is larger than 1048576 bytes"},
        // Blanks only: the error quotes no body.
        {"/version", 503, platform::kQuotedBodyBytes, [](Fixture& f) { return f.client->Version().error().Message(); },
         "invalid HTTP response: 503 for url "},
        {"/accounts/stream", 500, platform::kDiscardedBodyBytes,
         [](Fixture& f) {
             return f.client->OpenRawStream(Context::Background(), resource("accounts"), "stream").error().Message();
         },
         "invalid HTTP response: 500 for url "},
    };
    for (const std::string encoding : {"gzip", "zstd"}) {
        for (const tc& c : cases) {
            SCOPED_TRACE(encoding + " " + c.path + " " + std::to_string(c.status));
            // Pieces of some 32 KiB that each decode to one blank, chunked.
            auto f = start({"--fault", "path=" + c.path + "&status=" + std::to_string(c.status) +
                                           "&huge=134217728&length=none&sparse=" + encoding});
            const std::string err = c.call(f);
            EXPECT_EQ(err.substr(0, c.error.size()), c.error);
            if (c.status != 200) {
                EXPECT_EQ(err.find('\n'), std::string::npos) << err;
            }
            auto log = requests(*f.srv);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_LT(log[0]["bodyBytesSent"].get<int64_t>(), static_cast<int64_t>(c.bound) + (32 << 20));
        }
    }
}

TEST(Client, RejectionWithoutCallbackSpendsTheGuard) {
    auto f = start({"--fault", "path=/accounts/stream&status=495"});
    auto r = f.client->OpenRawStream(Context::Background(), resource("accounts"), "stream");
    EXPECT_FALSE(r.ok());
    int calls = 0;
    f.client->OnInvalidCertificate([&] { ++calls; });
    EXPECT_FALSE(f.client->OpenRawStream(Context::Background(), resource("accounts"), "stream").ok());
    EXPECT_EQ(calls, 0);
}

TEST(Client, HTTPSWithAClientCertificate) {
    auto ca = testsupport::TestCA::Create();
    testsupport::TempDir dir;
    auto srv = TestServer::StartTLS(ca, dir, true, {"--prefix", kPrefix});
    testsupport::ScopedEnv trust("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertificatePEM()));
    auto client = Client::New(srv->BaseURL() + kPrefix, "Kestrum/5.0.0", std::nullopt, fastTransport());
    auto without = client->Version();
    ASSERT_FALSE(without.ok());
    ASSERT_NE(As<http::URLError>(without.error()), nullptr) << without.error().Message();

    auto kp = ca.IssueClient("kestrum-abc-1");
    client->WithCertificate(http::LoadX509KeyPair(kp.CertificatePEM, kp.KeyPEM).value());
    auto v = client->Version();
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, "1.4.2");
    Page p = readPage(*client, "settings", "stream");
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(lines(p.records), 20);
    auto versions = client->SchemaVersions();
    ASSERT_TRUE(versions.ok());
    EXPECT_EQ(versions->size(), 2u);
}
