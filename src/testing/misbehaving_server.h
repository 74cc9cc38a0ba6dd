// A server on loopback that answers every request wrongly in one chosen way,
// whatever the request: the stand-in for a service, or a proxy, that fails.
//
// Thread-safe; its threads end with the object, which also ends every
// connection that it holds open.
#pragma once

#include "testing/loopback_server.h"

namespace testsupport {

enum class Misbehaviour {
    HTML503,  // status 503 with an HTML page
    Garbage,  // status 200 with bytes that are no answer of any kind
    Stall,    // reads the request and never answers
};

class MisbehavingServer {
public:
    // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it
    // cannot.
    explicit MisbehavingServer(Misbehaviour how);
    MisbehavingServer(const MisbehavingServer&) = delete;
    MisbehavingServer& operator=(const MisbehavingServer&) = delete;

    int Port() const { return server_.Port(); }

private:
    void serve(int fd) const;

    const Misbehaviour how_;
    // Last, so that it ends the connections before what they use goes.
    LoopbackServer server_;
};

}  // namespace testsupport
