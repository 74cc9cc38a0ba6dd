// Test code may call the system, but keeps to its library's layer all the
// same: the tests of run include nothing of startup.
#include <unistd.h>

#include "kestrum/startup/startup.h"  // breach
#include "notary_test_support.h"

int notaryTest() {
    return notarise(dup(1));
}
