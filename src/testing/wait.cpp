#include "testing/wait.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::nanoseconds limit,
               std::chrono::nanoseconds pollEvery) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // The only sleep a condition wait needs: how often it asks.
        std::this_thread::sleep_for(pollEvery);
    }
}

std::optional<int> WaitForExit(pid_t pid, std::chrono::nanoseconds limit) {
    int status = 0;
    pid_t got = 0;
    // A wait that fails for any reason but a signal ends the waiting too:
    // that child will not be reaped here however long this waits.
    (void)WaitUntil(
        [&] {
            do got = ::waitpid(pid, &status, WNOHANG);
            while (got < 0 && errno == EINTR);
            return got != 0;
        },
        limit);
    if (got != pid) return std::nullopt;
    return status;
}

}  // namespace testsupport
