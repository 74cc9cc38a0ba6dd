/*
 * Forward proxy on top of LoopbackServer. For each connection it reads the request head, parses
 * the target and checks it against loopback, opens its own origin connection, then relays bytes
 * both ways. Each request line is recorded under mu_ with that connection's local port, for
 * Passages and Carried. Origin sockets go through Track, so the server's destructor can wake a
 * relay blocked on them.
 */
#include "testing/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace testsupport {

namespace {

// Only loopback origins: the proxy never reaches past this machine.
bool loopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// "host:port" split; false when either part is missing or not loopback.
bool splitHostPort(std::string_view authority, std::string& host, int& port) {
    // The last colon splits, so "[::1]:8080" gives host "[::1]" and port 8080. stoi throws on a
    // missing or non-numeric port, and that counts as a rejection.
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(authority.substr(0, colon));
    try {
        port = std::stoi(std::string(authority.substr(colon + 1)));
    } catch (...) {
        return false;
    }
    return loopbackHost(host) && port > 0 && port < 65536;
}

int connectLoopback(const std::string& host, int port) {
    // Only a colon marks IPv6, which loopbackHost allows just as "[::1]" or "::1". The address
    // connected to is the loopback one of that family, whatever name was given.
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until both sides have ended; an end on one side is
// passed on as a half-close of the other.
void relay(int a, int b) {
    bool aOpen = true, bOpen = true;
    char buf[64 * 1024];
    // A side whose end was seen is no longer polled, but bytes keep flowing from the other side
    // until it ends too.
    while (aOpen || bOpen) {
        pollfd fds[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0},
                         {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes read, which is an orderly end, or a failed send both stop reading from
            // that side. The other socket gets a half-close so its peer sees the end.
            if (n <= 0 || !SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) {
                if (n < 0) return;  // a reset: nothing more to carry
                ::shutdown(to, SHUT_WR);
                (i == 0 ? aOpen : bOpen) = false;
            }
        }
    }
}

// The head with the request line's target in origin form and the
// proxy's own header fields dropped; the origin closes after its answer.
std::string originHead(std::string_view head, const std::string& method, const std::string& path,
                       const std::string& version) {
    std::string out = method + " " + path + " " + version + "\r\n";
    // Skips the client's request line, which the rebuilt one above replaces. The loop stops at the
    // blank line that ends the head.
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        std::string name(line.substr(0, line.find(':')));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "proxy-connection" || name == "connection" || name == "keep-alive" ||
            name == "proxy-authorization") {
            continue;
        }
        out.append(line);
        out += "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace

HTTPProxy::HTTPProxy() : server_([this](int client) { serve(client); }) {}

std::string HTTPProxy::URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

std::vector<HTTPProxy::Passage> HTTPProxy::Passages() const {
    platform::MutexLock lk(&mu_);
    return passages_;
}

bool HTTPProxy::Carried(int clientPort) const {
    platform::MutexLock lk(&mu_);
    for (const auto& p : passages_) {
        // An origin server sees the local port of the proxy's connection as its client port, hence
        // this comparison.
        if (p.originPort == clientPort) return true;
    }
    return false;
}

void HTTPProxy::serve(int client) {
    std::string head, rest;
    if (!ReadHead(client, head, rest)) return;
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1);
    std::string target = sp1 == sp2 ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);

    std::string host, path = "/";
    int port = 0;
    bool ok;
    if (method == "CONNECT") {
        ok = splitHostPort(target, host, port);
    } else {
        const std::string scheme = "http://";
        ok = target.rfind(scheme, 0) == 0;
        if (ok) {
            size_t slash = target.find('/', scheme.size());
            std::string authority = target.substr(scheme.size(), slash - scheme.size());
            if (slash != std::string::npos) path = target.substr(slash);
            ok = splitHostPort(authority, host, port);
        }
    }
    int origin = ok ? connectLoopback(host, port) : -1;
    {
        platform::MutexLock lk(&mu_);
        // Recorded before any reply, rejected and failed requests included, with port 0 when no
        // origin connection exists.
        passages_.push_back({line, origin >= 0 ? LocalPort(origin) : 0});
    }
    if (origin < 0) {
        // 403 when the target was malformed or not loopback, 502 when it was allowed but the
        // connect failed.
        SendAll(client, std::string(ok ? "HTTP/1.1 502 Bad Gateway" : "HTTP/1.1 403 Forbidden") +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    server_.Track(origin);
    bool sent = method == "CONNECT" ? SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                                    : SendAll(origin, originHead(head, method, path, version));
    // Bytes the client sent past its head, such as a body or early tunnel data, go to the origin
    // before the relay starts.
    if (sent && SendAll(origin, rest)) relay(client, origin);
    // Untrack also closes the origin socket. The client socket is closed by the server once serve
    // returns.
    server_.Untrack(origin);
}

}  // namespace testsupport
