// Names of calls of the system that are none here: the algorithm remove,
// qualified or found through its arguments, and members of those names;
// and system headers, in either form.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>
#include <zlib.h>

struct job {
    bool remove(int id);
    int system() const;
};

std::vector<int> drop(std::vector<int> v, job& j, const job* p) {
    v.erase(std::remove(v.begin(), v.end(), 0), v.end());
    v.erase(remove(v.begin(), v.end(), 1), v.end());
    v.erase(std::remove_if(v.begin(), v.end(), [](int x) { return x < 0; }), v.end());
    auto [first, last] = std::ranges::remove(v, 2);
    v.erase(first, last);
    j.remove(3);
    return p->system() == 0 ? v : std::vector<int>{};
}

// Members of those names, called or named through their class, and longer
// names that begin with one.
struct pool {
    void wait();
    int close();
};

void settle(pool& p, pool* q, std::vector<int>& v) {
    p.wait();
    q->wait();
    auto closer = &pool::close;
    (p.*closer)();
    v.erase(std::remove_if(v.begin(), v.end(), [](int x) { return x == 0; }), v.end());
    if (v.empty()) throw std::system_error(std::error_code{});
    std::filesystem::remove_all("x");
}
