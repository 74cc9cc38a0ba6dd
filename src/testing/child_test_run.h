// Test-only: runs one test of the current test binary in a child process, so
// that a test can watch a process end (exit, _Exit, a failure routine) from
// outside. The child is a fresh exec of the binary, not a bare fork: the
// parent's threads and locks do not come along.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Runs the test named by filter (a DISABLED_ test is run all the same) with
// the extra "NAME=value" environment entries; its standard output and error
// go to the given files. Returns the wait status, or -1 when the child could
// not be started.
inline int RunTestInChild(const std::string& filter, const std::vector<std::string>& extraEnv,
                          const std::string& stdoutPath = "/dev/null", const std::string& stderrPath = "/dev/null") {
    // Everything is made before the fork: between fork and exec only
    // async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filterArg = "--gtest_filter=" + filter;
    const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests", filterArg.c_str(), nullptr};
    int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(self.c_str(), const_cast<char**>(argv), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

}  // namespace testsupport
