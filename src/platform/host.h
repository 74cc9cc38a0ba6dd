// This machine's view of host names: its own name, and the addresses the
// system's resolver gives for a name.
//
// Thread-safety: both may run on any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {

// The machine's host name (gethostname); "gethostname: <reason>" on
// failure.
Result<std::string> Hostname();

// The addresses of host as texts (IPv4 and IPv6, in the resolver's order),
// resolved for a stream connection; a literal address resolves to itself
// without a name server. Fails with "lookup <host>: no such host" for a
// name that does not exist, else "lookup <host>: <the resolver's reason>".
Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace platform
