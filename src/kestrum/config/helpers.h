// Start-up helpers: the usage text, the failure routine, the exit status of
// a run's outcome, and the small URL reading that start-up needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/text.h"

namespace kestrum {

// The run's two outcomes that are not plain failures; matched through any
// wrapping by exitCode.
extern const platform::Error errDownloadCompletedWithErrors;    // exit status 2
extern const platform::Error errDownloadSucceededReportFailed;  // exit status 3

// The usage text, program being the program path as the command line gave it.
std::string cliUsage(std::string_view program);

// 0 for no error, 2 for errDownloadCompletedWithErrors, 3 for
// errDownloadSucceededReportFailed, 1 for any other error.
int exitCode(const platform::Error& err);

// "Kestrum <version>\n" in the stage "production", else
// "Kestrum <version> (<stage>)\n" (empty parentheses before validation).
std::string failureBanner();

// Writes the banner, the message and a line end to standard error in one
// write, flushes C stdio and ends the process with the status at once: no
// destructors or exit handlers run.
[[noreturn]] void failWith(int status, std::string_view message);

// fail(status, format, args...): failWith of the formatted message.
template <class... Args>
[[noreturn]] void fail(int status, std::string_view format, Args&&... args) {
    failWith(status, platform::Sprintf(format, std::forward<Args>(args)...));
}

// The parts of a URL text that start-up looks at:
// scheme ":" ["//" [user [":" password] "@"] host] path ["?" query] ["#" fragment].
struct urlParts {
    std::string scheme;
    std::string host;      // with the port, as written
    std::string hostname;  // host without port and without IPv6 brackets
    std::string port;
    std::string user;
    bool hasPassword = false;
    // Where the password stands in the text (when hasPassword).
    size_t passwordPos = 0;
    size_t passwordLen = 0;
};

// Splits a URL text into the parts start-up looks at, keeping them as
// written (the proxy listing and the DNS pre-check need the text as the user
// gave it; url.h has the strict reader that validation uses). Fails on control characters, a bad percent escape, a
// missing scheme before ":", a colon in the first path segment of a URL
// without scheme, or a port that is not a number.
platform::Result<urlParts> splitURL(std::string_view text);

// The URL text with the password of its user information replaced by
// "xxxxx", everything else as written; "xxxxx" as a whole when the text does
// not read as a URL.
std::string redactURL(std::string_view text);

}  // namespace kestrum
