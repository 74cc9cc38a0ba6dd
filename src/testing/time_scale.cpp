/*
 * Works out the test wait factor once per process, since the static is read on every call after
 * the first.
 */
#include "testing/time_scale.h"

#include <cstdlib>

namespace testsupport {

double TimeScale() {
    static const double scale = [] {
        if (const char* v = std::getenv("KESTRUM_TEST_TIME_SCALE")) {
            char* end = nullptr;
            double f = std::strtod(v, &end);
            // Only text that parses wholly as a number counts: "2x", an empty value, or one below
            // 1 falls back to the build default.
            if (end != v && *end == '\0' && f >= 1) return f;
        }
        return double(KESTRUM_TEST_TIME_SCALE_DEFAULT);
    }();
    return scale;
}

}  // namespace testsupport
