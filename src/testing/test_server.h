// Runs build/testserver/testserver for a test: starts it on a free loopback
// port, reads the port it prints, and stops it (by its process id) when the
// handle goes away. A server that does not end cleanly then (a sanitizer
// finding, a crash) fails the running test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/test_ca.h"

namespace testsupport {

class TestServer {
public:
    // Starts the server with these arguments (see testserver/main.cpp and
    // testserver/faults.h). Throws std::runtime_error when it does not come
    // up within startWait, scaled (see time_scale.h); a large generated data
    // set takes longer.
    static std::unique_ptr<TestServer> Start(std::vector<std::string> args = {},
                                             std::chrono::seconds startWait = std::chrono::seconds(10));

    // Starts it over HTTPS with a server certificate of ca, written into
    // dir; with requireClientCert, only clients with a certificate of ca get
    // through the handshake.
    static std::unique_ptr<TestServer> StartTLS(const TestCA& ca, const TempDir& dir,
                                                bool requireClientCert, std::vector<std::string> args = {});

    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    const std::string& BaseURL() const { return base_; }

    // Posts body to one of the server's control paths (/_test/fault,
    // /_test/advisories, ...) as plain text, which the server takes whole
    // at any size where it would take a form only to 8 KiB; a failed
    // request or another status than 200 fails the running test.
    void Post(const std::string& path, const std::string& body) const;

private:
    // Only Start builds one: the key is private, and std::make_unique hands it
    // to the constructor.
    struct constructionKey {
        explicit constructionKey() = default;
    };

public:
    explicit TestServer(constructionKey) {}

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string base_;
};

// The path of the testserver program.
std::string TestServerPath();

}  // namespace testsupport
