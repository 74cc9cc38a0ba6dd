// The failure routine of start-up: the banner, the message, and the end of
// the process with its status.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/text.h"

namespace kestrum {

// "Kestrum <version>\n" in the stage "production", else
// "Kestrum <version> (<stage>)\n" (empty parentheses before validation).
std::string failureBanner();

// Writes the banner, the message and a line end to standard error in one
// write, flushes C stdio and ends the process with the status at once: no
// destructors or exit handlers run.
[[noreturn]] void failWith(int status, std::string_view message);

// fail(status, format, args...): failWith of the formatted message.
template <class... Args>
[[noreturn]] void fail(int status, platform::FormatString<Args...> format, Args&&... args) {
    failWith(status, platform::Sprintf(format, std::forward<Args>(args)...));
}

}  // namespace kestrum
