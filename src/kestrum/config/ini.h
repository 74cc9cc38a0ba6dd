// The INI dialect of the configuration file.
//
// - UTF-8 text; a leading byte-order mark is skipped; lines end in "\n" or
//   "\r\n".
// - [section] headers; section and key names are case-insensitive (lower
//   case in the result). A dotted section name nests: the key start of
//   [resource.orders] is "resource.orders.start".
// - key = value or key : value (the first "=" or ":" delimits); blanks around
//   key and value are dropped. An empty value is a value.
// - Lines that begin with "#" or ";" are comments. In a value, everything
//   from the first "#" or ";" on is dropped, inside quotes too.
// - A value in back-quotes or in three double quotes is literal ("#" and ";"
//   kept) and may span lines; the line ends inside it are kept.
// - A value enclosed in double or single quotes loses them (after the
//   comment cut).
// - A value that ends in a backslash continues on the next line; a blank
//   line ends the continuation.
// - %(name)s is replaced by the value of key name of the same section, else
//   of the DEFAULT section; an unresolvable reference stays as written and
//   ends the replacing.
// - A section or key name with a control character is refused; error texts
//   name the line by its number and quote at most its first 40 bytes.
// - Keys before the first section header belong to the section DEFAULT and
//   come out as "default.<key>"; a [DEFAULT] header names the same section.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kestrum {

// The keys of one INI text, "section.key" in lower case, with their values.
// name is the file name that error texts begin with ("kestrum.cfg:3: ...").
platform::Result<std::map<std::string, std::string>> parseINI(std::string_view text, std::string_view name);

}  // namespace kestrum
