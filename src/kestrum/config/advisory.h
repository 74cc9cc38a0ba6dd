// One client version advisory as received from the certificate service and
// cleaned: kept for the run's log file and the run report.
#pragma once

#include <string>

namespace kestrum {

struct Advisory {
    // "INFO", "WARN" or "ERROR".
    std::string Level;
    // One line of text, never blank; a longer one than the outside-text
    // bound is cut to its start and length (platform::ShowOutside).
    std::string Message;
    // Empty, or an http(s) URL, cut like the message.
    std::string URL;

    // The message, followed by " (", the URL and ")" when there is a URL.
    std::string PlainMessage() const { return URL.empty() ? Message : Message + " (" + URL + ")"; }
    // The message for a terminal: with a URL, every bracketed part
    // ("[text]") becomes a hyperlink to the URL showing the text without
    // its brackets, and the URL is not appended. Defined in advisories.cpp.
    std::string terminalMessage() const;
};

}  // namespace kestrum
