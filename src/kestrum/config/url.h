// A parsed absolute URL of the form
//   scheme://[user[:password]@]host[:port][/path][?query][#fragment]
// as the [kestrum] proxy setting takes it.
//
// The parser refuses what cannot name a server: a missing scheme or host, a
// bad port, control characters, malformed percent escapes and stray
// characters in the host. Its error texts name the problem but never repeat
// the user info, so that a password does not end up in a message.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kestrum {

struct URL {
    std::string Scheme;    // lower case
    std::string Username;  // percent-decoded
    std::string Password;  // percent-decoded
    bool HasUserInfo = false;
    bool HasPassword = false;
    std::string Host;      // without brackets for an IPv6 literal
    std::string Port;      // digits, empty when not given
    std::string Path;      // percent-decoded
    std::string RawQuery;  // without "?"
    std::string Fragment;  // without "#"

    // The user name, password and path as written, escapes kept.
    std::string RawUsername;
    std::string RawPassword;
    std::string RawPath;

    // The URL as it was given, normalised only in the case of the scheme.
    std::string String() const;
    // The same with the password replaced by "xxxxx".
    std::string Redacted() const;
    // "host:port" (IPv6 in brackets); the bare host when no port is given.
    std::string HostPort() const;
};

platform::Result<URL> parseURL(std::string_view text);

}  // namespace kestrum
