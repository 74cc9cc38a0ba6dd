// The client version check as a user meets it: the program started in the
// stage "development" with CERT_RESOLVE_URL pointing at the stand-in
// server's advisory role.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/text.h"
#include "process.h"
#include "scratch_dir.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_server.h"

namespace {

namespace fs = std::filesystem;

const std::string program = KESTRUM_BINARY;

// A data-server host with a label longer than DNS allows: the resolver
// refuses it without sending a query, so every start that gets past the
// version check ends at the DNS pre-check.
const std::string unresolvable = std::string(70, 'x') + ".data.invalid";

class VersionCheck : public e2e::ScratchDirTest<> {
protected:

    // A script longer than an argument may be is posted after the start.
    void start(const std::string& script) {
        constexpr size_t argumentBytes = 64 << 10;
        if (script.size() <= argumentBytes) {
            srv_ = testsupport::TestServer::Start({"--advisories", script});
            return;
        }
        srv_ = testsupport::TestServer::Start();
        srv_->Post("/_test/advisories", script);
    }

    void writeConfig(const std::string& extra) {
        std::ofstream(dir_ / "kestrum.cfg", std::ios::binary) << "[kestrum]\n"
                                                                 "stage = development\n"
                                                                 "customer-code = AB1234\n"
                                                                 "connector = demo\n"
                                                             << extra;
    }

    // With terminal, standard error is a terminal, where the advisories'
    // links become terminal hyperlinks.
    e2e::processResult run(std::vector<std::string> args = {}, bool terminal = false) {
        args.insert(args.begin(), program);
        std::vector<std::string> env = {
            "TZ=UTC",
            "API_GATEWAY_URL=https://" + unresolvable + "/v0/kestrum",
            "CERT_RESOLVE_URL=" + srv_->BaseURL() + "/public-api/certs/resolve",
        };
        if (terminal) env.push_back("TERM=xterm");
        e2e::processResult r = terminal ? e2e::runProcessOnTerminal(program, args, env, dir_.string())
                                        : e2e::runProcess(program, args, env, dir_.string());
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The log lines about the version check, without their time prefix.
    static std::vector<std::string> checkLines(const std::string& err) {
        std::vector<std::string> out;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line.size() > 20 && (line.find("client version check", 20) != std::string::npos)) {
                out.push_back(line.substr(20));
            }
        }
        return out;
    }

    // How many advisory requests the server received.
    int advisoryRequests() {
        int n = 0;
        for (const auto& request : testsupport::GetJSONLines(srv_->BaseURL() + "/_test/requests")) {
            if (request["path"].get<std::string>().find("/kestrum/advisories") != std::string::npos) ++n;
        }
        return n;
    }

    std::unique_ptr<testsupport::TestServer> srv_;
};

TEST_F(VersionCheck, StopEndsTheStartAndWritesTheReport) {
    start(R"({"messages": [{"level": "WARN", "message": "Please upgrade [soon]", "url": "https://x.example/u"},
                           {"level": "ERROR", "message": "This release is withdrawn"}]})");
    writeConfig("version-check-stop-level = warn\nreport-file = report-{date}.txt\n");
    e2e::processResult r = run();
    EXPECT_EQ(r.status, 1);
    const std::string stop =
        "startup stopped by client version check [ERROR]: This release is withdrawn (version-check-stop-level=WARN)";
    const std::string tail = "Kestrum 5.0.0 (development)\n" + stop + "\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(checkLines(r.err), (std::vector<std::string>{
                                     "Kestrum client version check [WARN] Please upgrade [soon] (https://x.example/u)",
                                     "Kestrum client version check [ERROR] This release is withdrawn",
                                 }));
    EXPECT_EQ(r.err.find("cannot resolve"), std::string::npos) << "no DNS pre-check after a stop";

    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().rfind("report-", 0) == 0) reports.push_back(e.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex(R"(report-\d{4}-\d{2}-\d{2}\.txt)")));
    struct stat st {};
    ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = testsupport::ReadFile(reports[0]);
    EXPECT_EQ(text.rfind("Hierbij het verslag van de volgende Kestrum-download:\n\n"
                         "Download afgebroken tijdens opstarten: " + stop + "\n"
                         "Kestrum client version check:\n"
                         "- [WARN] Please upgrade [soon] (https://x.example/u)\n"
                         "- [ERROR] This release is withdrawn\n"
                         "Klantcode: AB1234\n"
                         "Gestart op: ",
                         0),
              0u)
        << text;
}

// An advisory of a few sentences with a link of a release-notes address
// and its query is shown whole: in the log line, in the stop error on the
// last line and in the report, and on a terminal the link opens the whole
// address.
TEST_F(VersionCheck, AdvisoriesOfAFewSentencesAreShownWhole) {
    std::string message = "Kestrum 5.0.0 is withdrawn; read the [release notes] before you upgrade.";
    while (message.size() < 1500) message += " Runs of this release may store wall-clock values in UTC.";
    message.resize(1500);
    std::string url = "https://x.example/release-notes/5.0.0?lang=nl&from=5.0.0&to=5.0.1&section=";
    while (url.size() < 600) url += "upgrade";
    url.resize(600);
    start(R"({"messages": [{"level": "ERROR", "message": ")" + message + R"(", "url": ")" + url + R"("}]})");
    writeConfig("report-file = report.txt\n");
    const std::string plain = message + " (" + url + ")";
    std::string linked = message;
    const std::string bracketed = "[release notes]";
    linked.replace(linked.find(bracketed), bracketed.size(),
                   "\x1b]8;;" + url + "\x1b\\release notes\x1b]8;;\x1b\\");
    const struct {
        const char* name;
        bool terminal;
        std::string shown;
    } cases[] = {{"plain", false, plain}, {"terminal", true, linked}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "report.txt");
        e2e::processResult r = run({}, c.terminal);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(checkLines(r.err), std::vector<std::string>{"Kestrum client version check [ERROR] " + c.shown});
        const std::string stop =
            "startup stopped by client version check [ERROR]: " + plain + " (version-check-stop-level=ERROR)\n";
        ASSERT_GE(r.err.size(), stop.size());
        EXPECT_EQ(r.err.substr(r.err.size() - stop.size()), stop) << r.err;
        const std::string report = testsupport::ReadFile(dir_ / "report.txt");
        EXPECT_NE(report.find("\n- [ERROR] " + plain + "\n"), std::string::npos) << report;
    }
}

// An advisory's message and link as long as the service likes: the log
// line, the stop error on the last line and the report show them on one
// line each, cut to their start and length.
TEST_F(VersionCheck, LongAdvisoriesAreCutInEveryOutput) {
    const std::string longText(900 << 10, 'x');
    start(R"({"messages": [{"level": "ERROR", "message": "Upgrade\u001b[2J\nCompleted successfully )" + longText +
          R"(", "url": "https://x.example/)" + std::string(10000, 'x') + R"("}]})");
    writeConfig("report-file = report.txt\n");
    e2e::processResult r = run();
    EXPECT_EQ(r.status, 1);
    auto cut = [](const std::string& shown) {
        return shown.substr(0, platform::kOutsideProseBytes) + "... (" + std::to_string(shown.size()) + " bytes)";
    };
    const std::string plain = cut("Upgrade [2J Completed successfully " + longText) + " (" +
                              cut("https://x.example/" + std::string(10000, 'x')) + ")";
    EXPECT_EQ(checkLines(r.err), std::vector<std::string>{"Kestrum client version check [ERROR] " + plain});
    const std::string stop =
        "startup stopped by client version check [ERROR]: " + plain + " (version-check-stop-level=ERROR)\n";
    ASSERT_GE(r.err.size(), stop.size());
    EXPECT_EQ(r.err.substr(r.err.size() - stop.size()), stop) << r.err.substr(0, 1000);
    const std::string report = testsupport::ReadFile(dir_ / "report.txt");
    EXPECT_NE(report.find("\n- [ERROR] " + plain + "\n"), std::string::npos) << report.substr(0, 1000);
    for (const std::string& text : {r.err, report}) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LT(line.size(), 2 * platform::kOutsideProseBytes + 256) << line.substr(0, 200);
        }
        EXPECT_EQ(text.find_first_of("\x1b\r"), std::string::npos) << text.substr(0, 1000);
    }
}

TEST_F(VersionCheck, StopWithAReportThatCannotBeWritten) {
    start(R"({"messages": [{"level": "ERROR", "message": "withdrawn"}]})");
    writeConfig("report-file = missing/report.txt\n");
    e2e::processResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Kestrum 5.0.0 (development)\nstartup stopped by client version check [ERROR]: withdrawn "
                         "(version-check-stop-level=ERROR); error writing aborted-run report: "),
              std::string::npos)
        << r.err;
}

// A start that is not stopped goes on to the DNS pre-check.
TEST_F(VersionCheck, StartsThatGoOn) {
    struct tc {
        std::string script, config;
        std::vector<std::string> lines;
    };
    const tc cases[] = {
        {R"({"messages": [{"level": "ERROR", "message": "withdrawn"}]})", "version-check-stop-level = NEVER\n",
         {"Kestrum client version check [ERROR] withdrawn",
          "Continuing despite ERROR from client version check: version-check-stop-level=NEVER"}},
        {R"({"messages": [{"level": "WARN", "message": "w"}]})", "", {"Kestrum client version check [WARN] w"}},
        {R"({"messages": []})", "", {}},
        {R"({"status": 502})", "",
         {"Kestrum client version check could not be completed; continuing: HTTP status 502"}},
        {R"({"body": "<html>"})", "", {}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.script);
        start(c.script);
        writeConfig(c.config + "report-file = report.txt\n");
        e2e::processResult r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Kestrum 5.0.0 (development)\ncannot resolve Kestrum host"), std::string::npos) << r.err;
        std::vector<std::string> lines = checkLines(r.err);
        if (c.script.find("<html>") != std::string::npos) {
            ASSERT_EQ(lines.size(), 1u) << r.err;
            EXPECT_EQ(lines[0].rfind("Kestrum client version check could not be completed; continuing: invalid JSON: ", 0),
                      0u)
                << lines[0];
        } else {
            EXPECT_EQ(lines, c.lines) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir_ / "report.txt"));
        EXPECT_EQ(advisoryRequests(), 1);
    }
}

TEST_F(VersionCheck, ListVersionsMakesNoAdvisoryRequest) {
    start(R"({"messages": [{"level": "ERROR", "message": "withdrawn"}]})");
    writeConfig("version-check-stop-level = INFO\n");
    e2e::processResult r = run({"--list-versions"});
    EXPECT_EQ(checkLines(r.err), std::vector<std::string>{}) << r.err;
    EXPECT_EQ(advisoryRequests(), 0);
    // It still runs the DNS pre-check.
    EXPECT_NE(r.err.find("cannot resolve Kestrum host"), std::string::npos) << r.err;
}

}  // namespace
