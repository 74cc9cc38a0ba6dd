#include "testing/test_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "platform/http/http.h"
#include "platform/io.h"
#include "platform/sync.h"
#include "testing/time_scale.h"
#include "testing/wait.h"

namespace testsupport {

std::string TestServerPath() { return KESTRUM_TESTSERVER_PATH; }

std::unique_ptr<TestServer> TestServer::Start(std::vector<std::string> args, std::chrono::seconds startWait) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string path = TestServerPath();
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test that dies without its destructors (a sanitizer's halt) must
        // not leave its server behind: the server holds the test's stderr,
        // and the test runner would wait for it until the test's time limit.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    auto s = std::make_unique<TestServer>(constructionKey());
    s->pid_ = pid;
    std::string line;
    // The wait ends as soon as the port line arrives or the server exits.
    auto deadline = std::chrono::steady_clock::now() + Scaled(startWait);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        line += c;
    }
    ::close(fds[0]);
    int port = std::atoi(line.c_str());
    if (port <= 0) throw std::runtime_error("testserver did not report its port (" + path + ")");
    s->port_ = port;
    s->base_ = "http://127.0.0.1:" + std::to_string(port);
    return s;
}

std::unique_ptr<TestServer> TestServer::StartTLS(const TestCA& ca, const TempDir& dir, bool requireClientCert,
                                                 std::vector<std::string> args) {
    KeyPair server = ca.IssueServer();
    std::vector<std::string> all = {"--tls-cert", dir.Write("server.pem", server.CertificatePEM),
                                    "--tls-key", dir.Write("server.key", server.KeyPEM)};
    if (requireClientCert) {
        all.push_back("--client-ca");
        all.push_back(dir.Write("client-ca.pem", ca.CertificatePEM()));
    }
    all.insert(all.end(), args.begin(), args.end());
    auto s = Start(all);
    s->base_ = "https://127.0.0.1:" + std::to_string(s->port_);
    return s;
}

TestServer::~TestServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The server ends its answers in progress first (a stalled one too).
    const std::optional<int> status = WaitForExit(pid_, Scaled(std::chrono::seconds(20)));
    if (!status) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ADD_FAILURE() << "testserver (pid " << pid_ << ") did not stop on SIGTERM";
        return;
    }
    // A sanitizer finding in the server (a leak is reported at its exit)
    // ends it with a status of its own: the test that ran it fails.
    if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        ADD_FAILURE() << "testserver (pid " << pid_ << ") ended with "
                      << (WIFEXITED(*status) ? "status " + std::to_string(WEXITSTATUS(*status))
                                             : "signal " + std::to_string(WTERMSIG(*status)))
                      << "; its standard error shows why";
    }
}

void TestServer::Post(const std::string& path, const std::string& body) const {
    platform::http::Client client;
    platform::http::Request req;
    req.Method = "POST";
    req.URL = base_ + path;
    req.Body = body;
    req.Headers.Set("Content-Type", "text/plain");
    auto resp = client.Do(platform::Context::Background(), req);
    if (!resp.ok()) {
        ADD_FAILURE() << "POST " << path << ": " << resp.error().Message();
        return;
    }
    auto answer = platform::io::ReadAll(*(*resp)->Body);
    EXPECT_FALSE((*resp)->Body->Close()) << "POST " << path;
    EXPECT_EQ((*resp)->StatusCode, 200) << "POST " << path << ": " << (answer.ok() ? answer.value() : "");
}

}  // namespace testsupport
