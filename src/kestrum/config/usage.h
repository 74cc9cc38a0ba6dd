// The usage text of the command line, printed for a help request and after
// a command-line error.
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The usage text, program being the program path as the command line gave it.
std::string cliUsage(std::string_view program);

}  // namespace kestrum
