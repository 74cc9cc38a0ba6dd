/*
 * Builds a User-Agent text from product tokens "name/version" and parenthesized comments, joined
 * by single blanks in the order they were added. NewUserAgent makes "Kestrum/version (stage;
 * linux; arch)" followed by the compiler's name and version as a second product. The OS and
 * architecture are fixed at build time, and other platforms fail to compile.
 */
#include "useragent/useragent.h"

#include <string>

namespace useragent {

namespace {

#if defined(__linux__)
constexpr const char* kOS = "linux";
#else
#error "Kestrum is built for Linux"
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

// Puts sep only between elements, so {"a","b"} with "; " gives "a; b" and an empty list gives "".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

void UserAgent::AddProduct(std::string_view product, std::string_view version) {
    tokens_.push_back(std::string(product) + "/" + std::string(version));
}

void UserAgent::AddComment(std::initializer_list<std::string_view> parts) {
    AddComment(std::vector<std::string>(parts.begin(), parts.end()));
}

void UserAgent::AddComment(const std::vector<std::string>& parts) {
    // An empty part list adds nothing, rather than an empty "()" token.
    if (parts.empty()) return;
    tokens_.push_back("(" + joined(parts, "; ") + ")");
}

std::string UserAgent::String() const { return joined(tokens_, " "); }

UserAgent New(std::string_view product, std::string_view version) {
    UserAgent ua;
    ua.AddProduct(product, version);
    return ua;
}

std::string_view OperatingSystem() { return kOS; }

std::string_view Architecture() { return kArch; }

std::string RuntimeToken() {
#if defined(__clang__)
    return "clang/" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
           std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    return "gcc/" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
           std::to_string(__GNUC_PATCHLEVEL__);
#else
    return "c++/" + std::to_string(__cplusplus);
#endif
}

UserAgent NewUserAgent(std::string_view version, std::string_view stage) {
    UserAgent ua = New("Kestrum", version);
    ua.AddComment({stage, kOS, kArch});
    std::string rt = RuntimeToken();
    // Each RuntimeToken branch has a slash, so splitting at the first one turns "gcc/X.Y.Z" into
    // the product "gcc" and the version "X.Y.Z".
    auto slash = rt.find('/');
    ua.AddProduct(rt.substr(0, slash), rt.substr(slash + 1));
    return ua;
}

}  // namespace useragent
