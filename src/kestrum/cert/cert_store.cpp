#include "kestrum/cert/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "kestrum/cert/cert_crypto.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;

namespace {

// A failed operating-system call on a path: "open ssl/active/x.key: No such
// file or directory".
class pathError : public platform::ErrorData {
public:
    pathError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
    std::string Message() const override { return op_ + " " + path_ + ": " + std::strerror(code_); }
    int Code() const { return code_; }

private:
    std::string op_;
    std::string path_;
    int code_;
};

Error osError(std::string op, std::string path, int code) {
    return platform::MakeError<pathError>(std::move(op), std::move(path), code);
}

bool isNotExist(const Error& err) {
    const pathError* p = platform::As<pathError>(err);
    return p && p->Code() == ENOENT;
}

// The shortest lexically equal form of a slash-separated path: repeated
// separators, "." elements and inner ".." elements removed; "." for nothing.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const size_t n = path.size();
    std::string out;
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; ++r) out += path[r];
        }
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined.append(p);
    }
    return joined.empty() ? std::string() : cleanPath(joined);
}

std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return cleanPath(std::string_view(path).substr(0, slash + 1));
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

platform::Result<std::string> readFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return osError("open", path, errno);
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return osError("read", path, code);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Creates dir and every missing parent with perm (less the file-creation
// mask); an existing directory is success.
Error mkdirAll(const std::string& dir, mode_t perm) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Error();
        return osError("mkdir", dir, ENOTDIR);
    }
    std::string parent = dirName(dir);
    if (parent != dir && parent != "." && parent != "/") {
        if (Error err = mkdirAll(parent, perm)) return err;
    }
    if (::mkdir(dir.c_str(), perm) != 0) {
        int code = errno;
        // Made meanwhile by someone else, or "." and ".." forms.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
        return osError("mkdir", dir, code);
    }
    return Error();
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
}

// Flushes the directory so that a rename into it survives a crash. File
// systems that cannot flush a directory report EINVAL; there is nothing more
// to do on them.
Error syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return osError("open", dir, errno);
    Error err;
    if (::fsync(fd) != 0 && errno != EINVAL) err = osError("sync", dir, errno);
    ::close(fd);
    return err;
}

// The name of writeFileAtomic's temporary files for path, up to the random
// digits: ".<base name>.tmp-".
std::string temporaryPrefix(const std::string& path) { return "." + baseName(path) + ".tmp-"; }

bool isTemporaryOf(std::string_view name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Removes a file; a missing file is success.
Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
    return Error();
}

}  // namespace

certificatePaths certificateStorePaths(std::string_view storeDir, std::string_view commonName) {
    std::string key = std::string(commonName) + ".key";
    std::string pem = std::string(commonName) + ".pem";
    certificatePaths p;
    p.commonName = std::string(commonName);
    p.activeKeyFile = joinPath({storeDir, "ssl", "active", key});
    p.activeCertFile = joinPath({storeDir, "ssl", "active", pem});
    p.pendingKeyFile = joinPath({storeDir, "ssl", "pending", key});
    return p;
}

activeCertificateFiles loadActiveCertificateFiles(const certificatePaths& paths) {
    activeCertificateFiles files;
    platform::Result<std::string> key = readFile(paths.activeKeyFile);
    if (!key.ok()) {
        if (!isNotExist(key.error())) {
            platform::log::Printf("Kan actief sleutel bestand niet lezen (%s): %s", paths.activeKeyFile, key.error());
            files.failed = true;
            return files;
        }
    } else {
        files.key = std::move(key.value());
    }
    platform::Result<std::string> cert = readFile(paths.activeCertFile);
    if (!cert.ok()) {
        if (!isNotExist(cert.error())) {
            platform::log::Printf("Kan actief certificaat bestand niet lezen (%s): %s", paths.activeCertFile,
                                  cert.error());
            files.key.reset();
            files.failed = true;
            return files;
        }
    } else {
        files.cert = std::move(cert.value());
    }
    return files;
}

pendingKeyResult loadOrGeneratePendingKey(const std::string& pendingKeyFile) {
    platform::Result<std::string> stored = readFile(pendingKeyFile);
    if (stored.ok()) return {std::move(stored.value()), Error()};
    if (!isNotExist(stored.error())) return {std::string(), stored.error()};

    platform::Result<std::string> key = generateKey();
    if (!key.ok()) return {std::string(), key.error()};
    if (Error err = mkdirAll(dirName(pendingKeyFile), 0700)) return {std::string(), err};
    Error err = writeFileAtomic(pendingKeyFile, key.value(), 0600);
    return {std::move(key.value()), err};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
    return writeFileAtomicWithFlush(path, data, perm, ::fsync);
}

Error writeFileAtomicWithFlush(const std::string& path, std::string_view data, mode_t perm, int (*flush)(int fd)) {
    const std::string dir = dirName(path);
    if (Error err = mkdirAll(dir, 0700)) return err;

    std::random_device random;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        tmp = joinPath({dir, temporaryPrefix(path) + std::to_string(random())});
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return osError("open", tmp, errno);

    auto fail = [&](Error err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    };
    if (Error err = writeAll(fd, data, tmp)) return fail(err);
    // Set explicitly: the file-creation mask must not apply.
    if (::fchmod(fd, perm) != 0) return fail(osError("chmod", tmp, errno));
    // The content must be on disk before the rename makes it the target, or
    // a crash could leave an empty target in place of the old one. A file
    // system that cannot flush reports EINVAL, as for the directory below:
    // there is nothing more to do on it.
    if (flush(fd) != 0 && errno != EINVAL) return fail(osError("sync", tmp, errno));
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(osError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int code = errno;
        return fail(Errorf("rename %s %s: %s", tmp, path, std::strerror(code)));
    }
    // And the rename itself should reach the disk before the caller goes on
    // (a promotion removes the pending key next). The target is replaced
    // already, so a failed directory flush cannot make the write a failure:
    // callers take a failure to mean that the old file is still there.
    platform::IgnoreError(syncDir(dir));
    return Error();
}

void removeLeftoverTemporaries(const certificatePaths& paths) {
    for (const std::string* file : {&paths.activeKeyFile, &paths.activeCertFile, &paths.pendingKeyFile}) {
        const std::string dir = dirName(*file);
        const std::string prefix = temporaryPrefix(*file);
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        std::vector<std::string> leftovers;
        while (const dirent* e = ::readdir(d)) {
            if (isTemporaryOf(e->d_name, prefix)) leftovers.push_back(joinPath({dir, e->d_name}));
        }
        ::closedir(d);
        // Best effort: a leftover that cannot go changes nothing for the store.
        for (const std::string& leftover : leftovers) (void)::unlink(leftover.c_str());
    }
}

Error removeActiveCertificate(const certificatePaths& paths) { return removeFile(paths.activeCertFile); }

bool removeActiveKey(const std::string& activeKeyFile) {
    if (Error err = removeFile(activeKeyFile)) {
        platform::log::Printf(
            "Het verwijderen van de actieve sleutel is mislukt, probeer deze handmatig te verwijderen: %s.", err);
        return false;
    }
    return true;
}

bool removeActiveCertificateAndKey(const certificatePaths& paths) {
    if (Error err = removeActiveCertificate(paths)) {
        platform::log::Printf(
            "Het verwijderen van het actieve certificaat is mislukt, probeer deze handmatig te verwijderen: %s.", err);
        return false;
    }
    return removeActiveKey(paths.activeKeyFile);
}

void removePendingKeys(const std::string& pendingKeyFile) {
    if (Error err = removeFile(pendingKeyFile)) {
        platform::log::Printf(
            "Kan ongeldige key in behandeling niet verwijderen (%s): %s. Verwijder dit bestand handmatig en start "
            "Kestrum opnieuw",
            pendingKeyFile, err);
    }
}

certificateResult promoteResolvedCertificate(const certificatePaths& paths, std::string_view pendingKeyPEM,
                                             std::string_view certPEM, const platform::Time& now) {
    namespace log = platform::log;
    certificateResult stop{TLSClientCertificate(), true};

    loadedCertificate loaded = loadCertificate(pendingKeyPEM, certPEM, paths.commonName, now);
    if (loaded.state != certificateValid && loaded.state != certificateExpiringSoon) return stop;

    if (Error err = writeFileAtomic(paths.activeCertFile, certPEM, 0644)) {
        log::Printf("Kan actief certificaat niet wegschrijven: %s", err);
        return stop;
    }
    if (Error err = writeFileAtomic(paths.activeKeyFile, pendingKeyPEM, 0600)) {
        log::Printf("Kan actieve sleutel niet wegschrijven: %s", err);
        log::Print("Certificaatpromotie is niet volledig afgerond.");
        log::Printf("Het actieve certificaat staat in %s, maar de bijbehorende actieve sleutel kon niet naar %s "
                    "worden geschreven.",
                    paths.activeCertFile, paths.activeKeyFile);
        log::Printf("Herstel handmatig door de pending sleutel %s naar %s te kopiëren en start Kestrum opnieuw.",
                    paths.pendingKeyFile, paths.activeKeyFile);
        return stop;
    }
    if (Error err = removeFile(paths.pendingKeyFile)) {
        log::Printf("Kan pending sleutel niet verwijderen: %s", err);
        log::Print("Certificaatpromotie is afgerond, maar de pending sleutel kon niet worden opgeruimd.");
        log::Printf("Verwijder %s handmatig en start Kestrum opnieuw.", paths.pendingKeyFile);
        log::Printf("Laat %s en %s staan.", paths.activeKeyFile, paths.activeCertFile);
        return stop;
    }
    log::Printf("Het certificaat is succesvol ontvangen. Het is geldig tot %s.", certificateExpiry(certPEM).FormatDate());
    return {std::move(loaded.certificate), false};
}

}  // namespace kestrum
