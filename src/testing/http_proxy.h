// A forward HTTP proxy on loopback, for tests that check where requests go.
//
// It takes plain requests in absolute form ("GET http://127.0.0.1:P/x") and
// CONNECT tunnels ("CONNECT 127.0.0.1:P"), and carries each on a
// connection of its own to the origin, which must be a loopback address.
// It records every request line it was given and the local port of the
// connection it opened for it, so that a test can match a server's log of
// client ports against the proxy: a request the server received on a port
// the proxy never used went around the proxy.
//
// Thread-safe; its threads end with the object.
#pragma once

#include <string>
#include <vector>

#include "platform/mutex.h"
#include "testing/loopback_server.h"

namespace testsupport {

class HTTPProxy {
public:
    // Listens on a free port of 127.0.0.1.
    HTTPProxy();
    HTTPProxy(const HTTPProxy&) = delete;
    HTTPProxy& operator=(const HTTPProxy&) = delete;

    // "http://127.0.0.1:PORT".
    std::string URL() const;

    struct Passage {
        std::string requestLine;  // as the client sent it
        int originPort = 0;       // local port of the proxy's connection to the origin; 0: none made
    };
    std::vector<Passage> Passages() const;

    // Whether the proxy's connection to an origin used this local port.
    bool Carried(int clientPort) const;

private:
    void serve(int client);

    mutable platform::Mutex mu_;
    std::vector<Passage> passages_ GUARDED_BY(mu_);
    // Last, so that it ends the connections before what they use goes.
    LoopbackServer server_;
};

}  // namespace testsupport
