#include "platform/url.h"

#include <optional>

#include "platform/query_escape.h"
#include "platform/text.h"

namespace platform {

namespace {

const char* const mask = "xxxxx";
constexpr size_t npos = std::string_view::npos;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A stretch of the text; absent when pos is npos.
struct span {
    size_t pos = npos;
    size_t len = 0;

    bool holds(size_t at) const { return pos != npos && at >= pos && at < pos + len; }
    std::string_view of(std::string_view text) const { return pos == npos ? std::string_view() : text.substr(pos, len); }
};

// Where each part stands in the text. Finding the parts never fails, so
// that an error can mask the password of a text that did not read.
struct layout {
    std::string scheme;
    bool colonAtStart = false;
    bool colonInFirstSegment = false;
    bool hasAuthority = false;
    bool hasUserInfo = false;
    bool hasPassword = false;
    bool unclosedBracket = false;
    bool textAfterBracket = false;
    span user, password, host, hostname, port, path, query, fragment;
    size_t escapesEnd = 0;  // escapes are checked up to the fragment
};

// schemeEnd, when given, is taken as the colon after the scheme whatever
// comes before it: a text whose scheme is malformed still has its password
// found for the error that says so.
layout split(std::string_view text, size_t schemeEnd = npos) {
    layout l;
    size_t end = text.find('#');
    if (end != npos) l.fragment = {end + 1, text.size() - end - 1};
    else end = text.size();
    l.escapesEnd = end;

    // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    size_t pos = 0;
    if (schemeEnd != npos) {
        l.scheme = ToLower(text.substr(0, schemeEnd));
        pos = schemeEnd + 1;
    }
    for (size_t i = 0; schemeEnd == npos && i < end; ++i) {
        char c = text[i];
        if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
        if (c == ':') {
            if (i == 0) {
                l.colonAtStart = true;
            } else {
                l.scheme = ToLower(text.substr(0, i));
                pos = i + 1;
            }
        }
        break;
    }
    if (size_t q = text.find('?', pos); q < end) {
        l.query = {q + 1, end - q - 1};
        end = q;
    }
    std::string_view rest = text.substr(pos, end - pos);
    if (l.scheme.empty()) {
        l.colonInFirstSegment = rest.substr(0, rest.find('/')).find(':') != npos;
    }
    // Without a scheme, "///x" is a path rather than an empty authority.
    if (rest.substr(0, 2) != "//" || (l.scheme.empty() && rest.substr(0, 3) == "///")) {
        l.path = {pos, end - pos};
        return l;
    }

    l.hasAuthority = true;
    const size_t start = pos + 2;
    size_t slash = text.find('/', start);
    if (slash > end) slash = end;
    l.path = {slash, end - slash};
    std::string_view authority = text.substr(start, slash - start);
    size_t hostStart = start;
    if (size_t at = authority.rfind('@'); at != npos) {
        l.hasUserInfo = true;
        size_t colon = authority.substr(0, at).find(':');
        if (colon == npos) {
            l.user = {start, at};
        } else {
            l.user = {start, colon};
            l.hasPassword = true;
            l.password = {start + colon + 1, at - colon - 1};
        }
        hostStart = start + at + 1;
    }
    std::string_view host = text.substr(hostStart, slash - hostStart);
    l.host = {hostStart, host.size()};
    l.hostname = l.host;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == npos) {
            l.unclosedBracket = true;
            l.hostname = {hostStart + 1, host.size() - 1};
        } else {
            l.hostname = {hostStart + 1, close - 1};
            if (close + 1 < host.size()) {
                l.textAfterBracket = host[close + 1] != ':';
                l.port = {hostStart + close + 1, host.size() - close - 1};
            }
        }
    } else if (size_t colon = host.rfind(':'); colon != npos) {
        l.hostname = {hostStart, colon};
        l.port = {hostStart + colon, host.size() - colon};
    }
    return l;
}

std::string masked(std::string_view text, const layout& l) {
    if (!l.hasPassword) return std::string(text);
    std::string out(text.substr(0, l.password.pos));
    out += mask;
    out += text.substr(l.password.pos + l.password.len);
    return out;
}

std::optional<URLParseError> problem(std::string_view text, const layout& l) {
    using P = URLParseError::Problem;
    auto refuse = [&](P what, std::string part = "", std::string detail = "") {
        return URLParseError(masked(text, l), what, std::move(part), std::move(detail));
    };
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse(P::ControlCharacter);
    }
    for (size_t i = 0; i < l.escapesEnd; ++i) {
        if (text[i] != '%') continue;
        // A "%" in the port makes it no number: the port checks below say so.
        if (l.port.holds(i)) break;
        if (i + 2 < l.escapesEnd && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) continue;
        const char* part = l.password.holds(i) ? "password"
                           : l.user.holds(i)   ? "user name"
                           : l.host.holds(i)   ? "host"
                           : l.query.holds(i)  ? "query"
                                               : "path";
        return refuse(P::BadEscape, part, std::string(text.substr(i, 3)));
    }
    if (l.colonAtStart || l.colonInFirstSegment) {
        layout read = split(text, text.find(':'));
        return URLParseError(masked(text, read), l.colonAtStart ? P::MissingScheme : P::ColonInFirstSegment, "", "");
    }
    if (!l.hasAuthority) return std::nullopt;
    if (l.unclosedBracket) return refuse(P::MissingBracket);
    std::string_view port = l.port.of(text);
    if (l.textAfterBracket) return refuse(P::TextAfterBracket, "", std::string(port));
    for (char c : port.substr(port.empty() ? 0 : 1)) {
        if (!isDigit(c)) return refuse(P::BadPort, "", std::string(port));
    }
    return std::nullopt;
}

// The text with its escapes decoded; they were checked before.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string URLParseError::Message() const {
    switch (What) {
        case Problem::ControlCharacter:
            return Sprintf("parse %q: invalid control character in URL", URL);
        case Problem::BadEscape:
            // The escape itself would show part of the password.
            if (Part == "password") return Sprintf("parse %q: invalid URL escape in password", URL);
            return Sprintf("parse %q: invalid URL escape %q", URL, Detail);
        case Problem::MissingScheme:
            return Sprintf("parse %q: missing protocol scheme", URL);
        case Problem::ColonInFirstSegment:
            return Sprintf("parse %q: first path segment in URL cannot contain colon", URL);
        case Problem::MissingBracket:
            return Sprintf("parse %q: missing ']' in host", URL);
        case Problem::TextAfterBracket:
        case Problem::BadPort:
            return Sprintf("parse %q: invalid port %q after host", URL, Detail);
    }
    return Sprintf("parse %q: invalid URL", URL);
}

Result<URL> ParseURL(std::string_view text) {
    layout l = split(text);
    if (auto p = problem(text, l)) return MakeError<URLParseError>(std::move(*p));
    URL u;
    u.Scheme = l.scheme;
    u.HasAuthority = l.hasAuthority;
    u.HasUserInfo = l.hasUserInfo;
    u.HasPassword = l.hasPassword;
    u.RawUsername = std::string(l.user.of(text));
    u.RawPassword = std::string(l.password.of(text));
    u.Username = unescape(u.RawUsername);
    u.Password = unescape(u.RawPassword);
    u.RawHost = std::string(l.host.of(text));
    u.Host = std::string(l.hostname.of(text));
    std::string_view port = l.port.of(text);
    u.HasPort = !port.empty();
    if (u.HasPort) u.Port = std::string(port.substr(1));
    u.RawPath = std::string(l.path.of(text));
    u.Path = unescape(u.RawPath);
    u.RawQuery = std::string(l.query.of(text));
    u.Fragment = std::string(l.fragment.of(text));
    if (l.hasPassword) {
        u.PasswordPos = l.password.pos;
        u.PasswordLen = l.password.len;
    }
    return u;
}

std::string RedactURL(std::string_view text) {
    layout l = split(text);
    if (problem(text, l)) return mask;
    // Without a host there is no user information to find the password
    // in, though "user:secret@host" may still hold one: mask it whole.
    if (l.host.of(text).empty() && text.find('@') != npos) return mask;
    return masked(text, l);
}

std::vector<QueryPair> SplitQuery(std::string_view query) {
    std::vector<QueryPair> pairs;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == npos) pairs.push_back({piece, {}, false});
        else pairs.push_back({piece.substr(0, eq), piece.substr(eq + 1), true});
    }
    return pairs;
}

std::string URL::HostPort() const {
    std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    if (!Port.empty()) h += ":" + Port;
    return h;
}

std::string URL::String() const {
    std::string s;
    if (!Scheme.empty()) s += Scheme + ":";
    if (HasAuthority) {
        s += "//";
        if (HasUserInfo) {
            s += RawUsername;
            if (HasPassword) s += ":" + RawPassword;
            s += "@";
        }
        s += HostPort();
    }
    s += RawPath;
    if (!RawQuery.empty()) s += "?" + RawQuery;
    if (!Fragment.empty()) s += "#" + Fragment;
    return s;
}

std::string URL::Redacted() const { return RedactURL(String()); }

}  // namespace platform
