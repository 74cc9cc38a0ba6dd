/*
 * Runs a throwaway MariaDB server for tests. Start finds mariadb-install-db and mariadbd on the
 * search path, builds a data directory in a new temporary folder, launches the server on a free
 * loopback port and polls until that port accepts connections. The object keeps the folder, socket
 * path, port and process id. Run and CreateDatabase drive the server through the mariadb client
 * over TCP, and Stop, which the destructor also calls, ends the process and deletes the folder.
 * SharedMariaDB starts one server per process on first use, under a mutex, and caches either the
 * server or the start error.
 */
#include "testing/mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/mutex.h"
#include "platform/text.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace kestrum::testing {

namespace fs = std::filesystem;
using platform::Errorf;
using platform::Error;
using platform::Result;

namespace {

// Returns the first executable called name in the PATH directories, with /usr/sbin, /usr/bin,
// /sbin and /bin searched after them so daemons outside a user's PATH are still found; empty
// segments are skipped, and an empty result means nothing was found.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream ss(dirs);
    std::string d;
    while (std::getline(ss, d, ':')) {
        if (d.empty()) continue;
        fs::path p = fs::path(d) / name;
        if (access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "";
}

// Starts a program with its output going to logPath; with dieWithParent the
// child is killed when this process ends.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& logPath, bool dieWithParent,
                    const std::string& stdinPath = "/dev/null") {
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect: then getppid no longer matches, and the child exits with 127 instead of outliving
    // it.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return Errorf("fork: %s", std::string(strerror(errno)));
    if (pid == 0) {
        if (dieWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
        }
        // A failed open leaves the inherited descriptor in place. The log is opened for appending,
        // so the server attempts in Start that share one log keep the earlier attempts' text.
        int in = open(stdinPath.c_str(), O_RDONLY);
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a full path, as findProgram gives;
        // _exit(127) runs only if exec fails, and waitExit then reports 127.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A normal exit gives its status, and death by a signal gives 128 plus the signal number, so
    // SIGKILL (9) gives 137; -1 means waitpid failed for a reason other than an interrupt.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Keeps error messages short: a 5000-character log yields only its last 2000 characters.
std::string tail(const std::string& s, size_t n = 2000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Binds port 0 on loopback so the kernel picks an unused port, reads that port back and releases
// it. Another process may take it before mariadbd binds, which the retry loop in Start absorbs; 0
// means no socket or port was available.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

bool portAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Start() {
    std::string installDb = findProgram("mariadb-install-db");
    std::string mariadbd = findProgram("mariadbd");
    if (installDb.empty() || mariadbd.empty()) {
        return platform::New("mariadb-install-db or mariadbd not found (install mariadb-server)");
    }
    std::string tmpl = (fs::temp_directory_path() / "kestrum-mariadb-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl becomes the path of the created folder, and
    // every later path is built from it.
    if (!mkdtemp(tmpl.data())) return Errorf("mkdtemp: %s", std::string(strerror(errno)));
    // From here on, an early return destroys s, and because dir_ is set its destructor removes the
    // temporary folder.
    auto s = std::make_unique<MariaDBServer>(constructionKey());
    s->dir_ = tmpl;
    s->socket_ = tmpl + "/mysqld.sock";
    std::string data = tmpl + "/data";
    std::string installLog = tmpl + "/install.log";
    // A private tmpdir: a starting server removes the temporary-table files it
    // finds in its tmpdir, which would break servers of parallel test runs.
    std::string tmpdir = tmpl + "/tmp";
    std::error_code ec;
    fs::create_directories(tmpdir, ec);
    auto pid = spawn({installDb, "--no-defaults", "--auth-root-authentication-method=normal", "--skip-test-db",
                      "--datadir=" + data, "--user=root", "--tmpdir=" + tmpdir},
                     installLog, true);
    if (!pid.ok()) return pid.error();
    // The data directory must be installed with status 0 before any server starts; otherwise the
    // tail of install.log goes into the error.
    if (int rc = waitExit(pid.value()); rc != 0) {
        return Errorf("mariadb-install-db failed with status %d: %s", rc, tail(::testsupport::ReadFile(installLog)));
    }
    std::string log = tmpl + "/server.log";
    // Up to three ports are tried. After each failed attempt pid_ is reset to -1, so neither the
    // next attempt nor Stop signals a process that was already reaped.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = freePort();
        if (!port) return platform::New("no free loopback port for the MariaDB server");
        auto spid = spawn({mariadbd, "--no-defaults", "--datadir=" + data, "--socket=" + s->socket_,
                           "--port=" + std::to_string(port), "--bind-address=127.0.0.1", "--user=root",
                           "--skip-log-bin", "--tmpdir=" + tmpdir, "--pid-file=" + tmpl + "/mysqld.pid", "--log-error=" + log,
                           "--innodb-buffer-pool-size=64M", "--local-infile=1"},
                          log, true);
        if (!spid.ok()) return spid.error();
        s->pid_ = spid.value();
        s->port_ = port;
        // Up once its port takes connections; a server that ends before
        // (another process took the port, say) is tried on another port.
        bool ended = false;
        const bool up = ::testsupport::WaitUntil(
            [&] {
                int status = 0;
                // WNOHANG reaps the server if it has already exited, so an early exit ends the
                // wait at once instead of after 60 s.
                ended = waitpid(s->pid_, &status, WNOHANG) == s->pid_;
                return ended || portAccepts(port);
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50));
        // Success needs both an answering port and a live process. A timeout with the process
        // still running kills and reaps it before the next port is tried.
        if (up && !ended) return s;
        if (!ended) {
            kill(s->pid_, SIGKILL);
            waitExit(s->pid_);
        }
        s->pid_ = -1;
    }
    return Errorf("mariadbd did not start: %s", tail(::testsupport::ReadFile(log)));
}

MariaDBServer::~MariaDBServer() { Stop(); }

// Idempotent: pid_ is reset and dir_ is cleared, so the destructor's call after an explicit Stop
// does nothing.
void MariaDBServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!::testsupport::WaitForExit(pid_, std::chrono::seconds(20))) {
            kill(pid_, SIGKILL);
            waitExit(pid_);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::string MariaDBServer::DSN(const std::string& database, const std::string& options) const {
    std::string dsn = "root:@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + database;
    if (!options.empty()) dsn += "?" + options;
    return dsn;
}

Result<std::string> MariaDBServer::Run(const std::string& sql, const std::string& database) const {
    std::string client = findProgram("mariadb");
    if (client.empty()) return platform::New("the mariadb client is not installed");
    // The script name joins the process id with the steady-clock tick count, so calls from
    // different processes or at different moments do not share files.
    std::string in = dir_ + "/run-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".sql";
    std::string out = in + ".out";
    {
        std::ofstream f(in);
        f << sql << "\n";
    }
    std::vector<std::string> argv = {client, "--no-defaults", "--protocol=tcp", "-h127.0.0.1",
                                     "-P" + std::to_string(port_), "-uroot", "--batch", "--skip-column-names"};
    if (!database.empty()) argv.push_back(database);
    // The script file becomes the client's stdin, and its stdout and stderr both go to the .out
    // file, so a failure's messages end up in the returned error.
    auto pid = spawn(argv, out, true, in);
    if (!pid.ok()) return pid.error();
    int rc = waitExit(pid.value());
    std::string text = ::testsupport::ReadFile(out);
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    if (rc != 0) return Errorf("mariadb client failed with status %d: %s", rc, text);
    return text;
}

Error MariaDBServer::CreateDatabase(const std::string& name) const {
    std::string q = "`";
    // Quotes the name as an identifier by doubling backticks, e.g. a`b becomes `a``b`.
    for (char c : name) q += c == '`' ? std::string("``") : std::string(1, c);
    q += "`";
    auto r = Run("DROP DATABASE IF EXISTS " + q + "; CREATE DATABASE " + q + " CHARACTER SET utf8mb4;");
    return r.error();
}

namespace {
platform::Mutex sharedMu;
std::unique_ptr<MariaDBServer> sharedServer GUARDED_BY(sharedMu);
Error sharedErr GUARDED_BY(sharedMu);
bool sharedTried GUARDED_BY(sharedMu) = false;
}  // namespace

Result<MariaDBServer*> SharedMariaDB() {
    platform::MutexLock lock(&sharedMu);
    // Only the first caller attempts a start. A failure is not retried, and every later caller
    // gets the same stored error.
    if (!sharedTried) {
        sharedTried = true;
        auto r = MariaDBServer::Start();
        if (r.ok()) sharedServer = std::move(r).value();
        else sharedErr = r.error();
    }
    if (sharedServer) return sharedServer.get();
    return sharedErr;
}

void StopSharedMariaDB() {
    platform::MutexLock lock(&sharedMu);
    // Destroying the server stops it and removes its folder; sharedTried stays true, so
    // SharedMariaDB never starts another.
    sharedServer.reset();
}

}  // namespace kestrum::testing
