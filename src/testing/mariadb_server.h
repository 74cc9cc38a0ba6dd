// A private MariaDB server for tests and benchmarks: its own data directory
// in a temporary folder, a unix socket there and a free loopback port. It is
// started with mariadb-install-db and mariadbd from the PATH (or /usr/sbin,
// /usr/bin) and stopped by its process id; it also dies with the process
// that started it.
//
// In a GoogleTest binary use SharedMariaDB(): the first test that asks for
// the server starts it, later tests reuse it, and MariaDBEnvironment stops
// it when the binary ends. A test that needs the server and cannot get it
// fails with the start error. MariaDBEnvironment is declared only when
// <gtest/gtest.h> is included before this header, so that programs without
// GoogleTest (the benchmarks) can use the server too.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/errors.h"

namespace kestrum::testing {

class MariaDBServer {
public:
    // Installs a fresh data directory and starts the server; waits (at most
    // 60 s) until it accepts connections on its port.
    static platform::Result<std::unique_ptr<MariaDBServer>> Start();
    ~MariaDBServer();
    MariaDBServer(const MariaDBServer&) = delete;
    MariaDBServer& operator=(const MariaDBServer&) = delete;

    int Port() const { return port_; }
    const std::string& Socket() const { return socket_; }
    const std::string& Dir() const { return dir_; }

    // The connection string of the "mysql" driver for the user root (empty
    // password) on this server: "root:@tcp(127.0.0.1:<port>)/<database>",
    // followed by "?" and the options when there are any.
    std::string DSN(const std::string& database, const std::string& options = "") const;

    // Runs SQL through the mariadb command-line client as root; returns its
    // output (tab-separated, no column names) or an error with its messages.
    platform::Result<std::string> Run(const std::string& sql, const std::string& database = "") const;

    // Drops the database when it exists and creates it empty.
    platform::Error CreateDatabase(const std::string& name) const;

    // Stops the server (SIGTERM, then SIGKILL after 20 s) and removes its
    // folder. Called by the destructor.
    void Stop();

private:
    // Only Start builds one: the key is private, and std::make_unique hands it
    // to the constructor.
    struct constructionKey {
        explicit constructionKey() = default;
    };

public:
    explicit MariaDBServer(constructionKey) {}

private:
    std::string dir_;
    std::string socket_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The server of this test binary, started on first use.
platform::Result<MariaDBServer*> SharedMariaDB();

// Stops the shared server; register it once per binary with
// ::testing::AddGlobalTestEnvironment(new kestrum::testing::MariaDBEnvironment).
void StopSharedMariaDB();

}  // namespace kestrum::testing

#ifdef GTEST_API_
namespace kestrum::testing {
class MariaDBEnvironment : public ::testing::Environment {
public:
    void TearDown() override { StopSharedMariaDB(); }
};
}  // namespace kestrum::testing
#endif
