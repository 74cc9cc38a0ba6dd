#include "kestrum/startup/url.h"

#include "platform/text.h"

namespace kestrum {

using platform::Errorf;
using platform::Result;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check isHex first, so any character that is not a digit or a-f falls to the upper-case
// branch.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}

// Decodes %XX escapes; the part's name goes into the error text.
Result<std::string> unescape(std::string_view s, std::string_view part) {
    // Example: "a%2Fb" decodes to "a/b". A "%" needs two hex digits after it, so "a%4" and "%zz"
    // both fail with the part's name in the message.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            return Errorf("invalid percent escape in %s", part);
        }
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        // Skips the two hex digits just decoded.
        i += 2;
    }
    return out;
}

bool validUserInfo(std::string_view s) {
    for (char c : s) {
        // '%' is let through here. Escapes are checked later, when the name and password are
        // decoded.
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@' && c != '%') return false;
    }
    return true;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
    for (char c : text) {
        // Any byte below 0x20, or DEL, rejects the whole text before any part is parsed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return platform::New("invalid control character in URL");
    }
    URL u;
    // Scheme.
    size_t colon = text.find(':');
    size_t stop = text.find_first_of("/?#");
    // The scheme's colon must be present, must not be first, and must come before any '/', '?' or
    // '#'. "host:8080" passes this check but then fails below for lack of "//".
    if (colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon) || colon == 0) {
        return platform::New("missing scheme (expected a URL such as http://host:port)");
    }
    std::string_view scheme = text.substr(0, colon);
    if (!isAlpha(scheme[0])) return Errorf("invalid scheme %q: it must begin with a letter", scheme);
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return Errorf("invalid character %q in scheme", std::string(1, c));
        }
    }
    u.Scheme = platform::ToLower(scheme);
    std::string_view rest = text.substr(colon + 1);
    if (!platform::HasPrefix(rest, "//"))
        return Errorf("missing \"//\" after the scheme %q (expected a URL such as http://host:port)", u.Scheme);
    rest.remove_prefix(2);

    // Fragment and query come off the end first.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment is removed first, because a '?' after '#' belongs to the fragment. The
        // fragment is kept undecoded.
        u.Fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        u.RawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Everything from the first '/' on is the path, including that '/'. With no slash, the path is
    // empty.
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // User info up to the last "@" of the authority.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (!validUserInfo(info)) return platform::New("invalid character in user info");
        u.HasUserInfo = true;
        // Only the first ':' separates name from password, so a password may itself contain ':'.
        size_t c = info.find(':');
        u.RawUsername = std::string(info.substr(0, c));
        auto name = unescape(u.RawUsername, "user name");
        if (!name.ok()) return name.error();
        u.Username = name.value();
        if (c != std::string_view::npos) {
            u.HasPassword = true;
            u.RawPassword = std::string(info.substr(c + 1));
            auto pw = unescape(u.RawPassword, "password");
            if (!pw.ok()) return pw.error();
            u.Password = pw.value();
        }
    }

    // Host and port.
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // A bracketed host is an IPv6 literal. The brackets are dropped from Host, and HostPort puts
    // them back whenever Host contains ':'.
    if (platform::HasPrefix(authority, "[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return platform::New("missing \"]\" in host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return platform::New("unexpected text after the IPv6 address");
            port = after.substr(1);
            hasPort = true;
        }
        if (host.empty()) return platform::New("empty IPv6 address in host");
        for (char c : host) {
            if (!isHex(c) && c != ':' && c != '.')
                return Errorf("invalid character %q in IPv6 address", std::string(1, c));
        }
    } else {
        // The last ':' separates host from port. Host-name characters exclude ':', so "a:b:80"
        // fails on host "a:b".
        if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
            hasPort = true;
        }
        for (char c : host) {
            if (!isUnreserved(c) && !isSubDelim(c))
                return Errorf("invalid character %q in host name", std::string(1, c));
        }
    }
    if (host.empty()) return platform::New("missing host");
    if (hasPort) {
        bool digits = !port.empty();
        for (char c : port) digits = digits && isDigit(c);
        // Short-circuiting means stoi only sees one to five digits. An empty port ("host:") fails,
        // and so does "65536"; "0" and "08080" pass.
        if (!digits || port.size() > 5 || std::stoi(std::string(port)) > 65535) {
            return platform::New("invalid port: it must be a number from 0 to 65535");
        }
    }
    u.Host = std::string(host);
    u.Port = std::string(port);

    u.RawPath = std::string(path);
    auto decoded = unescape(path, "path");
    if (!decoded.ok()) return decoded.error();
    u.Path = decoded.value();
    // The query is only checked for valid escapes. Only its raw form is stored.
    if (auto q = unescape(u.RawQuery, "query"); !q.ok()) return q.error();
    return u;
}

std::string URL::HostPort() const {
    // Example: Host "::1" with Port "80" gives "[::1]:80"; Host "h" with no port gives "h".
    std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    if (!Port.empty()) h += ":" + Port;
    return h;
}

namespace {

// Rebuilds from the raw forms, so escapes come back exactly as written. The user name always stays
// visible; redaction replaces only the password. An empty query or fragment is omitted.
std::string build(const URL& u, bool redact) {
    std::string s = u.Scheme + "://";
    if (u.HasUserInfo) {
        s += u.RawUsername;
        if (u.HasPassword) s += ":" + (redact ? std::string("xxxxx") : u.RawPassword);
        s += "@";
    }
    s += u.HostPort() + u.RawPath;
    if (!u.RawQuery.empty()) s += "?" + u.RawQuery;
    if (!u.Fragment.empty()) s += "#" + u.Fragment;
    return s;
}

}  // namespace

std::string URL::String() const { return build(*this, false); }
std::string URL::Redacted() const { return build(*this, true); }

}  // namespace kestrum
