#include "testing/misbehaving_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/text.h"

namespace testsupport {

namespace {

// Reads the request head and as much of the body as Content-Length names,
// so that closing the connection after the answer does not reset it under
// the client.
bool readRequest(int fd) {
    std::string head, body;
    if (!ReadHead(fd, head, body)) return false;
    // A length that is missing or no number: no body.
    const auto length = platform::ParseInt(HeaderField(head, "Content-Length"));
    const size_t bodyLength = length.ok() && length.value() > 0 ? static_cast<size_t>(length.value()) : 0;
    char buf[4096];
    while (body.size() < bodyLength) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        body.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

MisbehavingServer::MisbehavingServer(Misbehaviour how)
    : how_(how), server_([this](int fd) { serve(fd); }) {}

void MisbehavingServer::serve(int fd) const {
    if (!readRequest(fd)) return;
    switch (how_) {
        case Misbehaviour::HTML503: {
            const std::string page =
                "<html><head><title>503 Service Unavailable</title></head>"
                "<body><h1>Service Unavailable</h1></body></html>\n";
            SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
            return;
        }
        case Misbehaviour::Garbage: {
            const std::string junk = "\x01\x02 }{ not an answer \xff";
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(junk.size()) +
                            "\r\nConnection: close\r\n\r\n" + junk);
            return;
        }
        case Misbehaviour::Stall: {
            // Holds the connection until the client or the server ends it.
            char c;
            for (;;) {
                ssize_t n = ::recv(fd, &c, 1, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
            }
        }
    }
}

}  // namespace testsupport
