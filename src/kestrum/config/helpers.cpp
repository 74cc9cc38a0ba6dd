/*
 * Holds the start-up helpers: the usage text, the mapping from a run's error to the process exit
 * status, a banner plus immediate-exit failure routine, and a lenient URL splitter with a
 * password-masking wrapper. exitCode finds the two sentinel errors defined here through wrapping
 * by platform::Is, but never by their message text alone. failWith builds its text from
 * failureBanner, which reads the shared currentStage, then flushes and leaves without running
 * destructors. redactURL calls splitURL and copies the text around the password span, which
 * splitURL records as offsets into the original text rather than as a copy.
 */
#include "kestrum/config/helpers.h"

#include <cstdio>
#include <cstdlib>

#include "kestrum/config/version.h"
#include "platform/io.h"
#include "platform/log.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Sprintf;

// Sentinel objects: exitCode compares against these through platform::Is, so a fresh error
// carrying the same message does not count as either.
const Error errDownloadCompletedWithErrors = platform::New("download completed with errors");
const Error errDownloadSucceededReportFailed =
    platform::New("download completed successfully, but writing the report failed");

// The program path is a Sprintf argument, not part of the format, so a path such as "%s%d" prints
// as written.
std::string cliUsage(std::string_view program) {
    return Sprintf(
        "Usage: %s [options]\n"
        "\n"
        "Options:\n"
        "  --config <path>             Path to an existing .cfg INI configuration file (default: kestrum.cfg)\n"
        "  --set section.key=value     Override a configuration value; may be repeated\n"
        "  --list-versions             List available schema versions\n"
        "\n"
        "Environment:\n"
        "  KESTRUM_<SECTION>_<OPTION>    Override a configuration value; --set takes precedence\n",
        program);
}

// The completed-with-errors test runs before the report-failed test, so an error that joins both
// sentinels yields 2.
int exitCode(const Error& err) {
    if (!err) return 0;
    if (platform::Is(err, errDownloadCompletedWithErrors)) return 2;
    if (platform::Is(err, errDownloadSucceededReportFailed)) return 3;
    return 1;
}

std::string failureBanner() {
    // Only the exact stage "production" drops the parenthesised stage; any other value, the empty
    // one included, is shown, e.g. "Kestrum 5.0.0 ()".
    if (currentStage == "production") return Sprintf("Kestrum %s\n", Version);
    return Sprintf("Kestrum %s (%s)\n", Version, currentStage);
}

void failWith(int status, std::string_view message) {
    // The whole text is built before anything is written so that it reaches standard error in a
    // single Write call after the flushes below.
    std::string text = failureBanner();
    text.append(message);
    text.push_back('\n');
    // Lines the logger still holds are written before the banner.
    platform::log::Flush();
    // A null argument flushes every C stdio output stream; _Exit below skips the flushing that
    // exit would do, so unflushed stdio output would be lost.
    std::fflush(nullptr);
    platform::io::Stderr().Write(text);
    // Ends the process at once: no atexit handlers or static destructors run.
    std::_Exit(status);
}

namespace {

// Stands in for a password, or for a whole text that splitURL refuses.
const char* const redacted = "xxxxx";

// Plain ASCII tests that do not depend on the C locale.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Works on views into text; offset tracks where rest starts within text so that the password
// position can be given against the original text.
platform::Result<urlParts> splitURL(std::string_view text) {
    for (char c : text) {
        // Bytes 0x00 to 0x1f and 0x7f are refused; bytes above 0x7f pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return Errorf("parse %q: invalid control character in URL", text);
        }
    }
    // The fragment is cut off before escapes are checked, so an escape after "#" is not examined.
    size_t hash = text.find('#');
    std::string_view rest = text.substr(0, hash);
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') continue;
        // Every "%" needs two hex digits after it; "%zz", or a "%" among the last two characters,
        // fails, and the error quotes at most three bytes.
        if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) {
            return Errorf("parse %q: invalid URL escape %q", text, rest.substr(i, 3));
        }
    }

    urlParts u;
    size_t offset = 0;  // position of rest within text
    // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        // A digit, "+", "-" or "." counts only after the first character; any other character ends
        // the scan, and only a ":" there closes a scheme, e.g. "localhost:8080" gets scheme
        // "localhost".
        if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
        if (c == ':') {
            // "://host" is refused here instead of yielding an empty scheme.
            if (i == 0) return Errorf("parse %q: missing protocol scheme", text);
            u.scheme = platform::ToLower(rest.substr(0, i));
            offset = i + 1;
            rest = rest.substr(i + 1);
        }
        break;
    }
    // The query is dropped; the authority is looked for only before "?".
    rest = rest.substr(0, rest.find('?'));
    if (u.scheme.empty()) {
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos) {
            return Errorf("parse %q: first path segment in URL cannot contain colon", text);
        }
    }
    if (rest.substr(0, 2) != "//" || (u.scheme.empty() && rest.substr(0, 3) == "///")) return u;

    // offset now points at the first authority byte of text.
    offset += 2;
    size_t slash = rest.find('/', 2);
    std::string_view authority = rest.substr(2, slash == std::string_view::npos ? slash : slash - 2);
    std::string_view host = authority;
    // The last "@" splits user information from host, so an "@" inside the password stays in the
    // user information.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        host = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        u.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            u.hasPassword = true;
            u.passwordPos = offset + colon + 1;
            u.passwordLen = at - colon - 1;
        }
    }
    u.host = std::string(host);
    std::string_view name = host;
    std::string_view portPart;
    // A bracketed host keeps its brackets in host but not in hostname; after "]" only the end or a
    // ":" may follow.
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return Errorf("parse %q: missing ']' in host", text);
        name = host.substr(1, close - 1);
        portPart = host.substr(close + 1);
        if (!portPart.empty() && portPart[0] != ':') {
            return Errorf("parse %q: invalid port %q after host", text, portPart);
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        portPart = host.substr(colon);
    }
    if (!portPart.empty()) {
        // Digits only after the ":"; an empty port is accepted and leaves port empty.
        for (char c : portPart.substr(1)) {
            if (!isDigit(c)) return Errorf("parse %q: invalid port %q after host", text, portPart);
        }
        u.port = std::string(portPart.substr(1));
    }
    u.hostname = std::string(name);
    return u;
}

// Returns the text unchanged apart from the password span that splitURL located; any text splitURL
// refuses comes back as "xxxxx" whole.
std::string redactURL(std::string_view text) {
    auto u = splitURL(text);
    if (!u.ok()) return redacted;
    // Without "//" there is no user information to find the password in,
    // though "user:secret@host" may still hold one: mask it whole.
    if (u->host.empty() && text.find('@') != std::string_view::npos) return redacted;
    // No password: the text is returned as written, user name included.
    if (!u->hasPassword) return std::string(text);
    std::string out(text.substr(0, u->passwordPos));
    out.append(redacted);
    out.append(text.substr(u->passwordPos + u->passwordLen));
    return out;
}

}  // namespace kestrum
