// Test support, included by test code alone: as a test of run, it may
// include the pipeline's private header too.
#include <cstdio>

#include "pipeline_internal.h"
#include "testing/fixture.h"

#include "probe_cases.inc"

inline int probeFile() {
    FILE* f = std::tmpfile();
    return f == nullptr ? -1 : std::fclose(f);
}
