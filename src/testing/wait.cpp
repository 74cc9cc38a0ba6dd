#include "testing/wait.h"

#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // The only sleep a condition wait needs: how often it asks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
