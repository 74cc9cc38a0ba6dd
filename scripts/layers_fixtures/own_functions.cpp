// Functions of this file's own, members and lambdas under the names of
// system calls: none of them is a raw call.
#include <string>
#include <vector>

class segment {
public:
    int close() { return 0; }
    [[nodiscard]] static bool read(int n);
    void reopen() {
        close();
        auto later = [this] { close(); };
        later();
    }
};

bool segment::read(int n) { return n > 0; }

template <class T>
std::vector<T> truncate(std::vector<T> v, size_t n) {
    v.resize(n);
    return v;
}

int use(segment& s, segment* p, std::vector<int> v) {
    s.close();
    p->close();
    segment::read(1);
    truncate(v, 1);
    auto write = [&](const std::string& text) { return text.size(); };
    const auto& send = [](int n) { return n; };
    return static_cast<int>(write("x")) + send(1);
}
