// How much longer than in a plain build a test waits for work that takes
// machine time (a child program starting or stopping, a run ending, a
// deadline that must pass before the work can end). Sanitizer builds run
// several times slower, so their tests wait longer; a wait that ends as soon
// as its condition holds costs nothing extra when the machine is fast.
//
// The factor is KESTRUM_TEST_TIME_SCALE from the environment when it is set
// to a number of at least 1, else the build's own default (1, or more in a
// sanitizer build).
#pragma once

#include <chrono>

namespace testsupport {

double TimeScale();

// d multiplied by TimeScale().
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        std::chrono::duration<double, Period>(static_cast<double>(d.count()) * TimeScale()));
}

}  // namespace testsupport
