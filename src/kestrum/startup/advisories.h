// The client version check of start-up: the advisories that the certificate
// service gives for this release, fetched once per start, logged, compared
// with the configured stop level and handed on to the run.
//
// A check that cannot be completed (no answer in time, a status other than
// 200, an answer that does not read) never stops the start: it is logged in
// one line and the start goes on without advisories. Everything here runs on
// the main thread during start-up.
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/config/advisory.h"
#include "kestrum/config/config_parser.h"
#include "platform/errors.h"

namespace kestrum {

// The limit on the whole advisory exchange (connecting, request, answer and
// body). 5 s; tests lower it.
extern std::chrono::milliseconds advisoryFetchTimeout;

// The bracketed parts of a message that become terminal links, as a regular
// expression; terminalMessage scans for them by hand.
extern const char* const advisoryLinkPattern;

// What the check at start-up gives: the advisories (absent when the check
// could not be completed or was not made) and the stop error, if any.
struct startupAdvisories {
    std::optional<std::vector<Advisory>> Advisories;
    platform::Error Err;
};

// The check at start-up. No request and no log line for the command
// "list-versions". A failed fetch is logged and gives neither a list nor an
// error. When an advisory reaches the stop level, the report of the stopped
// start is written to the configured report file (when there is one) and
// the stop comes back as the error, with a failed report write appended.
startupAdvisories checkStartupAdvisories(std::string_view command, const std::string& certResolveURL,
                                         const std::string& userAgent, const std::optional<std::string>& proxy,
                                         const KestrumConfig& config);

// Requests, checks and cleans the advisories of this release from the
// advisory endpoint next to the certificate-resolve URL, through a
// short-lived client of its own, within advisoryFetchTimeout. Any failure
// refuses the whole answer. Messages and URLs come as one line each, cut to
// the outside-text bound.
platform::Result<std::vector<Advisory>> fetchAdvisories(const std::string& certResolveURL,
                                                        const std::string& userAgent,
                                                        const std::optional<std::string>& proxy);

// The advisory URL: the certificate-resolve URL with "/certs/resolve" at
// the end of its path replaced by "/kestrum/advisories" and the query
// "version=<release>".
platform::Result<std::string> advisoryURL(const std::string& certResolveURL);

// Logs every advisory (with terminal links when the logger writes to a
// terminal and TERM is not "dumb") and returns the stop error when one
// reaches the stop level; "NEVER" stops nothing.
platform::Error logAdvisories(const std::vector<Advisory>& advisories, const std::string& stopLevel);

// 1 for "INFO", 2 for "WARN", 3 for "ERROR", 0 for any other text.
int advisoryRank(std::string_view level);

}  // namespace kestrum
