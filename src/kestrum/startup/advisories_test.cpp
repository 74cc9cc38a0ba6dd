// The client version check against the advisory role of the stand-in
// server, over real loopback HTTP and HTTPS.
#include "kestrum/startup/advisories.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "platform/term/pty_test_support.h"
#include "platform/text.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/log_capture.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"
#include "testing/wait.h"

namespace kestrum {
namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestServer;

const std::string resolvePath = "/public-api/certs/resolve";

// Sends a request to the stand-in server and returns its body.
std::string call(const TestServer& srv, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    platform::http::Client client;
    platform::http::Request req;
    req.Method = method;
    req.URL = srv.BaseURL() + path;
    req.Body = body;
    // Not a form, whose bodies the server takes only to 8 KiB.
    req.Headers.Set("Content-Type", "text/plain");
    auto resp = client.Do(platform::Context::Background(), req);
    if (!resp.ok()) ADD_FAILURE() << resp.error().Message();
    if (!resp.ok()) return "";
    auto text = platform::io::ReadAll(*(*resp)->Body);
    EXPECT_FALSE((*resp)->Body->Close());
    EXPECT_EQ((*resp)->StatusCode, 200) << text.value();
    return text.ok() ? text.value() : "";
}

void script(const TestServer& srv, const std::string& text) { call(srv, "POST", "/_test/advisories", text); }

// The advisory requests the server received.
std::vector<nlohmann::json> advisoryRequests(const TestServer& srv) {
    std::vector<nlohmann::json> out;
    for (auto& j : testsupport::GetJSONLines(srv.BaseURL() + "/_test/requests")) {
        if (j["path"].get<std::string>().find("/kestrum/advisories") != std::string::npos) out.push_back(std::move(j));
    }
    return out;
}

TEST(AdvisoryURL, ComesFromTheCertificateResolveURL) {
    struct tc {
        std::string in, want;
    };
    const tc ok[] = {
        {"https://varnhold.example/public-api/certs/resolve",
         "https://varnhold.example/public-api/kestrum/advisories?version=5.0.0"},
        // Query and fragment are replaced; user info and port stay.
        {"http://u:p@127.0.0.1:8443/x/certs/resolve?a=1&version=4#frag",
         "http://u:p@127.0.0.1:8443/x/kestrum/advisories?version=5.0.0"},
        {"HTTPS://[::1]:9/certs/resolve", "https://[::1]:9/kestrum/advisories?version=5.0.0"},
        // The decoded path counts; its raw form is dropped.
        {"https://h/a%2Fb%20c/certs/resolve", "https://h/a/b%20c/kestrum/advisories?version=5.0.0"},
        {"https://h/%63erts/resolve", "https://h/kestrum/advisories?version=5.0.0"},
    };
    for (const tc& c : ok) {
        SCOPED_TRACE(c.in);
        auto got = advisoryURL(c.in);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(got.value(), c.want);
    }
    const tc bad[] = {
        {"ftp://h/certs/resolve", "invalid Varnhold URL"},
        {"http:///certs/resolve", "invalid Varnhold URL"},
        {"localhost:8080/certs/resolve", "invalid Varnhold URL"},
        {"/certs/resolve", "invalid Varnhold URL"},
        {"https://h/certs/resolve/", "Varnhold certificate URL must end in /certs/resolve"},
        {"https://h/certs/resolver", "Varnhold certificate URL must end in /certs/resolve"},
        {"https://h/certs?x=/certs/resolve", "Varnhold certificate URL must end in /certs/resolve"},
        {"https://h/%zz/certs/resolve", "parse \"https://h/%zz/certs/resolve\": invalid URL escape \"%zz\""},
        // The error is logged: a password in the URL stays masked there.
        {"https://me:secret@h/%zz/certs/resolve",
         "parse \"https://me:xxxxx@h/%zz/certs/resolve\": invalid URL escape \"%zz\""},
    };
    for (const tc& c : bad) {
        SCOPED_TRACE(c.in);
        auto got = advisoryURL(c.in);
        ASSERT_FALSE(got.ok()) << got.value();
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

TEST(Advisories, Ranks) {
    EXPECT_EQ(advisoryRank("INFO"), 1);
    EXPECT_EQ(advisoryRank("WARN"), 2);
    EXPECT_EQ(advisoryRank("ERROR"), 3);
    for (const char* other : {"", "info", " INFO", "ERROR ", "NEVER", "WARNING"}) EXPECT_EQ(advisoryRank(other), 0);
}

TEST(Advisories, TerminalLinks) {
    const std::string open = "\x1b]8;;https://x.example/n\x1b\\";
    const std::string close = "\x1b]8;;\x1b\\";
    struct tc {
        std::string message, url, want;
    };
    const tc cases[] = {
        {"See [the notes] or [help].", "https://x.example/n", "See " + open + "the notes" + close + " or " + open +
                                                                   "help" + close + "."},
        {"[[nested]] [] [a]b]", "https://x.example/n", "[" + open + "nested" + close + "] [] " + open + "a" + close +
                                                            "b]"},
        {"No brackets here", "https://x.example/n", "No brackets here"},
        {"[kept as is] without a URL", "", "[kept as is] without a URL"},
        // A long message from the service is scanned, not a reason to run out of stack.
        {"[" + std::string(300000, 'a') + "]", "https://x.example/n", open + std::string(300000, 'a') + close},
    };
    for (const tc& c : cases) {
        Advisory a{"INFO", c.message, c.url};
        EXPECT_EQ(a.terminalMessage(), c.want) << c.message;
    }
    EXPECT_EQ((Advisory{"INFO", "See [it]", "https://x.example/n"}).PlainMessage(), "See [it] (https://x.example/n)");
}

TEST(Advisories, LoggingAndTheStopDecision) {
    ScopedEnv term("TERM", "xterm");
    const std::vector<Advisory> mixed = {
        {"INFO", "info one", ""},
        {"WARN", "warn one", "https://x.example/w"},
        {"ERROR", "first error", "https://x.example/e"},
        {"ERROR", "second error", ""},
    };
    struct tc {
        std::string stopLevel;
        std::vector<Advisory> advisories;
        std::string wantErr;  // empty: no stop
        std::vector<std::string> extraLines;
    };
    const tc cases[] = {
        {"WARN", mixed,
         "startup stopped by client version check [ERROR]: first error (https://x.example/e) "
         "(version-check-stop-level=WARN)",
         {}},
        {"ERROR", {mixed[0], mixed[1]}, "", {}},
        {"INFO", {mixed[0]}, "startup stopped by client version check [INFO]: info one (version-check-stop-level=INFO)",
         {}},
        {"WARN", {mixed[1], {"WARN", "later warn", ""}},
         "startup stopped by client version check [WARN]: warn one (https://x.example/w) (version-check-stop-level=WARN)",
         {}},
        {"ERROR", {}, "", {}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.stopLevel + " " + std::to_string(c.advisories.size()));
        LogCapture log;
        platform::Error err = logAdvisories(c.advisories, c.stopLevel);
        EXPECT_EQ(err.Message(), c.wantErr);
        std::vector<std::string> want;
        for (const Advisory& a : c.advisories) {
            want.push_back("Kestrum client version check [" + a.Level + "] " + a.PlainMessage());
        }
        EXPECT_EQ(log.Lines(), want);
    }

    // NEVER: every ERROR line is followed by the continue line; nothing stops.
    LogCapture log;
    EXPECT_FALSE(logAdvisories(mixed, "NEVER"));
    const std::string cont = "Continuing despite ERROR from client version check: version-check-stop-level=NEVER";
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Kestrum client version check [INFO] info one",
                               "Kestrum client version check [WARN] warn one (https://x.example/w)",
                               "Kestrum client version check [ERROR] first error (https://x.example/e)",
                               cont,
                               "Kestrum client version check [ERROR] second error",
                               cont,
                           }));
}

// On a real terminal the bracketed parts become links and no URL is
// appended; TERM "dumb" keeps the plain form there too.
TEST(Advisories, LinksOnlyOnATerminal) {
    const std::vector<Advisory> list = {{"WARN", "Read [the notes]", "https://x.example/n"}};
    const std::string link = "Read \x1b]8;;https://x.example/n\x1b\\the notes\x1b]8;;\x1b\\";
    struct tc {
        std::string term;
        std::string want;
    };
    for (const tc& c : {tc{"xterm-256color", link}, tc{"dumb", "Read [the notes] (https://x.example/n)"}}) {
        SCOPED_TRACE(c.term);
        ScopedEnv term("TERM", c.term);
        platform::term::testing::PseudoTerminal pty(200);
        platform::log::SetOutput(&pty.Writer());
        EXPECT_FALSE(logAdvisories(list, "ERROR"));
        platform::log::SetOutput(nullptr);
        const std::string want = "Kestrum client version check [WARN] " + c.want;
        EXPECT_TRUE(testsupport::WaitUntil([&] { return pty.Raw().find(want + "\r\n") != std::string::npos; },
                                           testsupport::Scaled(std::chrono::seconds(5))))
            << pty.Raw();
    }
}

class AdvisoryFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srv_ = TestServer::Start(); }
    static void TearDownTestSuite() { srv_.reset(); }
    void SetUp() override { call(*srv_, "POST", "/_test/reset", "reset"); }
    void TearDown() override { advisoryFetchTimeout = std::chrono::milliseconds(5000); }

    static std::string resolveURL() { return srv_->BaseURL() + resolvePath; }

    static std::unique_ptr<TestServer> srv_;
};

std::unique_ptr<TestServer> AdvisoryFetch::srv_;

TEST_F(AdvisoryFetch, AcceptedAnswers) {
    struct tc {
        std::string script;
        std::vector<Advisory> want;
    };
    const tc cases[] = {
        {R"({"messages": []})", {}},
        {R"({"messages": [{"level": "INFO", "message": "Hello", "url": null, "extra": 1},
                          {"level": "WARN", "message": "Update\nsoon", "url": "https://x.example/a b?q=1#f"},
                          {"level": "ERROR", "message": "Stop", "url": "HTTP://x.example:8080"}]})",
         {{"INFO", "Hello", ""},
          {"WARN", "Update soon", "https://x.example/a%20b?q=1#f"},
          {"ERROR", "Stop", "http://x.example:8080"}}},
        // Member names in any case; unknown members ignored.
        {R"({"body": "{\"Messages\": [{\"LEVEL\": \"WARN\", \"Message\": \"m\", \"Url\": \"http://h/\"}], \"other\": true}"})",
         {{"WARN", "m", "http://h/"}}},
        {R"({"messages": [{"level": "INFO", "message": "zipped"}], "encoding": "gzip"})", {{"INFO", "zipped", ""}}},
        {R"({"messages": [{"level": "INFO", "message": "zstd"}], "encoding": "zstd"})", {{"INFO", "zstd", ""}}},
        // A byte-order mark before the document.
        {R"({"body": "\ufeff{\"messages\": [{\"level\": \"INFO\", \"message\": \"marked\"}]}"})",
         {{"INFO", "marked", ""}}},
        // A message and a link of a few hundred bytes are prose, kept whole;
        // past the bound of prose they are kept as their start and length:
        // they reach lines of the log, the report and the stop error as they
        // are kept.
        {R"({"messages": [{"level": "WARN", "message": "a\n)" + std::string(1500, 'm') +
             R"(", "url": "https://x.example/)" + std::string(600, 'p') + R"("}]})",
         {{"WARN", "a " + std::string(1500, 'm'), "https://x.example/" + std::string(600, 'p')}}},
        {R"({"messages": [{"level": "WARN", "message": "a\n)" + std::string(9000, 'm') +
             R"(", "url": "https://x.example/)" + std::string(9000, 'p') + R"("}]})",
         {{"WARN", "a " + std::string(platform::kOutsideProseBytes - 2, 'm') + "... (9002 bytes)",
           "https://x.example/" + std::string(platform::kOutsideProseBytes - 18, 'p') + "... (9018 bytes)"}}},
        // Blanks after the list up to the bound.
        {R"({"messages": [{"level": "INFO", "message": "padded"}], "size": 1048576})", {{"INFO", "padded", ""}}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.script);
        script(*srv_, c.script);
        auto got = fetchAdvisories(resolveURL(), "kestrum-test/1", std::nullopt);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        ASSERT_EQ(got->size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ((*got)[i].Level, c.want[i].Level);
            EXPECT_EQ((*got)[i].Message, c.want[i].Message);
            EXPECT_EQ((*got)[i].URL, c.want[i].URL);
        }
    }

    // The request: the advisory path with the release, the client's headers.
    auto reqs = advisoryRequests(*srv_);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front()["target"], "/public-api/kestrum/advisories?version=5.0.0");
    EXPECT_EQ(reqs.front()["method"], "GET");
    bool agent = false;
    for (const auto& h : reqs.front()["headers"]) agent = agent || (h[0] == "User-Agent" && h[1] == "kestrum-test/1");
    EXPECT_TRUE(agent) << reqs.front().dump();
}

TEST_F(AdvisoryFetch, RefusedAnswers) {
    struct tc {
        std::string script;
        std::string want;  // the error text, or its start when it ends in "*"
    };
    const tc cases[] = {
        {R"({"status": 503, "messages": []})", "HTTP status 503"},
        {R"({"status": 204, "body": ""})", "HTTP status 204"},
        {R"({"messages": null})", "missing messages array"},
        {R"({"body": "{}"})", "missing messages array"},
        {R"({"body": "null"})", "missing messages array"},
        {R"({"body": "{\"messages\": [], \"MESSAGES\": null}"})", "missing messages array"},
        {R"({"body": "[]"})", "invalid JSON: *"},
        {R"({"body": "not json"})",
         "invalid JSON: json: invalid character 'o' in literal null (expecting 'u') (offset 1)"},
        {R"({"body": "{\"messages\": fals}"})",
         "invalid JSON: json: invalid character '}' in literal false (expecting 'e') (offset 17)"},
        {R"({"body": "{\"messages\": [{\"level\": [1 2]}]}"})",
         "invalid JSON: json: invalid character '2' after array element (offset 27)"},
        {R"({"body": ""})", "invalid JSON: *"},
        {R"({"body": "{\"messages\": []} trailing"})", "invalid JSON: *"},
        {R"({"body": "{\"messages\": {}}"})", "invalid JSON: *"},
        {R"({"body": "{\"messages\": [{\"level\": 3, \"message\": \"m\"}]}"})", "invalid JSON: *"},
        // A valid list, but one blank past the bound, or a gigabyte past it.
        {R"({"messages": [], "size": 1048577})", "the answer is larger than 1048576 bytes"},
        {R"({"messages": [], "size": 1073741824})", "the answer is larger than 1048576 bytes"},
        // One bad advisory refuses the whole answer.
        {R"({"messages": [{"level": "INFO", "message": "ok"}, {"level": "info", "message": "lower"}]})",
         "invalid client version check message at index 1"},
        {R"({"messages": [{"level": " WARN", "message": "blank before"}]})",
         "invalid client version check message at index 0"},
        {R"({"messages": [{"level": "NEVER", "message": "m"}]})", "invalid client version check message at index 0"},
        {R"({"messages": [{"message": "no level"}]})", "invalid client version check message at index 0"},
        {R"({"messages": [null]})", "invalid client version check message at index 0"},
        {R"({"messages": [{"level": "ERROR", "message": "\u0001\u0002\n\u200b"}]})",
         "invalid client version check message at index 0"},
        {R"({"messages": [{"level": "ERROR", "message": " \u00a0\u3000 "}]})",
         "invalid client version check message at index 0"},
        // Judged whole: a blank message longer than the bound is blank still.
        {R"({"messages": [{"level": "ERROR", "message": ")" + std::string(400, ' ') + R"("}]})",
         "invalid client version check message at index 0"},
        {R"({"messages": [{"level": "ERROR", "message": "m", "url": "ftp://x.example/f"}]})",
         "invalid client version check URL at index 0"},
        {R"({"messages": [{"level": "INFO", "message": "m"}, {"level": "ERROR", "message": "m", "url": "https:///p"}]})",
         "invalid client version check URL at index 1"},
        {R"({"messages": [{"level": "ERROR", "message": "m", "url": "x.example/p"}]})",
         "invalid client version check URL at index 0"},
        {R"({"messages": [{"level": "ERROR", "message": "m", "url": "https://x.example/a\u200bb"}]})",
         "invalid client version check URL at index 0"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.script);
        script(*srv_, c.script);
        auto got = fetchAdvisories(resolveURL(), "kestrum-test/1", std::nullopt);
        ASSERT_FALSE(got.ok()) << got->size();
        if (c.want.back() == '*') {
            EXPECT_EQ(got.error().Message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
                << got.error().Message();
        } else {
            EXPECT_EQ(got.error().Message(), c.want);
        }
    }
}

TEST_F(AdvisoryFetch, NoCompleteAnswerWithinTheLimit) {
    // The limit covers the wait for the headers and the body alike.
    advisoryFetchTimeout = std::chrono::milliseconds(300);
    for (const char* s : {R"({"messages": [], "stall": 2000})", R"({"messages": [], "stall": 2000, "after": 5})"}) {
        SCOPED_TRACE(s);
        script(*srv_, s);
        auto got = fetchAdvisories(resolveURL(), "kestrum-test/1", std::nullopt);
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().Message().find("deadline exceeded"), std::string::npos) << got.error().Message();
    }
}

TEST_F(AdvisoryFetch, NoServer) {
    // Port 1 on loopback: nothing listens there, and unlike a port freed a
    // moment ago it cannot be given to a test server running beside this one.
    const int port = 1;
    auto got = fetchAdvisories("http://me:secret@127.0.0.1:" + std::to_string(port) + resolvePath, "kestrum-test/1",
                               std::nullopt);
    ASSERT_FALSE(got.ok());
    // The request error names the URL, its password masked.
    const std::string text = got.error().Message();
    EXPECT_NE(text.find("\"http://me:xxxxx@127.0.0.1:" + std::to_string(port) +
                        "/public-api/kestrum/advisories?version=5.0.0\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(AdvisoryFetchTLS, OverHTTPS) {
    testsupport::TestCA ca = testsupport::TestCA::Create();
    TempDir dir;
    auto srv = TestServer::StartTLS(ca, dir, false,
                                    {"--advisories", R"({"messages": [{"level": "WARN", "message": "over TLS"}]})"});
    ScopedEnv trust("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertificatePEM()));
    auto got = fetchAdvisories(srv->BaseURL() + resolvePath, "kestrum-test/1", std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Message, "over TLS");

    // A server certificate of another CA is refused: the check cannot be
    // completed.
    testsupport::TestCA other = testsupport::TestCA::Create("Other CA");
    ScopedEnv distrust("SSL_CERT_FILE", dir.Write("other.pem", other.CertificatePEM()));
    EXPECT_FALSE(fetchAdvisories(srv->BaseURL() + resolvePath, "kestrum-test/1", std::nullopt).ok());
}

class StartupCheck : public AdvisoryFetch {
protected:
    KestrumConfig config(const std::string& stopLevel, const std::string& reportFile) {
        KestrumConfig c;
        c.CustomerCode = "AB1234";
        c.AdvisoryStopLevel = stopLevel;
        c.ReportFile = reportFile;
        return c;
    }
    ScopedEnv term_{"TERM", "dumb"};
};

TEST_F(StartupCheck, ListVersionsAsksNothing) {
    script(*srv_, R"({"messages": [{"level": "ERROR", "message": "stop"}]})");
    LogCapture log;
    startupAdvisories got = checkStartupAdvisories("list-versions", resolveURL(), "ua", std::nullopt,
                                                   config("INFO", ""));
    EXPECT_FALSE(got.Advisories);
    EXPECT_FALSE(got.Err);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(advisoryRequests(*srv_).empty());
}

TEST_F(StartupCheck, FailedCheckIsLoggedAndTheStartGoesOn) {
    struct tc {
        std::string resolve, script, line;
    };
    const tc cases[] = {
        {resolveURL(), R"({"status": 500})", "HTTP status 500"},
        {resolveURL(), R"({"messages": [{"level": "ERROR", "message": "m"}, {"level": "error", "message": "m"}]})",
         "invalid client version check message at index 1"},
        {resolveURL() + "/", R"({"messages": [{"level": "ERROR", "message": "m"}]})",
         "Varnhold certificate URL must end in /certs/resolve"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.line);
        script(*srv_, c.script);
        LogCapture log;
        startupAdvisories got = checkStartupAdvisories("", c.resolve, "ua", std::nullopt, config("INFO", ""));
        EXPECT_FALSE(got.Advisories);
        EXPECT_FALSE(got.Err);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                   "Kestrum client version check could not be completed; continuing: " + c.line});
    }
}

TEST_F(StartupCheck, AdvisoriesBelowTheStopLevelOrNever) {
    script(*srv_, R"({"messages": [{"level": "WARN", "message": "w"}, {"level": "ERROR", "message": "e"}]})");
    for (const char* level : {"NEVER", "ERROR"}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string report = dir.Path() + "/report.txt";
        LogCapture log;
        startupAdvisories got = checkStartupAdvisories("", resolveURL(), "ua", std::nullopt, config(level, report));
        ASSERT_TRUE(got.Advisories);
        EXPECT_EQ(got.Advisories->size(), 2u);
        if (std::string(level) == "NEVER") {
            EXPECT_FALSE(got.Err);
            EXPECT_FALSE(std::filesystem::exists(report));
            EXPECT_EQ(log.Lines().back(),
                      "Continuing despite ERROR from client version check: version-check-stop-level=NEVER");
        } else {
            EXPECT_EQ(got.Err.Message(),
                      "startup stopped by client version check [ERROR]: e (version-check-stop-level=ERROR)");
        }
    }
}

TEST_F(StartupCheck, StopWritesTheReport) {
    script(*srv_, R"({"messages": [{"level": "INFO", "message": "i"},
                                   {"level": "ERROR", "message": "Upgrade [now]", "url": "https://x.example/u"}]})");
    const std::string stop =
        "startup stopped by client version check [ERROR]: Upgrade [now] (https://x.example/u) "
        "(version-check-stop-level=WARN)";
    TempDir dir;
    LogCapture log;
    startupAdvisories got = checkStartupAdvisories("", resolveURL(), "ua", std::nullopt,
                                                   config("WARN", dir.Path() + "/stopped-{date}.txt"));
    EXPECT_EQ(got.Err.Message(), stop);
    ASSERT_TRUE(got.Advisories);
    EXPECT_EQ(got.Advisories->size(), 2u);

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name, "stopped-" + platform::Time::Now().FormatDate() + ".txt");
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = ReadFile(files[0].string());
    EXPECT_NE(text.find("Download afgebroken tijdens opstarten: " + stop + "\n"
                        "Kestrum client version check:\n"
                        "- [INFO] i\n"
                        "- [ERROR] Upgrade [now] (https://x.example/u)\n"
                        "Klantcode: AB1234\n"
                        "Gestart op: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Duur: 0s\n"), std::string::npos) << text;
}

TEST_F(StartupCheck, StopWithoutOrWithAFailedReport) {
    script(*srv_, R"({"messages": [{"level": "WARN", "message": "w"}]})");
    const std::string stop = "startup stopped by client version check [WARN]: w (version-check-stop-level=WARN)";
    LogCapture log;
    EXPECT_EQ(checkStartupAdvisories("", resolveURL(), "ua", std::nullopt, config("WARN", "")).Err.Message(), stop);

    TempDir dir;
    startupAdvisories got = checkStartupAdvisories("", resolveURL(), "ua", std::nullopt,
                                                   config("WARN", dir.Path() + "/missing/report.txt"));
    const std::string text = got.Err.Message();
    EXPECT_EQ(text.rfind(stop + "; error writing aborted-run report: ", 0), 0u) << text;
    EXPECT_GT(text.size(), (stop + "; error writing aborted-run report: ").size());
}

}  // namespace
}  // namespace kestrum
