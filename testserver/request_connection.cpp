#include "request_connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <sys/socket.h>

#include <cstdlib>

namespace testserver {

namespace {

int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// The socket of this process whose two ends have these ports: httplib
// tells a handler the ports of a plain connection, not its socket.
int findSocket(int localPort, int remotePort) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != 0 || fd == ::dirfd(d)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (portOf(local) == localPort && portOf(peer) == remotePort) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string httpAnswer(int status, const std::string& reason, const std::string& contentType,
                       const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " " + reason) +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

RequestConnection::RequestConnection(const httplib::Request& req) {
    if (req.ssl != nullptr) {
        // The handler runs on the connection's own thread, so nothing else
        // uses the TLS session meanwhile.
        ssl_ = const_cast<SSL*>(req.ssl);
        fd_ = SSL_get_fd(ssl_);
    } else {
        fd_ = findSocket(req.local_port, req.remote_port);
    }
}

bool RequestConnection::WriteAndClose(const std::string& bytes) {
    if (fd_ < 0) return false;
    std::string wire = bytes;
    if (ssl_ != nullptr) {
        // The records go to memory first, so that they leave in one write.
        BIO* socketBIO = SSL_get_wbio(ssl_);
        BIO_up_ref(socketBIO);
        BIO* mem = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl_, mem);
        SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        SSL_shutdown(ssl_);
        char* data = nullptr;
        long len = BIO_get_mem_data(mem, &data);
        wire.assign(data, static_cast<size_t>(len));
        SSL_set0_wbio(ssl_, socketBIO);  // frees mem
    }
    // Corked, the last bytes wait for the shutdown and leave with its FIN:
    // whoever reads them finds the end of the connection right behind.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool ok = sendAll(fd_, wire);
    ::shutdown(fd_, SHUT_RDWR);
    return ok;
}

void RequestConnection::Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace testserver
