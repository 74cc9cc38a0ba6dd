// A subfolder that is no library of its own is part of its library.
#include <unistd.h>

#include "kestrum/startup/startup.h"  // breach

int nested(int fd) {
    return fsync(fd);  // breach
}
