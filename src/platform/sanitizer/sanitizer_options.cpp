// The sanitizer settings of a KESTRUM_ASAN or KESTRUM_TSAN build, compiled
// into every program of it (the tests, kestrum, testserver), so that a
// program the tests start as a child checks itself as the tests do,
// whatever environment it is handed. ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS and TSAN_OPTIONS still override them. Each build reads only
// the settings of its own sanitizers.
//
// Every finding ends the program with status 86, which no program here uses
// for anything else: a test that expects kestrum's status 1 or 2 cannot take
// a sanitizer's exit for the program's own.
#include <dlfcn.h>

extern "C" {

const char* __asan_default_options() {
    return "detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:"
           "check_initialization_order=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:exitcode=86"; }

const char* __lsan_default_options() { return "exitcode=86"; }

// Without halt_on_error ThreadSanitizer goes on after a race and sets its
// status at the end only where the program would have ended with 0: a run
// that ends with kestrum's status 1 or 2 would hide the race. The
// suppressions file (its path fixed at build time) names the races left to
// uninstrumented system libraries, each with its reason.
const char* __tsan_default_options() {
    return "halt_on_error=1:exitcode=86:second_deadlock_stack=1:suppressions=" KESTRUM_TSAN_SUPPRESSIONS;
}

}  // extern "C"

namespace {

// The SQLite ODBC driver that the tests use loads unixODBC's installer
// library (libodbcinst.so.2) at every connect, to read the data source's
// settings, and unloads it again at disconnect. libodbcinst keeps every
// setting it read in a cache (calloc and strdup) that it never frees; once
// the library is unloaded nothing points at that cache, and LeakSanitizer
// reports it at the exit of every program that used the driver. The memory
// belongs to neither Kestrum nor its ODBC layer. A suppressions file cannot
// name it: by the time of the report the allocating code belongs to no
// loaded module any more. Held loaded for the whole program, the library
// keeps its cache where it can reach it, as it does while any connection is
// open; where it is not installed, nothing happens.
[[maybe_unused]] void* const keepODBCInstallerLoaded = dlopen("libodbcinst.so.2", RTLD_LAZY | RTLD_NODELETE);

}  // namespace
