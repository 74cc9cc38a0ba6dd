// The User-Agent text that every HTTP client of the program sends.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace useragent {

class UserAgent {
public:
    // Appends the token product + "/" + version; nothing is checked or escaped.
    void AddProduct(std::string_view product, std::string_view version);
    // Appends "(" + parts joined by "; " + ")"; no parts adds nothing.
    void AddComment(std::initializer_list<std::string_view> parts);
    void AddComment(const std::vector<std::string>& parts);
    // The tokens joined by single blanks.
    std::string String() const;

    const std::vector<std::string>& Tokens() const { return tokens_; }

private:
    std::vector<std::string> tokens_;
};

UserAgent New(std::string_view product, std::string_view version);

// "Kestrum/<version> (<stage>; linux; amd64) <compiler>/<compiler version>".
UserAgent NewUserAgent(std::string_view version, std::string_view stage);

// The operating system and processor architecture of the build, as the
// comment of NewUserAgent names them: "linux"; "amd64" or "arm64".
std::string_view OperatingSystem();
std::string_view Architecture();

// The run-time token's product and version: the compiler that built us.
std::string RuntimeToken();

}  // namespace useragent
