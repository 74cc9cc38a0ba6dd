// Runs a program as a child process and collects what it writes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct processResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
    bool timedOut = false;
    long maxRSSKiB = 0;  // the child's maximum resident set size
};

// Runs program with the arguments (argv[0] first) and exactly the given
// environment, in the directory dir. A child still running after the
// time-out (scaled, see testing/time_scale.h) is killed.
processResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& dir,
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// runProcess with the child's standard error on a pseudo-terminal, so that
// the child finds a terminal there; err holds what it wrote to it, byte for
// byte (the terminal's output processing is off).
processResult runProcessOnTerminal(const std::string& program, const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env, const std::string& dir,
                                   std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace e2e
