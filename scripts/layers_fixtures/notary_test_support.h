// Named as test support, and included by a test (notary_test.cpp), but
// product code includes it as well (attestation.cpp): the build makes it
// part of the product, and it keeps to the product's rules: no test
// support, no system calls, and not the pipeline's private header.
#include <unistd.h>

#include "pipeline_internal.h"  // breach
#include "testing/fixture.h"    // breach

inline int notarise(int fd) {
    return ::close(fd);  // breach
}
