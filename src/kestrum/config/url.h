// The URL of a setting that names a server, such as the [kestrum] proxy:
//   scheme://[user[:password]@]host[:port][/path][?query][#fragment]
//
// parseURL reads the text with the program's one URL reader and then
// refuses what cannot name a server: a missing scheme or host, a bad port,
// and stray characters in the user info or the host. Its error texts name
// the problem but never repeat the text, so that a password does not end
// up in a validation message.
#pragma once

#include <string_view>

#include "platform/errors.h"
#include "platform/url.h"

namespace kestrum {

using platform::URL;

platform::Result<URL> parseURL(std::string_view text);

}  // namespace kestrum
