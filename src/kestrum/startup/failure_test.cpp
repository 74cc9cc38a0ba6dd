#include "kestrum/startup/failure.h"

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

TEST(FailureBanner, NamesTheStageOutsideProduction) {
    struct tc {
        std::string stage;
        std::string want;
    };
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
    currentStage.clear();
}

TEST(FailureDeathTest, FailWritesBannerAndMessageAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fail(3, "%s\n\n%s", platform::New("bad"), "usage\n"), ::testing::ExitedWithCode(3),
                ::testing::Eq("Kestrum 5.0.0 ()\nbad\n\nusage\n\n"));
    EXPECT_EXIT(
        {
            currentStage = "production";
            fail(1, "%s", "line one\nline two");
        },
        ::testing::ExitedWithCode(1), ::testing::Eq("Kestrum 5.0.0\nline one\nline two\n"));
}

TEST(FailureDeathTest, FailWritesEveryLineTheLoggerHolds) {
    // The run's logger hands lines over in batches; the failure routine ends
    // the process at once, after every line logged before it, from any
    // thread, has reached the file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this body again from the start: it finds
    // the parent's path in the environment.
    const char* inherited = std::getenv("KESTRUM_FAIL_TEST_LOG");
    const std::string path = inherited ? inherited
                                       : (std::filesystem::temp_directory_path() /
                                          ("kestrum-fail-" + std::to_string(::getpid()) + ".log"))
                                             .string();
    ::setenv("KESTRUM_FAIL_TEST_LOG", path.c_str(), 1);
    EXPECT_EXIT(
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Never freed: the logger uses it until the process is gone.
            auto* file = std::make_unique<platform::io::FdWriter>(fd).release();
            platform::log::SetOutput(file, platform::log::Delivery::Batched);
            std::thread worker([] {
                for (int i = 0; i < 2000; ++i) platform::log::Printf("line %d", i);
            });
            worker.join();
            fail(2, "%s", "download completed with errors");
        },
        ::testing::ExitedWithCode(2), ::testing::EndsWith("download completed with errors\n"));
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::filesystem::remove(path);
    ::unsetenv("KESTRUM_FAIL_TEST_LOG");
    ASSERT_EQ(lines.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[size_t(i)].substr(20), "line " + std::to_string(i));
}

}  // namespace
}  // namespace kestrum
