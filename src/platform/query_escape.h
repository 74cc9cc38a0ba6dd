// Escaping of URL query components, and a query written from its values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The value of one hexadecimal digit; -1 for any other character.
int HexDigitValue(char c);

// Query-component escaping: ASCII letters, digits and "-", "_", ".", "~"
// stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// Undoes query escaping ("+" is a blank, "%XX" a byte); false for a
// malformed "%" escape.
bool QueryUnescape(std::string_view s, std::string& out);

// The values of a query by key. A map, so that a query written from it has
// its keys in alphabetical order; the values of a key keep their order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// "k=v&k=w&l=x": every value of every key, keys and values escaped; empty
// when there are no values.
std::string EncodeQuery(const QueryValues& values);

}  // namespace platform
