// Product code whose name holds "test": the build makes it into the
// product, so it keeps to its layer, includes no test support and calls the
// system only through platform.
#include <cstdio>

#include "notary_test_support.h"
#include "testing/fixture.h"  // breach

int attest() {
    FILE* shell = popen("true", "r");  // breach
    return shell == nullptr ? notarise(0) : 0;
}
