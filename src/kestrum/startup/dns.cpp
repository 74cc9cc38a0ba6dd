#include "kestrum/startup/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/text.h"
#include "platform/url.h"

namespace kestrum {

using platform::Errorf;

platform::Result<std::vector<std::string>> lookupHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) return Errorf("lookup %s: no such host", host);
        return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
    }
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* addr = a->ai_family == AF_INET6
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if (::inet_ntop(a->ai_family, addr, buf, sizeof buf)) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
}

platform::Result<dnsTarget> dnsHost(std::string_view baseURL, const std::optional<std::string>& proxy) {
    if (proxy) {
        auto u = platform::ParseURL(*proxy);
        if (!u.ok() || u->Host.empty()) {
            return Errorf("configured proxy URL %q has no host", platform::RedactURL(*proxy));
        }
        return dnsTarget{u->Host, "configured proxy host"};
    }
    auto u = platform::ParseURL(baseURL);
    if (!u.ok() || u->Host.empty()) return Errorf("cannot determine Kestrum host from %q", baseURL);
    return dnsTarget{u->Host, "Kestrum host"};
}

std::string dnsProxyAdvice(const std::optional<std::string>& proxy) {
    return proxy ? "" : ", network settings, or configure the required proxy";
}

platform::Error checkDNS(std::string_view baseURL, const std::optional<std::string>& proxy, const hostLookup& lookup) {
    auto target = dnsHost(baseURL, proxy);
    if (!target.ok()) return target.error();
    auto addrs = lookup(target->host);
    if (addrs.ok()) return platform::Error();
    return Errorf(
        "cannot resolve %s %q; this is usually a local computer or network configuration problem, not an Kestrum "
        "server problem. Check DNS%s: %w",
        target->kind, target->host, dnsProxyAdvice(proxy), addrs.error());
}

platform::Error preflightDNS(std::string_view baseURL, const std::optional<std::string>& proxy) {
    return checkDNS(baseURL, proxy, lookupHost);
}

}  // namespace kestrum
