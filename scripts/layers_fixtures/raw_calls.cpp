// Calls into the system written plainly, from the global namespace and
// through std (which declares the C library's signal, raise, rename, remove,
// fopen and system).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

void leave(int fd) {
    fsync(fd);                      // breach
    ::close(fd);                    // breach
    std::signal(SIGPIPE, SIG_IGN);  // breach
    std::raise(SIGTERM);            // breach
    ::std::rename("a", "b");        // breach
    std::remove("a");               // breach
    remove("b");                    // breach
    std::FILE* in = std::fopen("a", "r");  // breach
    FILE* out = fopen("b", "w");           // breach
    std::system("true");                   // breach
    ::system("true");                      // breach
    FILE* shell = popen("true", "r");      // breach
    // std's own functions of those names are no C calls.
    auto again = std::bind(leave, fd);
    std::filesystem::rename("a", "b");
    std::filesystem::remove("a");
}
