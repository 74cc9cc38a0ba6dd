#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/path.h"
#include "platform/text.h"

namespace platform {

std::string PathError::Reason() const { return std::strerror(code_); }

Error NewPathError(std::string op, std::string path, int code) {
    return MakeError<PathError>(std::move(op), std::move(path), code);
}

bool IsNotExist(const Error& err) {
    const PathError* p = As<PathError>(err);
    return p && p->Code() == ENOENT;
}

const Error ErrFileTooLarge = New("file is larger than the limit");

Result<File> File::Open(std::string path, int flags, mode_t perm) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return NewPathError("open", std::move(path), errno);
    return File(fd, std::move(path));
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // A close failure has no one to tell here; Close() is the road for
        // an owner that cares.
        IgnoreError(Close());
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// The owner that wanted a close result called Close() already.
File::~File() { IgnoreError(Close()); }

Result<struct stat> File::Stat() const {
    struct stat st {};
    if (fd_ < 0) return io::ErrClosed;
    if (::fstat(fd_, &st) != 0) return NewPathError("stat", path_, errno);
    return st;
}

Result<std::string> File::ReadAll(int64_t limit) {
    if (fd_ < 0) return io::ErrClosed;
    std::string data;
    constexpr size_t chunk = 16384;
    for (;;) {
        const size_t used = data.size();
        data.resize(used + chunk);
        ssize_t n = ::read(fd_, data.data() + used, chunk);
        if (n < 0) {
            data.resize(used);
            if (errno == EINTR) continue;
            return NewPathError("read", path_, errno);
        }
        data.resize(used + static_cast<size_t>(n));
        if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(limit)) return ErrFileTooLarge;
        if (n == 0) return data;
    }
}

io::IOResult File::Write(std::string_view data) {
    if (fd_ < 0) return {0, io::ErrClosed};
    io::FdWriteResult written = io::WriteAllToFd(fd_, data);
    if (written.code != 0) return {written.n, NewPathError("write", path_, written.code)};
    return {written.n, Error()};
}

Error File::Close() {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    fd_ = -1;
    // Not retried on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) != 0) return NewPathError("close", path_, errno);
    return Error();
}

Result<std::string> ReadFile(const std::string& path) {
    auto file = File::Open(path, O_RDONLY);
    if (!file.ok()) return file.error();
    return file->ReadAll();
}

namespace {

// The start of the names WriteFileAtomic gives its temporary files for
// path; random digits follow.
std::string temporaryPrefix(const std::string& path) { return "." + BaseName(path) + ".tmp-"; }

bool isTemporaryOf(std::string_view name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Flushes the directory so that a rename into it survives a crash. File
// systems that cannot flush a directory report EINVAL; there is nothing more
// to do on them.
Error syncDir(const std::string& dir) {
    auto d = File::Open(dir, O_RDONLY | O_DIRECTORY);
    if (!d.ok()) return d.error();
    if (::fsync(d->Fd()) != 0 && errno != EINVAL) return NewPathError("sync", dir, errno);
    return Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm, int (*flush)(int fd)) {
    const std::string dir = DirName(path);

    std::random_device random;
    std::string tmp;
    Result<File> opened = Error();
    for (int attempt = 0; attempt < 10000; ++attempt) {
        tmp = JoinPath({dir, temporaryPrefix(path) + std::to_string(random())});
        opened = File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        const PathError* taken = As<PathError>(opened.error());
        if (opened.ok() || !taken || taken->Code() != EEXIST) break;
    }
    if (!opened.ok()) return opened.error();
    File& file = opened.value();

    auto fail = [&](Error err) {
        IgnoreError(file.Close());  // the failure that matters is err
        ::unlink(tmp.c_str());
        return err;
    };
    if (Error err = file.Write(data).err) return fail(err);
    // Set explicitly: the file-creation mask must not apply.
    if (::fchmod(file.Fd(), perm) != 0) return fail(NewPathError("chmod", tmp, errno));
    // The content must be on disk before the rename makes it the target, or
    // a crash could leave an empty target in place of the old one. A file
    // system that cannot flush reports EINVAL, as for the directory below:
    // there is nothing more to do on it.
    if (flush(file.Fd()) != 0 && errno != EINVAL) return fail(NewPathError("sync", tmp, errno));
    if (Error err = file.Close()) return fail(err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int code = errno;
        return fail(Errorf("rename %s %s: %s", tmp, path, std::strerror(code)));
    }
    // And the rename itself should reach the disk before the caller goes on
    // (a caller may remove the file this one replaces next). The target is
    // replaced already, so a failed directory flush cannot make the write a
    // failure: callers take a failure to mean that the old file is still
    // there.
    IgnoreError(syncDir(dir));
    return Error();
}

Error MkdirAll(const std::string& dir, mode_t perm) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error();
        return NewPathError("mkdir", dir, ENOTDIR);
    }
    std::string parent = DirName(dir);
    if (parent != dir && parent != "." && parent != "/") {
        if (Error err = MkdirAll(parent, perm)) return err;
    }
    if (::mkdir(dir.c_str(), perm) != 0) {
        int code = errno;
        // Made meanwhile by someone else, or "." and ".." forms.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
        return NewPathError("mkdir", dir, code);
    }
    return Error();
}

Error RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return NewPathError("remove", path, errno);
    return Error();
}

void RemoveAtomicWriteLeftovers(const std::string& path) {
    const std::string dir = DirName(path);
    const std::string prefix = temporaryPrefix(path);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> leftovers;
    while (const dirent* e = ::readdir(d)) {
        if (isTemporaryOf(e->d_name, prefix)) leftovers.push_back(JoinPath({dir, e->d_name}));
    }
    ::closedir(d);
    for (const std::string& leftover : leftovers) static_cast<void>(::unlink(leftover.c_str()));
}

}  // namespace platform
