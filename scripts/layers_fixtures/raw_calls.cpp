// Calls into the system written plainly, from the global namespace and
// through std (which declares the C library's signal, raise, rename, remove,
// fopen, fclose, fwrite, tmpfile and system); and names of them written
// with "::", called or not.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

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
    FILE* stream = fdopen(fd, "r");        // breach
    fwrite("x", 1, 1, stream);             // breach
    std::fwrite("x", 1, 1, out);           // breach
    fclose(stream);                        // breach
    std::fclose(in);                       // breach
    FILE* scratch = tmpfile();             // breach
    FILE* other = std::tmpfile();          // breach
    char dir[] = "/tmp/xXXXXXX";
    mkdtemp(dir);                          // breach
    chdir(dir);                            // breach
    fchdir(fd);                            // breach
    execl("/bin/true", "true", nullptr);   // breach
    execlp("true", "true", nullptr);       // breach
    execle("/bin/true", "true", nullptr, nullptr);  // breach
    pid_t pid;
    char* const argv[] = {nullptr};
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr);  // breach
    posix_spawnp(&pid, "true", nullptr, nullptr, argv, nullptr);      // breach
    wait(nullptr);                         // breach
    siginfo_t info;
    waitid(P_ALL, 0, &info, WEXITED);      // breach
    sendfile(fd, fd, nullptr, 1);          // breach
    int poller = epoll_create1(0);         // breach
    epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);  // breach
    epoll_wait(poller, nullptr, 0, 0);     // breach
    void* library = dlopen("libm.so.6", RTLD_NOW);  // breach
    // Named and not called, the system's functions all the same.
    auto* closer = &::close;               // breach
    std::function<int(int)> later(::close);  // breach
    std::unique_ptr<FILE, int (*)(FILE*)> owned(scratch,
                                                &std::fclose);  // breach
    std::unique_ptr<FILE, int (*)(FILE*)> kept(other, ::fclose);  // breach
    decltype(::write)* writer = nullptr;   // breach
    closer(fd);
    // std's own functions of those names are no C calls.
    auto again = std::bind(leave, fd);
    std::filesystem::rename("a", "b");
    std::filesystem::remove("a");
}
