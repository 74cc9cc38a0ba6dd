#include "testing/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

bool sendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// Reads up to the blank line that ends a request head. The head goes into
// head, whatever came after it into rest. False when the client left first.
bool readHead(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buf.substr(0, end + 4);
            rest = buf.substr(end + 4);
            return true;
        }
        if (buf.size() > 64 * 1024) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

// Only loopback origins: the proxy never reaches past this machine.
bool loopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// "host:port" split; false when either part is missing or not loopback.
bool splitHostPort(std::string_view authority, std::string& host, int& port) {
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

int localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Copies bytes both ways until both sides have ended; an end on one side is
// passed on as a half-close of the other.
void relay(int a, int b) {
    bool aOpen = true, bOpen = true;
    char buf[64 * 1024];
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
            if (n <= 0 || !sendAll(to, buf, static_cast<size_t>(n))) {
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

HTTPProxy::HTTPProxy() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("test proxy: cannot listen on 127.0.0.1");
    }
    port_ = localPort(listenFd_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPProxy::~HTTPProxy() {
    std::vector<std::thread> workers;
    {
        platform::MutexLock lk(&mu_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    acceptor_.join();
    ::close(listenFd_);
    {
        platform::MutexLock lk(&mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string HTTPProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HTTPProxy::Passage> HTTPProxy::Passages() const {
    platform::MutexLock lk(&mu_);
    return passages_;
}

bool HTTPProxy::Carried(int clientPort) const {
    platform::MutexLock lk(&mu_);
    for (const auto& p : passages_) {
        if (p.originPort == clientPort) return true;
    }
    return false;
}

int HTTPProxy::track(int fd) {
    platform::MutexLock lk(&mu_);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
    open_.insert(fd);
    return fd;
}

void HTTPProxy::untrack(int fd) {
    platform::MutexLock lk(&mu_);
    open_.erase(fd);
    ::close(fd);
}

void HTTPProxy::acceptLoop() {
    for (;;) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        platform::MutexLock lk(&mu_);
        if (stopping_) {
            ::close(c);
            return;
        }
        open_.insert(c);
        workers_.emplace_back([this, c] { serve(c); });
    }
}

void HTTPProxy::serve(int client) {
    std::string head, rest;
    if (!readHead(client, head, rest)) {
        untrack(client);
        return;
    }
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
        passages_.push_back({line, origin >= 0 ? localPort(origin) : 0});
    }
    if (origin < 0) {
        sendAll(client, std::string(ok ? "HTTP/1.1 502 Bad Gateway" : "HTTP/1.1 403 Forbidden") +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        untrack(client);
        return;
    }
    track(origin);
    bool sent = method == "CONNECT" ? sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                                    : sendAll(origin, originHead(head, method, path, version));
    if (sent && sendAll(origin, rest)) relay(client, origin);
    untrack(origin);
    untrack(client);
}

}  // namespace testsupport
