/*
 * Asks the C library for this machine's name and for the addresses of a host, turning each failure
 * into an Errorf error and each address into text.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/text.h"

namespace platform {

Result<std::string> Hostname() {
    // Zeroed and one byte larger than passed to gethostname, so the name stays terminated even
    // when the call truncates it.
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return Errorf("gethostname: %s", std::strerror(errno));
    return std::string(buf);
}

Result<std::vector<std::string>> LookupHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // Both codes mean the name resolved to nothing, so they share one message.
        if (rc == EAI_NONAME || rc == EAI_NODATA) return Errorf("lookup %s: no such host", host);
        return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
    }
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* addr = a->ai_family == AF_INET6
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        // An address inet_ntop cannot render is skipped, so the list may come back empty without
        // an error.
        if (::inet_ntop(a->ai_family, addr, buf, sizeof buf)) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace platform
