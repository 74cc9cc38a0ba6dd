// Test-only, in the sanitizer builds: commits the fault its argument names,
// so that the tests see each sanitizer report it and end the program with
// the status that sanitizer_options.cpp sets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// Kept out of the optimiser's sight, so that the faults happen as written.
volatile int sink;

[[gnu::noinline]] void leak() {
    int* p = new int[16];
    p[0] = 1;
    sink = p[0];
    p = nullptr;
}

[[gnu::noinline]] void heapOverflow() {
    int* p = new int[4];
    volatile int i = 4;
    sink = p[i];
    delete[] p;
}

[[gnu::noinline]] void signedOverflow() {
    volatile int big = std::numeric_limits<int>::max();
    sink = big + 1;
}

// Two threads write one variable with nothing ordering the writes.
[[gnu::noinline]] void race() {
    std::thread other([] { sink = 1; });
    sink = 2;
    other.join();
}

}  // namespace

int main(int argc, char** argv) {
    const char* fault = argc > 1 ? argv[1] : "";
    if (std::strcmp(fault, "leak") == 0) leak();
    else if (std::strcmp(fault, "heap-overflow") == 0) heapOverflow();
    else if (std::strcmp(fault, "signed-overflow") == 0) signedOverflow();
    else if (std::strcmp(fault, "race") == 0) race();
    else if (std::strcmp(fault, "none") != 0) {
        std::fprintf(stderr, "usage: sanitizer_probe leak|heap-overflow|signed-overflow|race|none\n");
        return 2;
    }
    return 0;
}
