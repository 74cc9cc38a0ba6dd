// Waiting in tests for a condition rather than for a fixed time: a wait
// ends as soon as the condition holds, so a generous limit costs nothing on
// a fast machine and keeps a loaded one from failing the test. Give the
// limit through Scaled (time_scale.h), so that the slow sanitizer builds
// wait longer:
//
//     ASSERT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, Scaled(10s)));
#pragma once

#include <chrono>
#include <functional>

#include "testing/time_scale.h"

namespace testsupport {

// Asks condition again and again (from the calling thread, about every
// millisecond) until it is true or limit has passed; returns its last
// answer, so that a condition that holds at the very end still counts.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& condition, std::chrono::nanoseconds limit);

}  // namespace testsupport
