// Slash-separated paths by their text alone: nothing here asks the file
// system, so ".." after a symbolic link is taken lexically.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The shortest lexically equal form of a path: repeated separators, "."
// elements and inner ".." elements removed; "." for nothing.
std::string CleanPath(std::string_view path);

// The non-empty parts joined by "/" and cleaned; empty when every part is.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Everything before the last element, cleaned; "." when there is no "/".
std::string DirName(std::string_view path);

// The last element: everything after the last "/" (the whole path when
// there is none).
std::string BaseName(std::string_view path);

}  // namespace platform
