/*
 * Runs a program as a child process with its standard output on a pipe and its standard error on a
 * pipe or a pseudo-terminal. The parent reads both ends with poll until each closes or a scaled
 * deadline passes, and at the deadline it kills the child. Both public functions forward to run
 * and differ only in how standard error is attached. After the read loop, wait4 reaps the child
 * and gives both its exit status and its peak resident memory.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testing/time_scale.h"

namespace e2e {

namespace {

// A pseudo-terminal as the two ends of a pipe: [0] the master side, read
// by the parent, [1] the slave side, the child's standard error. Output
// processing is off, so that "\n" stays "\n".
bool terminalPipe(int ends[2]) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    // ptsname is called only after grantpt and unlockpt succeed; otherwise name stays null and no
    // slave is opened.
    const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios t{};
    if (slave < 0 || ::tcgetattr(slave, &t) != 0) {
        if (slave >= 0) ::close(slave);
        ::close(master);
        return false;
    }
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &t);
    ends[0] = master;
    ends[1] = slave;
    return true;
}

processResult run(const std::string& program, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::string& dir, std::chrono::seconds timeout,
                  bool errOnTerminal) {
    processResult res;
    int outPipe[2], errPipe[2];
    // A failed pipe returns the default result: status -1, nothing read, not timed out.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return res;
    if (!(errOnTerminal ? terminalPipe(errPipe) : ::pipe2(errPipe, O_CLOEXEC) == 0)) return res;

    // These arrays point into the caller's strings and end with the null entry that execve
    // requires.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Status 126 means the directory could not be entered and 127 means execve failed, so a
        // caller can tell the two apart.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open = 2;
    while (open > 0) {
        // The time left is recomputed on each pass, so repeated wake-ups never stretch the total
        // wait past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        // EINTR retries the poll; any other poll error ends the reading.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error events are also read, so that the read returns 0 or fails and the
            // end gets closed; an fd of -1 makes poll skip that entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                // The master side of a terminal reads EIO once the child
                // has closed the slave side: the end of its output.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Ends that are still open after a time-out or a poll error are closed here.
    for (pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int wstatus = 0;
    rusage usage{};
    while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    // A child killed by a signal does not count as exited, so its status stays -1.
    if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
    res.maxRSSKiB = usage.ru_maxrss;
    return res;
}

}  // namespace

processResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& dir, std::chrono::seconds timeout) {
    return run(program, argv, env, dir, timeout, false);
}

processResult runProcessOnTerminal(const std::string& program, const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env, const std::string& dir,
                                   std::chrono::seconds timeout) {
    return run(program, argv, env, dir, timeout, true);
}

}  // namespace e2e
