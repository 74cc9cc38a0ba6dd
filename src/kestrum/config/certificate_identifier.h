// The certificate identifier: the configured [certificate] identifier, or
// else a name derived from the machine's host name; and the client
// certificate's common name that it ends.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kestrum {

// Gives the machine's host name, or an error when it cannot be read
// (platform::Hostname, but for tests).
using hostnameLookup = std::function<platform::Result<std::string>()>;

// Every character that is not an ASCII letter, digit or underscore.
extern const std::regex nonWordPattern;

// A configured identifier that is not empty is returned unchanged. Otherwise
// the host name with every non-word character removed; "localhost" when
// that leaves nothing. A failed lookup is logged and counts as an empty name.
std::string certificateIdentifier(const std::string& configured, const hostnameLookup& hostname);

// The client certificate's common name, which also names its files in the
// store: "<connector>-<customer code>-<identifier>".
std::string certificateCommonName(std::string_view connector, std::string_view customerCode,
                                  std::string_view identifier);

}  // namespace kestrum
