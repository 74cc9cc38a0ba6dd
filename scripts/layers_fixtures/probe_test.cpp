// Test code: it may include test support and call the system, and so may
// what only test code includes (probe_test_support.h, and through it
// probe_cases.inc), whatever its name.
#include <unistd.h>

#include <functional>

#include "probe_test_support.h"
#include "testing/fixture.h"

int probeTest() {
    int fds[2];
    pipe(fds);
    auto* closer = &::close;
    std::function<int(int)> later(::close);
    closer(fds[0]);
    return later(fds[1]) + probeCases() + (fork() == 0 ? 1 : 0);
}
