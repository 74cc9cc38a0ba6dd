/*
 * Tests the start-up helpers: the exact usage text, the exit status for each kind of error, the
 * banner for each stage, the standard error output and exit status of the failure routine, and
 * what splitURL makes of accepted and refused URL texts. The banner test sets the shared
 * currentStage case by case and clears it afterwards, so later tests see the empty stage.
 * Death-test bodies run in a child process, so state they change there never reaches the parent;
 * the logger test therefore passes its file path through the environment and reads the file back
 * in the parent.
 */
#include "kestrum/config/helpers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/config/version.h"
#include "platform/log.h"

namespace kestrum {
namespace {

using platform::Errorf;

// The program path appears in the first line exactly as passed.
TEST(Helpers, Usage) {
    EXPECT_EQ(cliUsage("./bin/kestrum"),
              "Usage: ./bin/kestrum [options]\n"
              "\n"
              "Options:\n"
              "  --config <path>             Path to an existing .cfg INI configuration file (default: kestrum.cfg)\n"
              "  --set section.key=value     Override a configuration value; may be repeated\n"
              "  --list-versions             List available schema versions\n"
              "\n"
              "Environment:\n"
              "  KESTRUM_<SECTION>_<OPTION>    Override a configuration value; --set takes precedence\n");
    // The program path is text, not a format.
    EXPECT_THAT(cliUsage("%s%d"), ::testing::StartsWith("Usage: %s%d [options]\n"));
}

TEST(Helpers, ExitCode) {
    EXPECT_EQ(errDownloadCompletedWithErrors.Message(), "download completed with errors");
    EXPECT_EQ(errDownloadSucceededReportFailed.Message(),
              "download completed successfully, but writing the report failed");
    // A join of both sentinels checks the order of exitCode's tests.
    platform::Error both = platform::Join({errDownloadSucceededReportFailed, errDownloadCompletedWithErrors});
    struct tc {
        platform::Error err;
        int want;
    };
    // Wrapping with %w keeps the sentinel reachable through any depth; formatting it with %s keeps
    // only its text and gives 1.
    const tc cases[] = {
        {platform::Error(), 0},
        {platform::New("boom"), 1},
        {errDownloadCompletedWithErrors, 2},
        {Errorf("run: %w", Errorf("inner: %w", errDownloadCompletedWithErrors)), 2},
        {errDownloadSucceededReportFailed, 3},
        {Errorf("x: %w", errDownloadSucceededReportFailed), 3},
        // The errors check comes first.
        {both, 2},
        // Text alone does not match.
        {platform::New("download completed with errors"), 1},
        {Errorf("x: %s", errDownloadCompletedWithErrors), 1},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.err.Message());
        EXPECT_EQ(exitCode(c.err), c.want);
    }
}

TEST(Helpers, Banner) {
    struct tc {
        std::string stage;
        std::string want;
    };
    // Each case sets the shared currentStage, which failureBanner reads on every call.
    const tc cases[] = {
        {"", "Kestrum 5.0.0 ()\n"},
        {"staging", "Kestrum 5.0.0 (staging)\n"},
        {"local", "Kestrum 5.0.0 (local)\n"},
        {"production", "Kestrum 5.0.0\n"},
    };
    for (const tc& c : cases) {
        currentStage = c.stage;
        EXPECT_EQ(failureBanner(), c.want);
    }
    // Reset so that later tests see the empty stage they expect.
    currentStage.clear();
}

TEST(HelpersDeathTest, FailWritesBannerAndMessageAndExits) {
    // With the threadsafe style the child re-runs the test binary rather than forking, so it
    // starts clean even when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // fail formats "%s\n\n%s" with an error and a text, and failWith adds one more line end, which
    // gives the two newlines after "usage".
    EXPECT_EXIT(fail(3, "%s\n\n%s", platform::New("bad"), "usage\n"), ::testing::ExitedWithCode(3),
                ::testing::Eq("Kestrum 5.0.0 ()\nbad\n\nusage\n\n"));
    // The stage is set inside the child, so it changes only the child's banner.
    EXPECT_EXIT(
        {
            currentStage = "production";
            fail(1, "%s", "line one\nline two");
        },
        ::testing::ExitedWithCode(1), ::testing::Eq("Kestrum 5.0.0\nline one\nline two\n"));
}

TEST(HelpersDeathTest, FailWritesEveryLineTheLoggerHolds) {
    // The run's logger hands lines over in batches; the failure routine ends
    // the process at once, after every line logged before it, from any
    // thread, has reached the file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this body again from the start: it finds
    // the parent's path in the environment.
    const char* inherited = std::getenv("KESTRUM_FAIL_TEST_LOG");
    // The name carries the parent's process id; the re-run child has a different one, so without
    // the environment value it would write to a file the parent never reads.
    const std::string path = inherited ? inherited
                                       : (std::filesystem::temp_directory_path() /
                                          ("kestrum-fail-" + std::to_string(::getpid()) + ".log"))
                                             .string();
    ::setenv("KESTRUM_FAIL_TEST_LOG", path.c_str(), 1);
    // In the child the logger writes to the file in batches; 2000 lines are logged from another
    // thread, which is joined before fail, so every line must be in the file by the time failWith
    // has ended the process.
    EXPECT_EXIT(
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            auto* file = new platform::io::FdWriter(fd);
            platform::log::SetOutput(file, platform::log::Delivery::Batched);
            std::thread worker([] {
                for (int i = 0; i < 2000; ++i) platform::log::Printf("line %d", i);
            });
            worker.join();
            fail(2, "%s", "download completed with errors");
        },
        ::testing::ExitedWithCode(2), ::testing::EndsWith("download completed with errors\n"));
    // Read back in the parent once the child has exited.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::filesystem::remove(path);
    ::unsetenv("KESTRUM_FAIL_TEST_LOG");
    // Every line, none lost or repeated.
    ASSERT_EQ(lines.size(), 2000u);
    // The first 20 bytes of each line are skipped as the logger's prefix; the rest must be "line
    // <i>", in order.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[size_t(i)].substr(20), "line " + std::to_string(i));
}

TEST(Helpers, ParseURL) {
    struct tc {
        std::string text;
        std::string scheme, host, hostname, port, user;
        bool hasPassword;
    };
    // host keeps the port and brackets as written while hostname drops both; the scheme is
    // lower-cased, the host keeps its case, and query and fragment are ignored.
    const tc cases[] = {
        {"https://tidewell.example/v0/kestrum", "https", "tidewell.example", "tidewell.example", "", "", false},
        {"http://localhost:8080/v0", "http", "localhost:8080", "localhost", "8080", "", false},
        {"http://u:p@[::1]:3128", "http", "[::1]:3128", "::1", "3128", "u", true},
        {"http://[fe80::1]/", "http", "[fe80::1]", "fe80::1", "", "", false},
        {"HTTP://Host.Example?x=1#f", "http", "Host.Example", "Host.Example", "", "", false},
        {"http://host:/x", "http", "host:", "host", "", "", false},
        {"http://user@host", "http", "host", "host", "", "user", false},
        {"http:///path", "http", "", "", "", "", false},
        {"http://:8080", "http", ":8080", "", "8080", "", false},
        {"localhost:8080", "localhost", "", "", "", "", false},  // opaque: no host
        {"mailto:a@b", "mailto", "", "", "", "", false},
        {"//host/x", "", "host", "host", "", "", false},
        {"/just/a/path", "", "", "", "", "", false},
        {"", "", "", "", "", "", false},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = splitURL(c.text);
        ASSERT_TRUE(u.ok()) << u.error().Message();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->hostname, c.hostname);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->user, c.user);
        EXPECT_EQ(u->hasPassword, c.hasPassword);
    }
    // Each refused text reaches a different check in splitURL.
    const char* bad[] = {
        "127.0.0.1:8080",        // colon in the first segment, no scheme
        "://host",               // missing scheme
        "http://host:80a",       // port not a number
        "http://[::1",           // unclosed bracket
        "http://[::1]x",         // junk after bracket
        "http://host/%zz",       // bad escape
        "http://ho\nst",         // control character
    };
    for (const char* b : bad) EXPECT_FALSE(splitURL(b).ok()) << b;
}

}  // namespace
}  // namespace kestrum
