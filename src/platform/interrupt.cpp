/*
 * Turns SIGINT into a call of an action on an ordinary thread: the handler only writes one byte
 * into a pipe made once per process, and a detached watcher thread blocks reading it. The flag
 * interruptActive, set by StartInterruptWatch and cleared by StopInterruptWatch, decides whether a
 * byte that is read runs the action.
 */
#include "platform/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/text.h"

namespace platform {

namespace {

// The handler's end is [1], the watcher's [0].
int interruptPipe[2] = {-1, -1};
std::atomic<bool> interruptActive{false};

void onInterrupt(int) {
    // The write can change errno, and the code the signal interrupted may still read it, so errno
    // is restored.
    int saved = errno;
    char c = 1;
    ssize_t ignored = ::write(interruptPipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

Error StartInterruptWatch(std::function<void()> action) {
    if (interruptPipe[0] < 0) {
        if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return Errorf("interrupt notification: %s", std::strerror(errno));
        ::fcntl(interruptPipe[1], F_SETFL, ::fcntl(interruptPipe[1], F_GETFL) | O_NONBLOCK);
    }
    interruptActive = true;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    // The watcher lives until the process ends; after the notification
    // stops it stays blocked.
    std::thread([fd = interruptPipe[0], action = std::move(action)] {
        for (;;) {
            char c;
            ssize_t n = ::read(fd, &c, 1);
            // A read cut short by a signal is retried.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // A byte read while the watch is off is dropped, and the watcher waits for the next.
            if (interruptActive) {
                action();
                return;
            }
        }
    }).detach();
    return Error();
}

void StopInterruptWatch() {
    interruptActive = false;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace platform
