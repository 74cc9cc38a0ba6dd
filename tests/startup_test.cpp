// The program's start-up as a user meets it: the help text, the failure
// banner and status, and the [kestrum] listing.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cert_service_env.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string program = KESTRUM_BINARY;

std::string usage(const std::string& path) {
    return "Usage: " + path +
           " [options]\n"
           "\n"
           "Options:\n"
           "  --config <path>             Path to an existing .cfg INI configuration file (default: kestrum.cfg)\n"
           "  --set section.key=value     Override a configuration value; may be repeated\n"
           "  --list-versions             List available schema versions\n"
           "\n"
           "Environment:\n"
           "  KESTRUM_<SECTION>_<OPTION>    Override a configuration value; --set takes precedence\n";
}

class Startup : public e2e::ScratchDirTest<> {
protected:

    void writeConfig(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Runs the program in the test directory with only the given environment
    // and TZ (UTC unless given; none leaves it unset), the program path as
    // argv[0].
    e2e::processResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                           std::optional<std::string> tz = "UTC") {
        args.insert(args.begin(), program);
        if (tz) env.push_back("TZ=" + *tz);
        e2e::processResult r = e2e::runProcess(program, args, env, dir_.string());
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The log lines without their date and time prefix, which is checked.
    static std::vector<std::string> logLines(const std::string& text) {
        static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            EXPECT_TRUE(std::regex_search(line, prefix)) << line;
            lines.push_back(line.size() >= 20 ? line.substr(20) : line);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return lines;
    }

};

TEST_F(Startup, HelpGoesToStandardOutputWithStatusZero) {
    for (const char* opt : {"-h", "--help", "-help", "--h"}) {
        SCOPED_TRACE(opt);
        // No configuration file exists in the directory.
        e2e::processResult r = run({"--config", "missing.cfg", opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage(program));
        EXPECT_EQ(r.err, "");
    }
    // The usage text names the program as it was called.
    e2e::processResult r = e2e::runProcess(program, {"kestrum-renamed", "-h"}, {}, dir_.string());
    EXPECT_EQ(r.out, usage("kestrum-renamed"));
}

TEST_F(Startup, CommandLineFailuresPrintBannerMessageAndUsage) {
    writeConfig("kestrum.cfg", "[kestrum]\nstage = production\n");
    writeConfig("broken.cfg", "[kestrum\n");
    fs::create_directory(dir_ / "dir.cfg");
    struct tc {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    };
    const tc cases[] = {
        {{"--colour", "--help"}, {}, "flag provided but not defined: --colour"},
        {{"--config"}, {}, "flag needs an argument: --config"},
        {{"--list-versions=maybe"}, {}, "invalid boolean value \"maybe\" for --list-versions: parsing \"maybe\": invalid syntax"},
        {{"--set", "stage"}, {}, "invalid value \"stage\" for flag --set: must have the form section.key=value"},
        {{"--set", " =x"}, {}, "invalid value \" =x\" for flag --set: must have the form section.key=value"},
        {{"extra"}, {}, "unexpected argument \"extra\""},
        {{"--list-versions", "false"}, {}, "unexpected argument \"false\""},
        {{"--config", "settings.CFG"}, {}, "--config must reference a .cfg file"},
        {{"--config", "missing.cfg"}, {}, "open missing.cfg: no such file or directory"},
        {{"--config", "broken.cfg"}, {}, "broken.cfg:1: unclosed section: \"[kestrum\""},
        {{"--config", "dir.cfg"}, {}, "read dir.cfg: not a regular file"},
        // The stage of the file is not yet known: empty parentheses.
        {{"--config", "kestrum.cfg", "positional"}, {"KESTRUM_KESTRUM_STAGE=production"}, "unexpected argument \"positional\""},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        e2e::processResult r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Kestrum 5.0.0 ()\n" + c.message + "\n\n" + usage(program) + "\n");
    }
}

// Files that are no configuration, or that grow without bound, end the start
// at once with a short message through the same road: a device (read
// without end), a FIFO (no writer ever comes), references that multiply
// values, a file beyond 16 MiB, and a huge line that an error text would
// otherwise repeat whole.
TEST_F(Startup, HostileConfigurationFilesEndAtOnceWithAShortMessage) {
    fs::create_symlink("/dev/zero", dir_ / "zero.cfg");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.cfg").c_str(), 0600), 0);
    // k16 doubles k00 sixteen times to just under 1 MiB; a thousand sections
    // each take it: a 30 KB file that would expand to 1 GB. DEFAULT comes
    // first, then [s000] on: the 16th section crosses 16 MiB.
    std::string bomb = "k00 = " + std::string(15, 'x') + "\n";
    for (int i = 1; i <= 16; ++i) bomb += "k" + std::to_string(100 + i).substr(1) + " = %(k" +
                                          std::to_string(99 + i).substr(1) + ")s%(k" + std::to_string(99 + i).substr(1) + ")s\n";
    for (int i = 0; i < 1000; ++i) bomb += "[s" + std::to_string(1000 + i).substr(1) + "]\nv = %(k16)s\n";
    writeConfig("bomb.cfg", bomb);
    // One more doubling makes a single value longer than 1 MiB.
    writeConfig("chain.cfg", bomb.substr(0, bomb.find('[')) + "k17 = %(k16)s%(k16)s\n");
    writeConfig("big.cfg", "[kestrum]\nstage = local\n" + std::string(20 << 20, 'x') + "\n");
    writeConfig("long.cfg", "[kestrum]\n" + std::string(10 << 20, 'x') + "\n");
    struct tc {
        std::string file;
        std::string message;
    };
    const tc cases[] = {
        {"zero.cfg", "read zero.cfg: not a regular file"},
        {"fifo.cfg", "read fifo.cfg: not a regular file"},
        {"bomb.cfg", "bomb.cfg: the references in the values make them longer than 16 MiB in all, at s015.v"},
        {"chain.cfg", "chain.cfg: the references in the value of default.k17 make it longer than 1 MiB"},
        {"big.cfg", "read big.cfg: file is larger than 16 MiB"},
        {"long.cfg", "long.cfg:2: key-value delimiter not found: \"" + std::string(40, 'x') + "\"..."},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.file);
        e2e::processResult r = run({"--config", c.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_LT(r.err.size(), 2000u);
        EXPECT_TRUE(r.err == "Kestrum 5.0.0 ()\n" + c.message + "\n\n" + usage(program) + "\n")
            << r.err.substr(0, 2000);
    }
}

TEST_F(Startup, ListsTheKestrumSettings) {
    writeConfig("kestrum.cfg",
                "\xEF\xBB\xBF"
                "top = 1\n"
                "[KESTRUM]\n"
                "Stage = staging   ; the stage\n"
                "start =\n"
                "proxy = http://me:hunter2@proxy.example:3128\n"
                "options = `a;b`\n"
                "[database]\n"
                "password = not-listed\n");
    e2e::processResult r = run({"--set", "kestrum.schema-version=3", "--set", "KESTRUM.Customer-Code=ab1234"},
                               {"KESTRUM_KESTRUM_PAGESIZE=5", "KESTRUM_KESTRUM_END="});
    // The listing comes first; the unknown keys then stop start-up alone.
    const std::string banner = "Kestrum 5.0.0 ()\n";
    size_t at = r.err.find(banner);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logLines(r.err.substr(0, at)), (std::vector<std::string>{
                                   "These are the configuration properties prefixed with kestrum.",
                                   "kestrum.customer-code: ab1234",
                                   "kestrum.end: ",
                                   "kestrum.options: a;b",
                                   "kestrum.proxy: http://me:xxxxx@proxy.example:3128",
                                   "kestrum.schema-version: 3",
                                   "kestrum.stage: staging",
                                   "kestrum.start: ",
                               }));
    EXPECT_EQ(r.err.substr(at + banner.size()), "onbekende instelling(en): default, kestrum.options\n");
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
}

// A configuration that fails validation is listed first, then every problem
// is reported at once under the banner with empty parentheses.
TEST_F(Startup, ValidationProblemsComeTogetherAfterTheListing) {
    writeConfig("kestrum.cfg",
                "[kestrum]\n"
                "customer-code = AB12345\n"
                "download-workers = 5\n"
                "[queue]\n"
                "segment-max-bytes = 1.5G\n");
    e2e::processResult r = run({});
    EXPECT_EQ(r.status, 1);
    const std::string banner = "Kestrum 5.0.0 ()\n";
    size_t at = r.err.find(banner);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(logLines(r.err.substr(0, at)).front(), "These are the configuration properties prefixed with kestrum.");
    EXPECT_EQ(r.err.substr(at + banner.size()),
              "[kestrum] stage is verplicht; gebruik development, staging of production\n"
              "[kestrum] customer-code moet voldoen aan formaat XX0000 of XX0000_0\n"
              "[kestrum] download-workers is ongeldig: waarde moet tussen 1 en 4 liggen\n"
              "[queue] segment-max-bytes is ongeldig: parsing \"1.5\": invalid syntax\n"
              "[kestrum] connector is verplicht\n");
}

// The DNS pre-check resolves the data server's host, or only the proxy's
// host when a proxy is configured. The hosts here have a label longer than
// DNS allows, so the resolver refuses them without sending any query.
TEST_F(Startup, DnsPreCheckNamesTheHostItCouldNotResolve) {
    const std::string label(70, 'x');
    const std::string dataHost = label + ".data.invalid";
    const std::string proxyHost = label + ".proxy.invalid";
    writeConfig("kestrum.cfg",
                "[kestrum]\n"
                "stage = development\n"
                "customer-code = AB1234\n"
                "connector = demo\n");
    // The version check before the pre-check stays on loopback: nothing
    // listens there, so it is only logged.
    const std::string noAdvisories = "CERT_RESOLVE_URL=http://127.0.0.1:1/public-api/certs/resolve";
    const std::string advice =
        "; this is usually a local computer or network configuration problem, not an Kestrum server problem. "
        "Check DNS";
    e2e::processResult direct = run({}, {"API_GATEWAY_URL=https://" + dataHost + "/v0/kestrum", noAdvisories});
    EXPECT_EQ(direct.status, 1);
    EXPECT_NE(direct.err.find("Kestrum 5.0.0 (development)\ncannot resolve Kestrum host \"" + dataHost + "\"" + advice +
                              ", network settings, or configure the required proxy: "),
              std::string::npos)
        << direct.err;

    e2e::processResult proxied =
        run({"--set", "kestrum.proxy=http://user:secret@" + proxyHost + ":3128"},
            {"API_GATEWAY_URL=https://" + dataHost + "/v0/kestrum", noAdvisories});
    EXPECT_EQ(proxied.status, 1);
    EXPECT_NE(proxied.err.find("cannot resolve configured proxy host \"" + proxyHost + "\"" + advice + ": "),
              std::string::npos)
        << proxied.err;
    EXPECT_EQ(proxied.err.find(dataHost), std::string::npos) << "only the proxy is resolved";
    EXPECT_EQ(proxied.err.find("secret"), std::string::npos);

    e2e::processResult noHost = run({}, {"API_GATEWAY_URL=localhost:8080", noAdvisories});
    EXPECT_EQ(noHost.status, 1);
    EXPECT_NE(noHost.err.find("cannot determine Kestrum host from \"localhost:8080\"\n"), std::string::npos)
        << noHost.err;
}

// A gateway or certificate service URL that the HTTP client refuses before
// it connects (a scheme other than http and https, a port above 65535) ends
// the start with status 1 and the refusal's own cause, also where the
// request is made again after the first failure. Each case enrols anew.
TEST_F(Startup, RefusedServiceURLEndsTheStartWithItsCause) {
    e2e::certServiceForRun certs;
    const std::string unsupported = "Protocol \"ftp\" not supported or disabled in libcurl";
    const std::string malformed = "URL using bad/illegal format or missing URL";
    auto gateway = [&](const std::string& url) {
        std::vector<std::string> env = certs.Env();
        env.push_back("API_GATEWAY_URL=" + url);
        return env;
    };
    auto certificateService = [](const std::string& url) {
        return std::vector<std::string>{"CERT_RESOLVE_URL=" + url, "API_GATEWAY_URL=http://127.0.0.1:1/v0/kestrum"};
    };
    struct tc {
        std::string name;
        std::vector<std::string> env;
        std::string end;  // how standard error ends
    };
    const tc cases[] = {
        {"ftp gateway", gateway("ftp://127.0.0.1:1/v0/kestrum"),
         "\nKestrum 5.0.0 (development)\nGet \"ftp://127.0.0.1:1/v0/kestrum/version\": " + unsupported + "\n"},
        {"gateway port", gateway("http://127.0.0.1:70000/v0/kestrum"),
         "\nKestrum 5.0.0 (development)\nGet \"http://127.0.0.1:70000/v0/kestrum/version\": " + malformed + "\n"},
        {"ftp certificate service", certificateService("ftp://127.0.0.1:1/public-api/certs/resolve"),
         " Kan certificaataanvraag niet versturen: Put \"ftp://127.0.0.1:1/public-api/certs/resolve\": " +
             unsupported + ".\n"},
        {"certificate service port", certificateService("http://127.0.0.1:70000/public-api/certs/resolve"),
         " Kan certificaataanvraag niet versturen: Put \"http://127.0.0.1:70000/public-api/certs/resolve\": " +
             malformed + ".\n"},
    };
    writeConfig("kestrum.cfg",
                "[kestrum]\n"
                "stage = development\n"
                "customer-code = AB1234\n"
                "connector = demo\n");
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "ssl");
        e2e::processResult r = run({}, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(c.end)) << r.err;
    }
}

// A TZ that names no zone of the time-zone database (a rule, a path) leaves
// the machine's zone at UTC; start-up says so once, after the listing, with
// TZ's value made harmless. A zone name, with or without the ":" that the C
// library allows, an empty TZ and none at all give no warning.
TEST_F(Startup, WarnsOnceWhenTZNamesNoKnownZone) {
    writeConfig("kestrum.cfg", "[kestrum]\nstage = staging\n");
    auto warning = [](const std::string& shown) {
        return "Warning: TZ=" + shown + " names no known time zone; local time is UTC";
    };
    struct tc {
        std::optional<std::string> tz;
        std::string warning;  // empty: none
    };
    const tc cases[] = {
        {"JST-9", warning("JST-9")},
        {":JST-9", warning(":JST-9")},
        {"CET-1CEST,M3.5.0,M10.5.0/3", warning("CET-1CEST,M3.5.0,M10.5.0/3")},
        {"Local", warning("Local")},
        {"Mars/Base\x1b[2J\r", warning("Mars/Base [2J ")},
        {"Europe/Amsterdam", ""},
        {":Europe/Amsterdam", ""},
        {"UTC", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.tz ? "TZ=" + *c.tz : "TZ unset");
        e2e::processResult r = run({}, {}, c.tz);
        EXPECT_EQ(r.status, 1);
        const size_t at = r.err.find("Kestrum 5.0.0 ()\n");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::vector<std::string> want = {"These are the configuration properties prefixed with kestrum.",
                                         "kestrum.stage: staging"};
        if (!c.warning.empty()) want.push_back(c.warning);
        EXPECT_EQ(logLines(r.err.substr(0, at)), want);
    }
}

}  // namespace
