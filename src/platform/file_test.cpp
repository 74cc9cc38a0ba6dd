/*
 * Exercises the file layer in a real temporary directory: whole-file reads and ReadAll's limit,
 * creation modes and use after close, MkdirAll and RemoveFile, and WriteFileAtomic with flushes
 * that fail. Messages are checked word for word, since IsNotExist and As rely on the PathError
 * beneath them.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text.h"
#include "testing/files.h"

namespace platform {
namespace {

using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The names in dir, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the permission, set-id and sticky bits and drops the file type, so results compare with
// octal modes.
unsigned permissions(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FileTest, ReadFileNamesTheOperationAndThePath) {
    TempDir dir;
    // 100000 bytes span several 16384-byte chunks, so ReadAll has to loop and grow its buffer.
    const std::string text(100000, 'x');
    auto read = ReadFile(dir.Write("f.txt", text));
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(read.value(), text);

    auto missing = ReadFile(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message(), "open " + dir / "missing" + ": No such file or directory");
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_TRUE(IsNotExist(Errorf("load: %w", missing.error())));

    // Opening a directory read-only succeeds; the read then fails with EISDIR, so the error names
    // read, not open.
    auto directory = ReadFile(dir.Path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().Message(), "read " + dir.Path() + ": Is a directory");
    EXPECT_FALSE(IsNotExist(directory.error()));
    ASSERT_NE(As<PathError>(directory.error()), nullptr);
    EXPECT_EQ(As<PathError>(directory.error())->Code(), EISDIR);
}

TEST(FileTest, ReadAllKeepsToItsLimit) {
    TempDir dir;
    struct {
        const char* name;
        std::string path;
        bool tooLarge;
    } cases[] = {
        {"at the limit", dir.Write("at.txt", std::string(40000, 'a')), false},
        {"one byte over", dir.Write("over.txt", std::string(40001, 'a')), true},
        {"endless", "/dev/zero", true},
    };
    // With chunks of 16384: the 40001-byte file passes 16384 and 32768, reaches 40001 on the third
    // read and fails; /dev/zero never ends and fails at 49152; the 40000-byte file stops on a read
    // of 0 at exactly 40000.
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

TEST(FileTest, CreatesWithTheModeLessTheMaskAndRefusesUseAfterClose) {
    TempDir dir;
    // Mask 027 turns 0666 into 0640, checked below.
    const mode_t old = ::umask(027);
    auto file = File::Open(dir / "new.log", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::umask(old);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    auto written = file->Write("line\n");
    EXPECT_FALSE(written.err);
    EXPECT_EQ(written.n, 5u);
    EXPECT_FALSE(file->Close());
    EXPECT_FALSE(file->Close()) << "a second close is nothing";
    EXPECT_EQ(file->Write("more").err, io::ErrClosed);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile(dir / "new.log").value(), "line\n");

    // The descriptor is not inherited by a child process.
    auto again = File::Open(dir / "new.log", O_RDONLY);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(::fcntl(again->Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Every write to /dev/full fails with ENOSPC, reported as a PathError for write.
    auto full = File::Open("/dev/full", O_WRONLY);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->Write("x").err.Message(), "write /dev/full: No space left on device");
}

TEST(FileTest, MkdirAllMakesTheMissingParentsAndRemoveFileAMissingFileIsNoError) {
    TempDir dir;
    // Mask 022 removes nothing from 0750, so the modes below show that each made parent got perm.
    const mode_t old = ::umask(022);
    Error made = MkdirAll(dir / "a/b/c", 0750);
    ::umask(old);
    ASSERT_FALSE(made) << made.Message();
    EXPECT_EQ(permissions(dir / "a"), 0750u);
    EXPECT_EQ(permissions(dir / "a/b/c"), 0750u);
    EXPECT_FALSE(MkdirAll(dir / "a/b", 0700)) << "an existing directory";
    // stat resolves the dot forms to an existing directory, so nothing is made.
    EXPECT_FALSE(MkdirAll(dir / "a/b/./c/..", 0700)) << "dot forms of an existing one";

    const std::string file = dir.Write("plain", "x");
    EXPECT_EQ(MkdirAll(file, 0700).Message(), "mkdir " + file + ": Not a directory");
    // stat of a path below a file fails, so the recursion reaches the file itself and reports
    // ENOTDIR for it, not for the child.
    EXPECT_EQ(MkdirAll(file + "/below", 0700).Message(), "mkdir " + file + ": Not a directory");

    EXPECT_FALSE(RemoveFile(file));
    EXPECT_THAT(namesIn(dir.Path()), ElementsAre("a"));
    EXPECT_FALSE(RemoveFile(file)) << "already gone";
    // unlink refuses a directory with EISDIR on Linux, which is neither success nor a missing
    // file.
    Error directory = RemoveFile(dir / "a");
    EXPECT_EQ(directory.Message(), "remove " + dir / "a" + ": Is a directory");
    EXPECT_FALSE(IsNotExist(directory));
}

TEST(FileTest, AtomicWriteReplacesInOneStepAndLeavesNothingOnFailure) {
    TempDir dir;
    const std::string target = dir.Write("f.key", "old");
    // Mask 077 would cut 0644 to 0600 at creation; the mode still comes out 0644 because
    // WriteFileAtomic sets it with fchmod.
    const mode_t old = ::umask(077);
    Error err = WriteFileAtomic(target, "new", 0644);
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(target).value(), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The directory is not made: the temporary file cannot be created.
    err = WriteFileAtomic(dir / "missing/f.key", "new", 0600);
    ASSERT_TRUE(err);
    // Creating the temporary file fails with ENOENT, not EEXIST, so no other name is tried and
    // that open error is returned.
    EXPECT_EQ(err.Message().rfind("open " + dir / "missing/.f.key.tmp-", 0), 0u) << err.Message();

    // What an interrupted write left goes; the target and other files stay.
    dir.Write(".f.key.tmp-123", "half");
    // Not all digits after the prefix, so this name is no leftover.
    dir.Write(".f.key.tmp-x", "other");
    RemoveAtomicWriteLeftovers(target);
    EXPECT_EQ(namesIn(dir.Path()), (std::vector<std::string>{".f.key.tmp-x", "f.key"}));
}

// fsync on a pipe: the kernel's own EINVAL for a file that cannot be
// flushed. No file system that a test directory can be on here refuses
// fsync on a regular file, so the flush of WriteFileAtomic is given.
int flushRefusedWithEINVAL(int) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    int r = ::fsync(p[1]);
    // Saved because the closes below may overwrite errno.
    int code = errno;
    ::close(p[0]);
    ::close(p[1]);
    errno = code;
    return r;
}

// A flush failing with EIO, which WriteFileAtomic must report as a failure.
int flushFailsWithEIO(int) {
    errno = EIO;
    return -1;
}

TEST(WriteFileAtomic, AFileSystemThatCannotFlushIsNoFailure) {
    // Confirms first that fsync of a pipe gives EINVAL here, the premise of
    // flushRefusedWithEINVAL.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    errno = 0;
    EXPECT_EQ(::fsync(p[1]), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(p[0]);
    ::close(p[1]);

    TempDir dir;
    std::string key = dir.Write("ssl/active/cn.key", "old key");
    Error err = WriteFileAtomic(key, "new key", 0600, flushRefusedWithEINVAL);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testsupport::ReadFile(key), "new key");
    EXPECT_EQ(permissions(key), 0600u);
    // Only the target is left: the temporary file was renamed onto it.
    EXPECT_THAT(namesIn(dir / "ssl/active"), ElementsAre("cn.key"));

    // Any other flush failure is one: the old file stays, the temporary goes.
    err = WriteFileAtomic(key, "newer key", 0600, flushFailsWithEIO);
    ASSERT_TRUE(err);
    // The failure names sync and the temporary path, and the target keeps the earlier write's
    // content.
    EXPECT_THAT(err.Message(), StartsWith("sync " + dir.Path() + "/ssl/active/.cn.key.tmp-"));
    EXPECT_THAT(err.Message(), HasSubstr(": Input/output error"));
    EXPECT_EQ(testsupport::ReadFile(key), "new key");
    EXPECT_THAT(namesIn(dir / "ssl/active"), ElementsAre("cn.key"));
}

}  // namespace
}  // namespace platform
