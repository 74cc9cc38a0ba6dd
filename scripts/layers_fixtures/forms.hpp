// Code under any ending of C++ source and header keeps to the rules:
// check_layers_test.sh puts this file in under each such ending.
#include <unistd.h>

#include "kestrum/startup/startup.h"  // breach

inline int drain(int fd) {
    return ::close(fd);  // breach
}
