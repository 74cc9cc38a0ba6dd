// Percent-decoding of URL query components.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of one hexadecimal digit; -1 for any other character.
int HexDigitValue(char c);

// Undoes query escaping ("+" is a blank, "%XX" a byte); false for a
// malformed "%" escape.
bool QueryUnescape(std::string_view s, std::string& out);

}  // namespace platform
