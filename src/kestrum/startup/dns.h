// The DNS pre-check: before connecting, start-up checks that the host it
// will connect to first resolves (the configured proxy's host, else the data
// server's), so that a local name-resolution problem gets a clear message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kestrum {

// Resolves a host name to its addresses (platform::LookupHost, but for tests).
using hostLookup = std::function<platform::Result<std::vector<std::string>>(const std::string& host)>;

// The host the pre-check resolves and its kind label.
struct dnsTarget {
    std::string host;
    std::string kind;  // "configured proxy host" or "Kestrum host"
};

// With a proxy (the proxy URL as configured): its host without port or IPv6
// brackets; else the data server's host. Fails with
// "configured proxy URL %q has no host" (password masked) or
// "cannot determine Kestrum host from %q".
platform::Result<dnsTarget> dnsHost(std::string_view baseURL, const std::optional<std::string>& proxy);

// ", network settings, or configure the required proxy" without a proxy,
// the empty text with one.
std::string dnsProxyAdvice(const std::optional<std::string>& proxy);

// Resolves the host of dnsHost with lookup; the addresses are dropped.
platform::Error checkDNS(std::string_view baseURL, const std::optional<std::string>& proxy, const hostLookup& lookup);

// checkDNS with the system's resolution.
platform::Error preflightDNS(std::string_view baseURL, const std::optional<std::string>& proxy);

}  // namespace kestrum
