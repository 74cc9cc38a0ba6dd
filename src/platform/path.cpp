/*
 * Lexical path cleaning in one pass, with joining, directory and base name built on it.
 */
#include "platform/path.h"

namespace platform {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const size_t n = path.size();
    std::string out;
    // r reads the path; dotdot is where out may no longer be cut back by a
    // "..", past the root or the leading ".." elements of a relative path.
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                // Cuts back to the last '/' above dotdot: "a/b" gives "a", and "a" gives empty.
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            // No separator after a bare root or before the first element.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; ++r) out += path[r];
        }
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined.append(p);
    }
    // Empty parts are skipped, so {".", "ssl"} cleans to "ssl"; all parts empty gives "" rather
    // than ".".
    return joined.empty() ? std::string() : CleanPath(joined);
}

std::string DirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeping the slash lets "/x" give "/" rather than empty.
    return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace platform
