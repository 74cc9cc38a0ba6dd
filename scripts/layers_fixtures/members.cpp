// A member under the name of a system call is its class's own: a plain call
// means it in the class's scope (its body, and the bodies of its functions
// defined outside it), and the system's call everywhere else.
#include <unistd.h>

namespace out {

struct sink {
    explicit sink(int fd);
    int write(const char* text);
    void close();
    int flush() { return write("x"); }
    int fd;
    int written{0};
};

template <class T>
struct box {
    T read();
};

sink::sink(int fd) : fd{fd}, written(write("")) { write("opened"); }

int sink::write(const char* text) { return text[0]; }

void sink::close() {
    write("closed");
}

template <class T>
T box<T>::read() {
    return T{};
}

int dump(int fd, sink& s, box<int>& b) {
    s.write("x");
    write(fd, "x", 1);  // breach
    close(fd);          // breach
    struct local {
        int fsync() { return 0; }
    };
    fsync(fd);                                // breach
    return b.read() + read(fd, nullptr, 0);  // breach
}

}  // namespace out
