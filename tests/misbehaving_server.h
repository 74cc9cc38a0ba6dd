// A server on loopback that answers every request wrongly in one chosen way,
// whatever the request: the stand-in for a service, or a proxy, that fails.
// Header-only, for the end-to-end tests.
//
// Thread-safe; its threads end with the object, which also ends every
// connection that it holds open.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

enum class misbehaviour {
    html503,  // status 503 with an HTML page
    garbage,  // status 200 with bytes that are no answer of any kind
    stall,    // reads the request and never answers
};

class misbehavingServer {
public:
    explicit misbehavingServer(misbehaviour m) : how_(m) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("misbehaving server: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~misbehavingServer() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listenFd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lk(mu_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }

    misbehavingServer(const misbehavingServer&) = delete;
    misbehavingServer& operator=(const misbehavingServer&) = delete;

    int Port() const { return port_; }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.insert(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads the request head and as much of the body as Content-Length
    // names, so that closing the connection after the answer does not reset
    // it under the client.
    static bool readRequest(int fd) {
        std::string in;
        char buf[4096];
        size_t headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
            headEnd = in.find("\r\n\r\n");
        }
        size_t bodyLen = 0;
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
            size_t at = in.find(name);
            if (at != std::string::npos && at < headEnd) bodyLen = std::strtoul(in.c_str() + at + 17, nullptr, 10);
        }
        while (in.size() < headEnd + 4 + bodyLen) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    void serve(int fd) {
        if (readRequest(fd)) {
            std::string answer;
            if (how_ == misbehaviour::html503) {
                const std::string page =
                    "<html><head><title>503 Service Unavailable</title></head>"
                    "<body><h1>Service Unavailable</h1></body></html>\n";
                answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
            } else if (how_ == misbehaviour::garbage) {
                const std::string junk = "\x01\x02 }{ not an answer \xff";
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(junk.size()) +
                         "\r\nConnection: close\r\n\r\n" + junk;
            }
            if (!answer.empty()) {
                ssize_t unused = ::write(fd, answer.data(), answer.size());
                (void)unused;
            } else {
                // Hold the connection until the server ends.
                char c;
                while (::read(fd, &c, 1) > 0) {
                }
            }
        }
        std::lock_guard<std::mutex> lk(mu_);
        open_.erase(fd);
        ::close(fd);
    }

    const misbehaviour how_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    bool stopping_ = false;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace e2e
