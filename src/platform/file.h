// Files by path: an owner of an open file descriptor, reading a whole file,
// writing all of a text, replacing a file in one step, making directories
// and removing a file.
//
// Every failure of the operating system is a PathError that names the
// operation and the path ("open kestrum.cfg: No such file or directory"),
// except a failed rename in WriteFileAtomic: that one names both paths
// ("rename <temporary> <target>: <reason>") and is a plain error.
// Every descriptor is opened with O_CLOEXEC, so that no child process
// inherits it, and every call but close is retried when a signal
// interrupts it (a close is not: the descriptor is gone either way).
//
// Thread-safety: a File is used by one thread at a time (an owner that shares
// one guards it with a lock); the free functions may run on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/io.h"

namespace platform {

// A failed operating-system call on a path: "<op> <path>: <reason>", the
// reason as strerror words the error number.
class PathError : public ErrorData {
public:
    PathError(std::string op, std::string path, int code)
        : op_(std::move(op)), path_(std::move(path)), code_(code) {}
    std::string Message() const override { return op_ + " " + path_ + ": " + Reason(); }
    const std::string& Op() const { return op_; }
    const std::string& Path() const { return path_; }
    int Code() const { return code_; }
    // strerror's text for the code.
    std::string Reason() const;

private:
    std::string op_;
    std::string path_;
    int code_;
};

Error NewPathError(std::string op, std::string path, int code);

// True when err is, or wraps, a PathError for a missing file (ENOENT).
bool IsNotExist(const Error& err);

// ReadAll found more than its limit; compared by identity.
extern const Error ErrFileTooLarge;

// An open file descriptor, closed when the File goes. Writes are io::Writer
// writes: all of the data, or an error. A closed (or moved-from) File
// refuses reads and writes with io::ErrClosed.
class File : public io::Writer {
public:
    // Opens path with the open(2) flags; perm is the mode of a file that
    // O_CREAT makes, less the process's file-creation mask.
    static Result<File> Open(std::string path, int flags, mode_t perm = 0);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override;

    int Fd() const { return fd_; }

    // fstat of the open file ("stat").
    Result<struct stat> Stat() const;

    // Reads from the current offset to the end of the file ("read"). More
    // than limit bytes give ErrFileTooLarge, after reading at most one chunk
    // past the limit, so that an endless file is not read into memory.
    Result<std::string> ReadAll(int64_t limit = std::numeric_limits<int64_t>::max());

    // Writes all of data ("write"); n says how much reached the file.
    io::IOResult Write(std::string_view data) override;

    // Closes the descriptor ("close"); a File that is not open is no error.
    Error Close();

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data in one step, with exactly the mode perm whatever
// the file-creation mask; the directory must exist. The data goes into a
// new temporary file beside the target, ".<base name>.tmp-<digits>", which
// is flushed, closed and renamed over the target; then the directory is
// flushed. On failure the temporary file is gone and the old target is
// unchanged; once the rename is done the write has succeeded, whatever the
// directory's flush gives. A file system that cannot flush (the flush fails
// with EINVAL) is no failure. flush is ::fsync but for tests, and reports
// failure as fsync does, with -1 and errno.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm, int (*flush)(int fd) = ::fsync);

// Makes dir and every missing parent with perm (less the file-creation mask),
// each failure as "mkdir <directory>: <reason>". A directory that exists, or
// that someone else makes meanwhile, is success; an existing non-directory
// is ENOTDIR.
Error MkdirAll(const std::string& dir, mode_t perm);

// Removes the file at path ("remove"); a missing file is success.
Error RemoveFile(const std::string& path);

// Removes the temporary files that an interrupted WriteFileAtomic of path
// left beside it (they can hold what a crash kept from the target). Best
// effort: a leftover that cannot be removed stays, and nothing is reported.
void RemoveAtomicWriteLeftovers(const std::string& path);

}  // namespace platform
