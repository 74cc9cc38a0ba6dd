// Start-up helpers: the usage text, the failure routine and the exit status
// of a run's outcome.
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

}  // namespace kestrum
