// A TCP server on a free port of 127.0.0.1 for test stand-ins (a proxy, a
// service that fails): it accepts connections and runs a handler for each
// on a thread of its own, and the socket helpers such handlers share.
//
// Its destructor shuts down every socket still open (so that a handler
// blocked on one returns), then waits for the handlers, so an owner that
// keeps a LoopbackServer as its last member may let handlers use the rest
// of it. Thread-safe.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace testsupport {

class LoopbackServer {
public:
    // Runs serve(fd) for each accepted connection; the socket is closed
    // once serve returns. Throws std::runtime_error when it cannot listen.
    explicit LoopbackServer(std::function<void(int fd)> serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }

    // A further socket of a handler's (a connection onward, say) that the
    // destructor shuts down too; one given while the server stops is shut
    // down at once. Untrack closes it.
    void Track(int fd);
    void Untrack(int fd);

private:
    void acceptLoop();

    const std::function<void(int)> serve_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    platform::Mutex mu_;
    std::set<int> open_ GUARDED_BY(mu_);
    std::vector<std::thread> workers_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;
};

// Sends all of data, retrying short sends and interruptions; false when the
// peer is gone. Never raises SIGPIPE.
bool SendAll(int fd, std::string_view data);

// Reads up to the blank line that ends a request head (at most 64 KiB): the
// head, blank line included, goes into head and whatever came after it into
// rest. False when the peer left first.
bool ReadHead(int fd, std::string& head, std::string& rest);

// The value of the head's first header field of that name (any case), with
// the spaces around it dropped; empty when there is none.
std::string HeaderField(std::string_view head, std::string_view name);

// The local port of a socket; 0 when it cannot be told.
int LocalPort(int fd);

}  // namespace testsupport
