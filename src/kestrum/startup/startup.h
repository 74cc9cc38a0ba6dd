// The start-up sequence of the program.
#pragma once

#include <string>
#include <vector>

namespace kestrum {

// Runs start-up with the process's arguments (the program path first) and
// returns the exit status for the ways out that end normally: 0 after the
// help text or a successful run. Every failure ends the process through
// fail and does not return.
int runStartup(const std::vector<std::string>& argv);

}  // namespace kestrum
