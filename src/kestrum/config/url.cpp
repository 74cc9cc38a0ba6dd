#include "kestrum/config/url.h"

#include <string>

#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Result;

namespace {

const char* const expected = "(expected a URL such as http://host:port)";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

bool validUserInfo(std::string_view s) {
    for (char c : s) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@' && c != '%') return false;
    }
    return true;
}

// The reader's refusal in words that leave the text out.
Error refusal(std::string_view text, const platform::URLParseError& e) {
    using P = platform::URLParseError::Problem;
    switch (e.What) {
        case P::ControlCharacter:
            return platform::New("invalid control character in URL");
        case P::BadEscape:
            if (e.Part == "host") return Errorf("invalid character %q in host name", std::string("%"));
            return Errorf("invalid percent escape in %s", e.Part);
        case P::MissingScheme:
            return Errorf("missing scheme %s", expected);
        case P::ColonInFirstSegment: {
            // The text before the colon was meant as the scheme.
            std::string_view scheme = text.substr(0, text.find(':'));
            if (!isAlpha(scheme[0])) return Errorf("invalid scheme %q: it must begin with a letter", scheme);
            for (char c : scheme) {
                if (!isSchemeChar(c)) return Errorf("invalid character %q in scheme", std::string(1, c));
            }
            return Errorf("missing scheme %s", expected);
        }
        case P::MissingBracket:
            return platform::New("missing \"]\" in host");
        case P::TextAfterBracket:
            return platform::New("unexpected text after the IPv6 address");
        case P::BadPort:
            break;
    }
    return platform::New("invalid port: it must be a number from 0 to 65535");
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
    Result<URL> read = platform::ParseURL(text);
    if (!read.ok()) {
        if (const auto* e = platform::As<platform::URLParseError>(read.error())) return refusal(text, *e);
        return read.error();
    }
    const URL& u = read.value();
    if (u.Scheme.empty()) return Errorf("missing scheme %s", expected);
    if (!u.HasAuthority) return Errorf("missing \"//\" after the scheme %q %s", u.Scheme, expected);
    if (u.HasUserInfo && (!validUserInfo(u.RawUsername) || !validUserInfo(u.RawPassword))) {
        return platform::New("invalid character in user info");
    }
    if (platform::HasPrefix(u.RawHost, "[")) {
        if (u.Host.empty()) return platform::New("empty IPv6 address in host");
        for (char c : u.Host) {
            if (!isHex(c) && c != ':' && c != '.')
                return Errorf("invalid character %q in IPv6 address", std::string(1, c));
        }
    } else {
        for (char c : u.Host) {
            if (!isUnreserved(c) && !isSubDelim(c)) return Errorf("invalid character %q in host name", std::string(1, c));
        }
    }
    if (u.Host.empty()) return platform::New("missing host");
    if (u.HasPort && (u.Port.empty() || u.Port.size() > 5 || std::stoi(u.Port) > 65535)) {
        return platform::New("invalid port: it must be a number from 0 to 65535");
    }
    return read;
}

}  // namespace kestrum
