/*
 * Chooses the one host start-up must resolve before connecting and resolves it with a supplied
 * lookup, turning a failed lookup into a message that points at local DNS or network setup.
 * dnsHost picks the host, dnsProxyAdvice adds the proxy hint only when no proxy is set, checkDNS
 * joins them, and preflightDNS passes the system resolver.
 */
#include "kestrum/startup/dns.h"

#include "platform/host.h"
#include "platform/text.h"
#include "platform/url.h"

namespace kestrum {

using platform::Errorf;

platform::Result<dnsTarget> dnsHost(std::string_view baseURL, const std::optional<std::string>& proxy) {
    // A configured proxy replaces the base URL entirely: the base URL is then never parsed, so
    // even "x" as base URL succeeds.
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
    // Success is all that counts; the addresses found are not looked at.
    if (addrs.ok()) return platform::Error();
    return Errorf(
        "cannot resolve %s %q; this is usually a local computer or network configuration problem, not an Kestrum "
        "server problem. Check DNS%s: %w",
        target->kind, target->host, dnsProxyAdvice(proxy), addrs.error());
}

platform::Error preflightDNS(std::string_view baseURL, const std::optional<std::string>& proxy) {
    return checkDNS(baseURL, proxy, platform::LookupHost);
}

}  // namespace kestrum
