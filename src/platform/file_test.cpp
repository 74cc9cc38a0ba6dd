#include "platform/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace platform {
namespace {

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrum-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    std::string dir_;
};

TEST_F(FileTest, ReadFileNamesTheOperationAndThePath) {
    const std::string text(100000, 'x');
    auto read = ReadFile(write("f.txt", text));
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(read.value(), text);

    auto missing = ReadFile(path("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "open " + path("missing") + ": No such file or directory");
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_TRUE(IsNotExist(Errorf("load: %w", missing.error())));

    auto directory = ReadFile(dir_);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().Message(), "read " + dir_ + ": Is a directory");
    EXPECT_FALSE(IsNotExist(directory.error()));
    ASSERT_NE(As<PathError>(directory.error()), nullptr);
    EXPECT_EQ(As<PathError>(directory.error())->Code(), EISDIR);
}

TEST_F(FileTest, ReadAllKeepsToItsLimit) {
    struct {
        const char* name;
        std::string path;
        bool tooLarge;
    } cases[] = {
        {"at the limit", write("at.txt", std::string(40000, 'a')), false},
        {"one byte over", write("over.txt", std::string(40001, 'a')), true},
        {"endless", "/dev/zero", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = File::Open(c.path, O_RDONLY);
        ASSERT_TRUE(file.ok()) << file.error().Message();
        auto data = file->ReadAll(40000);
        if (c.tooLarge) {
            ASSERT_FALSE(data.ok());
            EXPECT_EQ(data.error(), ErrFileTooLarge);
        } else {
            ASSERT_TRUE(data.ok()) << data.error().Message();
            EXPECT_EQ(data->size(), 40000u);
        }
    }
}

TEST_F(FileTest, CreatesWithTheModeLessTheMaskAndRefusesUseAfterClose) {
    const mode_t old = ::umask(027);
    auto file = File::Open(path("new.log"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::umask(old);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    auto written = file->Write("line\n");
    EXPECT_FALSE(written.err);
    EXPECT_EQ(written.n, 5u);
    EXPECT_FALSE(file->Close());
    EXPECT_FALSE(file->Close()) << "a second close is nothing";
    EXPECT_EQ(file->Write("more").err, io::ErrClosed);

    struct stat st {};
    ASSERT_EQ(::stat(path("new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile(path("new.log")).value(), "line\n");

    // The descriptor is not inherited by a child process.
    auto again = File::Open(path("new.log"), O_RDONLY);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(::fcntl(again->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    auto full = File::Open("/dev/full", O_WRONLY);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->Write("x").err.Message(), "write /dev/full: No space left on device");
}

TEST_F(FileTest, AtomicWriteReplacesInOneStepAndLeavesNothingOnFailure) {
    const std::string target = write("f.key", "old");
    const mode_t old = ::umask(077);
    Error err = WriteFileAtomic(target, "new", 0644);
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(target).value(), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The directory is not made: the temporary file cannot be created.
    err = WriteFileAtomic(path("missing/f.key"), "new", 0600);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("open " + path("missing/.f.key.tmp-"), 0), 0u) << err.Message();

    // What an interrupted write left goes; the target and other files stay.
    write(".f.key.tmp-123", "half");
    write(".f.key.tmp-x", "other");
    RemoveAtomicWriteLeftovers(target);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".f.key.tmp-x", "f.key"}));
}

}  // namespace
}  // namespace platform
