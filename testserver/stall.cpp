/*
 * One stopping flag under one mutex: Stall waits on the condition variable until its time runs out
 * or StopStalls sets the flag, which then stays set.
 */
#include "stall.h"

#include <chrono>

#include "platform/mutex.h"

namespace testserver {

namespace {
platform::Mutex mu;
platform::CondVar stopped;
bool stopping GUARDED_BY(mu) = false;
}  // namespace

bool Stall(int ms) {
    platform::MutexLock lock(&mu);
    return !stopped.WaitFor(mu, std::chrono::milliseconds(ms), []() REQUIRES(mu) { return stopping; });
}

void StopStalls() {
    {
        platform::MutexLock lock(&mu);
        stopping = true;
    }
    stopped.NotifyAll();
}

}  // namespace testserver
