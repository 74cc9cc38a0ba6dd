// Waiting in tests for a condition rather than for a fixed time: a wait
// ends as soon as the condition holds, so a generous limit costs nothing on
// a fast machine and keeps a loaded one from failing the test. Give the
// limit through Scaled (time_scale.h), so that the slow sanitizer builds
// wait longer:
//
//     ASSERT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, Scaled(10s)));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "testing/time_scale.h"

namespace testsupport {

// Asks condition again and again (from the calling thread, every pollEvery)
// until it is true or limit has passed; returns its last answer, so that a
// condition that holds at the very end still counts. A condition that costs
// more than a glance (reading a whole file, say) asks less often.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& condition, std::chrono::nanoseconds limit,
                             std::chrono::nanoseconds pollEvery = std::chrono::milliseconds(1));

// Waits until the child process pid has ended, at most limit, and reaps it.
// Gives its wait status (for WIFEXITED and the like) when it ended in time;
// nothing when it still runs at the limit, or when it is no child of this
// process to wait for. What then (a SIGKILL, a failure) is the caller's.
[[nodiscard]] std::optional<int> WaitForExit(pid_t pid, std::chrono::nanoseconds limit);

}  // namespace testsupport
