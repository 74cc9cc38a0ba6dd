/*
 * Serves connections on a loopback port with one acceptor thread and one worker thread per
 * connection. open_ holds every socket the destructor must shut down and workers_ the threads it
 * must join, both under mu_.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/text.h"

namespace testsupport {

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so bind takes a free one, which LocalPort then reads back; a zero
    // result there counts as failure.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0 || (port_ = LocalPort(listenFd_)) == 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    std::vector<std::thread> workers;
    {
        platform::MutexLock lk(&mu_);
        stopping_ = true;
        // Shutdown rather than close: a handler blocked on the socket returns, and the descriptor
        // stays valid until its Untrack closes it.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    acceptor_.join();
    ::close(listenFd_);
    {
        platform::MutexLock lk(&mu_);
        // Joined outside the lock, since each worker ends by calling Untrack, which takes mu_.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void LoopbackServer::Track(int fd) {
    platform::MutexLock lk(&mu_);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
    // Inserted even when it was shut down at once, so the later Untrack still finds it and closes
    // it.
    open_.insert(fd);
}

void LoopbackServer::Untrack(int fd) {
    platform::MutexLock lk(&mu_);
    open_.erase(fd);
    ::close(fd);
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        platform::MutexLock lk(&mu_);
        // Checked under the same lock the destructor sets it under, so no worker starts once
        // stopping has begun.
        if (stopping_) {
            ::close(c);
            return;
        }
        open_.insert(c);
        workers_.emplace_back([this, c] {
            serve_(c);
            Untrack(c);
        });
    }
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Zero bytes
        // sent is taken as failure too.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ReadHead(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        // Searched before each read, so a head that arrived together with its body stops here at
        // once. More than 64 KiB without a blank line gives up.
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

std::string HeaderField(std::string_view head, std::string_view name) {
    // The fields follow the request line, one a line, up to the blank line.
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        const size_t end = head.find("\r\n", pos);
        // For the head "GET / HTTP/1.1\r\nHost: a\r\n\r\n" and the name "host", the first line
        // read is "Host: a", and "a" comes back.
        const std::string_view line = head.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && platform::EqualFoldASCII(line.substr(0, colon), name)) {
            return std::string(platform::TrimSpace(line.substr(colon + 1)));
        }
        pos = end;
    }
    return "";
}

int LocalPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    // sockaddr_storage fits either family, so the port is read from the structure that matches it.
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace testsupport
