// The one URL reader and the one password mask of the program.
//
// ParseURL reads any URL reference: scheme, "//" authority, path, query and
// fragment are each optional, as in "https://host/x", "//host", "/path" or
// "mailto:a@b". It refuses only what cannot be a URL at all (control
// characters, a malformed percent escape, a missing scheme before ":", a
// colon in the first segment of a reference without scheme, an unclosed
// IPv6 bracket, a port that is not a number); what a caller needs beyond
// that (a scheme, a host) it checks on the parts. Every part is kept as
// written beside its decoded form, so that a text can be shown again as the
// user gave it.
//
// RedactURL is the mask for every text that may hold a password: the
// settings listing, start-up errors and the HTTP client's errors.
//
// SplitQuery is the one reader of a query's "key=value" pairs, for URLs and
// for the options of connection strings alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

struct URL {
    std::string Scheme;         // lower case; empty when the text names none
    bool HasAuthority = false;  // "//" and an authority (possibly empty) follow the scheme
    bool HasUserInfo = false;
    bool HasPassword = false;
    std::string RawUsername;  // as written
    std::string RawPassword;  // as written
    std::string Username;     // percent-decoded
    std::string Password;     // percent-decoded
    std::string RawHost;      // host and port as written ("[::1]:3128", "host:")
    std::string Host;         // without port and without IPv6 brackets
    std::string Port;         // digits; empty when not given
    bool HasPort = false;     // a ":" follows the host, even with no digits after it
    std::string RawPath;      // as written; the opaque part of "mailto:a@b"
    std::string Path;         // percent-decoded
    std::string RawQuery;     // without "?"
    std::string Fragment;     // without "#"
    // Where the password stands in the text that was read (when HasPassword).
    size_t PasswordPos = 0;
    size_t PasswordLen = 0;

    // The URL written out from its parts, the scheme in lower case.
    std::string String() const;
    // String() with the password masked.
    std::string Redacted() const;
    // "host:port" (IPv6 in brackets); the bare host when no port is given.
    std::string HostPort() const;
};

// Why ParseURL refused a text. The message names the text with its password
// masked; callers with texts of their own (a settings check that must not
// repeat the URL at all) choose them from the problem.
class URLParseError : public ErrorData {
public:
    enum class Problem {
        ControlCharacter,
        BadEscape,            // Part says where, Detail holds the escape
        MissingScheme,        // ":" at the start
        ColonInFirstSegment,  // no scheme, and a ":" before the first "/"
        MissingBracket,
        TextAfterBracket,     // Detail holds the text after "]"
        BadPort,              // Detail holds ":" and the port as written
    };

    URLParseError(std::string url, Problem problem, std::string part, std::string detail)
        : URL(std::move(url)), What(problem), Part(std::move(part)), Detail(std::move(detail)) {}
    std::string Message() const override;

    std::string URL;  // the text, its password masked
    Problem What;
    // For BadEscape: "user name", "password", "host", "path" or "query".
    std::string Part;
    std::string Detail;
};

// Reads a URL reference; the error is a URLParseError.
Result<URL> ParseURL(std::string_view text);

// The text with the password of its user information replaced by "xxxxx",
// everything else as written. A text that does not read as a URL, or that
// has an "@" but no "//" authority to find the password in, is "xxxxx" as a
// whole: where the password ends cannot be told there.
std::string RedactURL(std::string_view text);

// One piece of a query as written: "key=value", or "key" alone.
struct QueryPair {
    std::string_view Key;    // up to the first "="
    std::string_view Value;  // after the first "=", further "=" included
    bool HasValue = false;   // an "=" was written
};

// The pieces of a query (the text after "?", without a "#" part) in their
// order: split at every "&", each at its first "="; empty pieces are left
// out, repeated keys kept. Nothing is decoded, since each caller has its own
// rule for escapes (QueryUnescape is the URL's). The pairs view the text.
std::vector<QueryPair> SplitQuery(std::string_view query);

}  // namespace platform
