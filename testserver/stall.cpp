#include "stall.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testserver {

namespace {
std::mutex mu;
std::condition_variable stopped;
bool stopping = false;
}  // namespace

bool Stall(int ms) {
    std::unique_lock lock(mu);
    return !stopped.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping; });
}

void StopStalls() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    stopped.notify_all();
}

}  // namespace testserver
