#include "kestrum/startup/advisories.h"

#include <cstdlib>

#include "kestrum/run/report.h"
#include "kestrum/config/url.h"
#include "kestrum/config/version.h"
#include "platform/body_bounds.h"
#include "platform/io.h"
#include "platform/json/document.h"
#include "platform/query_escape.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "platform/term/display.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "twc/twc.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;
using platform::Result;

std::chrono::milliseconds advisoryFetchTimeout{5000};

const char* const advisoryLinkPattern = R"(\[([^\[\]]+)\])";

namespace {

constexpr std::string_view resolveSuffix = "/certs/resolve";
constexpr std::string_view advisorySuffix = "/kestrum/advisories";

bool isBlank(std::string_view s) {
    while (!s.empty()) {
        auto [r, n] = platform::DecodeRune(s);
        if (!platform::IsSpaceRune(r)) return false;
        s.remove_prefix(n);
    }
    return true;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text with every byte that may not stand in a URL part written as %XX.
// With keepEscapes, escapes already there stay (the text is a raw part);
// without, a "%" is escaped too (the text is decoded).
std::string escapeBytes(std::string_view text, std::string_view allowed, bool keepEscapes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isAlnum(c) || (keepEscapes && c == '%') || allowed.find(c) != std::string_view::npos) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string escapeAsNeeded(std::string_view raw, std::string_view allowed) { return escapeBytes(raw, allowed, true); }

constexpr std::string_view pathChars = "-._~!$&'()*+,;=:@[]/";
constexpr std::string_view queryChars = "-._~!$&'()*+,;=:@[]/?";

// scheme://[user[:password]@]host[:port]
std::string authorityPrefix(const URL& u) {
    std::string s = u.Scheme + "://";
    if (u.HasUserInfo) {
        s += u.RawUsername;
        if (u.HasPassword) s += ":" + u.RawPassword;
        s += "@";
    }
    return s + u.HostPort();
}

// The written-out form of a parsed URL.
std::string writtenURL(const URL& u) {
    std::string s = authorityPrefix(u) + escapeAsNeeded(u.RawPath, pathChars);
    if (!u.RawQuery.empty()) s += "?" + escapeAsNeeded(u.RawQuery, queryChars);
    if (!u.Fragment.empty()) s += "#" + escapeAsNeeded(u.Fragment, queryChars);
    return s;
}

bool httpScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

struct advisoryResponse {
    std::optional<std::vector<Advisory>> Messages;
};

// The answer document, with member names matched without regard to case,
// unknown members skipped and null leaving a field empty.
Error decodeAdvisoryResponse(platform::json::Tokenizer& t, advisoryResponse& out) {
    namespace json = platform::json;
    return json::DecodeObject(t, "advisoryResponse", [&](std::string_view name, json::Tokenizer& v) -> Error {
        if (!json::MemberIs(name, "messages")) return v.Skip();
        json::Kind k;
        if (Error e = v.Peek(k)) return e;
        if (k != json::Kind::Null && k != json::Kind::BeginArray) {
            return json::RefuseValue(
                v, Errorf("json: cannot unmarshal %s into a value of type []Advisory (member messages)",
                          json::KindName(k)));
        }
        std::vector<Advisory> list;
        bool wasNull = false;
        Error err = json::DecodeList(
            v, "messages", "[]Advisory",
            [&](json::Tokenizer& item) -> Error {
                Advisory a;
                Error e = json::DecodeObject(item, "Advisory", [&](std::string_view m, json::Tokenizer& mv) -> Error {
                    if (json::MemberIs(m, "level")) return json::DecodeText(mv, "level", a.Level);
                    if (json::MemberIs(m, "message")) return json::DecodeText(mv, "message", a.Message);
                    if (json::MemberIs(m, "url")) return json::DecodeText(mv, "url", a.URL);
                    return mv.Skip();
                });
                if (e) return e;
                list.push_back(std::move(a));
                return Error();
            },
            &wasNull);
        if (err) return err;
        if (wasNull) out.Messages.reset();
        else out.Messages = std::move(list);
        return Error();
    });
}

// On every way out of the fetch: the body closed, the context released and
// the client's idle connections closed, in that order.
struct fetchCleanup {
    platform::Context& ctx;
    twc::Client& client;
    std::unique_ptr<platform::http::Response> resp;
    ~fetchCleanup() {
        if (resp && resp->Body) (void)resp->Body->Close();
        ctx.Cancel();
        client.CloseIdleConnections();
    }
};

// Links on: not with TERM "dumb", else when the logger writes to a terminal.
bool advisoryLinksOn() {
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return platform::term::IsTerminal(platform::log::Output());
}

}  // namespace

std::string Advisory::terminalMessage() const {
    if (URL.empty()) return Message;
    const std::string open = "\x1b]8;;" + URL + "\x1b\\";
    const std::string close = "\x1b]8;;\x1b\\";
    // Every "[text]" whose text holds no bracket becomes a link; scanned by
    // hand, since the standard regex engine recurses per character and a
    // long message from the service would overflow the stack.
    std::string out;
    size_t last = 0;
    size_t at = Message.find('[');
    while (at != std::string::npos) {
        size_t next = Message.find_first_of("[]", at + 1);
        if (next == std::string::npos) break;
        if (Message[next] == '[') {
            at = next;
            continue;
        }
        if (next > at + 1) {
            out.append(Message, last, at - last);
            out += open;
            out.append(Message, at + 1, next - at - 1);
            out += close;
            last = next + 1;
        }
        at = Message.find('[', next + 1);
    }
    out.append(Message, last, std::string::npos);
    return out;
}

int advisoryRank(std::string_view level) {
    if (level == "INFO") return 1;
    if (level == "WARN") return 2;
    if (level == "ERROR") return 3;
    return 0;
}

Result<std::string> advisoryURL(const std::string& certResolveURL) {
    // The plain reading first, so that a URL without host or with another
    // scheme is named as such rather than by a detail of the server URL check.
    auto parts = platform::ParseURL(certResolveURL);
    if (!parts.ok()) return parts.error();
    if (parts->Host.empty() || !httpScheme(parts->Scheme)) return platform::New("invalid Varnhold URL");
    auto parsed = parseURL(certResolveURL);
    if (!parsed.ok()) return parsed.error();
    const URL& u = parsed.value();
    if (!platform::HasSuffix(u.Path, resolveSuffix)) {
        return Errorf("Varnhold certificate URL must end in %s", resolveSuffix);
    }
    // The decoded path is written out again; any raw form of it is dropped.
    std::string path = u.Path.substr(0, u.Path.size() - resolveSuffix.size());
    path += advisorySuffix;
    return authorityPrefix(u) + escapeBytes(path, "-._~$&+,;=:@/", false) + "?version=" + platform::QueryEscape(Version);
}

Result<std::vector<Advisory>> fetchAdvisories(const std::string& certResolveURL, const std::string& userAgent,
                                              const std::optional<std::string>& proxy) {
    auto url = advisoryURL(certResolveURL);
    if (!url.ok()) return url.error();

    // A client of its own, with the data client's transport settings, no
    // certificate, no schema version and no rejected-certificate handler.
    std::unique_ptr<twc::Client> client = twc::Client::New(*url, userAgent, proxy);
    platform::Context ctx = platform::Context::Background().WithTimeout(advisoryFetchTimeout);
    fetchCleanup cleanup{ctx, *client, nullptr};

    auto got = client->Get(ctx, *url);
    // The request error names the URL; the HTTP client's URL error masks a
    // password in its user info (taken from the certificate-resolve URL).
    if (!got.ok()) return got.error();
    cleanup.resp = std::move(got).value();
    platform::http::Response& resp = *cleanup.resp;
    if (resp.StatusCode != 200) return Errorf("HTTP status %d", resp.StatusCode);

    std::string body;
    if (resp.Body) {
        platform::io::LimitedRead answer = platform::http::ReadBodyAtMost(resp, platform::kAdvisoryAnswerBytes);
        if (answer.Err) return answer.Err;
        if (answer.More) return Errorf("the answer is larger than %d bytes", platform::kAdvisoryAnswerBytes);
        body = std::move(answer.Data);
    }

    advisoryResponse answer;
    Error decoded = platform::json::DecodeDocument(
        body, [&](platform::json::Tokenizer& t) { return decodeAdvisoryResponse(t, answer); });
    if (decoded) return Errorf("invalid JSON: %w", decoded);
    if (!answer.Messages) return platform::New("missing messages array");

    std::vector<Advisory>& list = *answer.Messages;
    for (size_t i = 0; i < list.size(); ++i) {
        Advisory& a = list[i];
        // Judged whole, kept in their shown form: the message and its link
        // reach the log, the report and the stop error as they are kept
        // here. A real one is kept whole, and a service's text of any size
        // gives a line of bounded size there.
        if (advisoryRank(a.Level) == 0 || isBlank(platform::OneLineText(a.Message))) {
            return Errorf("invalid client version check message at index %d", i);
        }
        a.Message = platform::ShowOutsideProse(a.Message);
        if (a.URL.empty()) continue;
        auto link = parseURL(a.URL);
        if (!link.ok() || !httpScheme(link->Scheme) || link->Host.empty() || platform::OneLineText(a.URL) != a.URL) {
            return Errorf("invalid client version check URL at index %d", i);
        }
        a.URL = platform::ShowOutsideProse(writtenURL(link.value()));
    }
    return std::move(list);
}

Error logAdvisories(const std::vector<Advisory>& advisories, const std::string& stopLevel) {
    const bool links = advisoryLinksOn();
    const int stopRank = advisoryRank(stopLevel);
    const Advisory* chosen = nullptr;
    for (const Advisory& a : advisories) {
        if (links) {
            // The links are the program's own escape sequences; the message
            // and URL in them were made one line and cut when the answer was
            // read.
            platform::log::PrintVerbatim(
                platform::Sprintf("Kestrum client version check [%s] %s", a.Level, a.terminalMessage()));
        } else {
            platform::log::Printf("Kestrum client version check [%s] %s", a.Level, a.PlainMessage());
        }
        if (stopLevel == "NEVER") {
            if (a.Level == "ERROR") {
                platform::log::Print("Continuing despite ERROR from client version check: version-check-stop-level=NEVER");
            }
            continue;
        }
        int rank = advisoryRank(a.Level);
        if (rank < stopRank) continue;
        if (!chosen || rank > advisoryRank(chosen->Level)) chosen = &a;
    }
    if (!chosen) return Error();
    return Errorf("startup stopped by client version check [%s]: %s (version-check-stop-level=%s)", chosen->Level,
                  chosen->PlainMessage(), stopLevel);
}

startupAdvisories checkStartupAdvisories(std::string_view command, const std::string& certResolveURL,
                                         const std::string& userAgent, const std::optional<std::string>& proxy,
                                         const KestrumConfig& config) {
    if (command == "list-versions") return {};
    const platform::Time startedAt = platform::Time::Now();
    const auto started = std::chrono::steady_clock::now();

    auto fetched = fetchAdvisories(certResolveURL, userAgent, proxy);
    if (!fetched.ok()) {
        platform::log::Printf("Kestrum client version check could not be completed; continuing: %s", fetched.error());
        return {};
    }
    std::vector<Advisory> advisories = std::move(fetched).value();
    Error stop = logAdvisories(advisories, config.AdvisoryStopLevel);
    if (!stop) return {std::move(advisories), Error()};

    Report report = NewReport();
    report.Advisories = advisories;
    report.StartupError = stop.Message();
    report.CustomerCode = config.CustomerCode;
    report.SetStartedAt(startedAt);
    auto elapsed = std::chrono::steady_clock::now() - started;
    report.Duration = std::chrono::round<std::chrono::seconds>(elapsed);
    auto written = report.WriteFile(config.ReportFile, startedAt);
    if (!written.ok()) {
        return {std::move(advisories), Errorf("%w; error writing aborted-run report: %v", stop, written.error())};
    }
    return {std::move(advisories), stop};
}

}  // namespace kestrum
