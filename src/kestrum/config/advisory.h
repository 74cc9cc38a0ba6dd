// One client version advisory as received from the certificate service and
// cleaned: kept for the run's log file and the run report.
#pragma once

#include <string>

namespace kestrum {

struct Advisory {
    // "INFO", "WARN" or "ERROR".
    std::string Level;
    // One line of text, never blank; whole up to the bound of prose from
    // outside, a longer one cut to its start and length
    // (platform::ShowOutsideProse).
    std::string Message;
    // Empty, or an http(s) URL, shown like the message: a link within the
    // bound stays whole and works.
    std::string URL;

    // The message, followed by " (", the URL and ")" when there is a URL.
    std::string PlainMessage() const { return URL.empty() ? Message : Message + " (" + URL + ")"; }
    // The message for a terminal: with a URL, every bracketed part
    // ("[text]") becomes a hyperlink to the URL showing the text without
    // its brackets, and the URL is not appended. Defined in advisories.cpp.
    std::string terminalMessage() const;
};

}  // namespace kestrum
