#include "kestrum/cert/cert_resolver.h"

#include "platform/body_bounds.h"
#include "platform/json/document.h"
#include "platform/text.h"
#include "platform/url.h"
#include "twc/content_encoding.h"

namespace kestrum {

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The status text of messages: the code with the reason phrase the server
// sent, or the standard phrase when it sent none.
std::string statusText(int code, const std::string& reason) {
    if (!reason.empty()) return Sprintf("%d %s", code, ShowOutside(reason));
    static const std::pair<int, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {511, "Network Authentication Required"},
    };
    for (const auto& [c, text] : phrases) {
        if (c == code) return Sprintf("%d %s", code, text);
    }
    return Sprintf("%d", code);
}

// One JSON object; its members matched to the four fields without regard to
// case (a later member of the same name wins), others skipped, null leaves
// the field empty, any other type is an error.
Error decodeResponse(const std::string& body, ResolveCertificateResponse& out) {
    std::pair<const char*, std::string*> members[] = {{"response_code", &out.ResponseCode},
                                                       {"message", &out.Message},
                                                       {"ack_token", &out.AckToken},
                                                       {"certificate", &out.Certificate}};
    Error err = json::DecodeDocument(body, [&](json::Tokenizer& t) -> Error {
        json::Kind k;
        if (Error e = t.Peek(k)) return e;
        if (k != json::Kind::BeginObject) {
            return json::RefuseValue(
                t, New(Sprintf("cannot decode a JSON %s into the response object", json::KindName(k))));
        }
        return json::DecodeObject(t, "response object", [&](std::string_view name, json::Tokenizer& v) -> Error {
            for (auto& [member, field] : members) {
                if (!json::MemberIs(name, member)) continue;
                if (Error e = v.Peek(k)) return e;
                if (k != json::Kind::String && k != json::Kind::Null) {
                    return json::RefuseValue(
                        v, New(Sprintf("cannot decode a JSON %s into the text member %q", json::KindName(k), name)));
                }
                return json::DecodeText(v, member, *field);
            }
            return v.Skip();
        });
    });
    if (err) return err;
    // The texts that reach the log and the report as they are: one line
    // each, with nothing in them that a terminal would take as a command,
    // and cut, so that a service's text of any size gives a short line. The
    // code is a name and keeps a name's bound; a cut code matches none of
    // the known ones, as the whole would not. The message is prose, whole
    // up to the bound of prose.
    out.ResponseCode = ShowOutside(out.ResponseCode);
    out.Message = ShowOutsideProse(out.Message);
    return Error();
}

}  // namespace

Error decodeResolveCertificateResponse(const std::string& body, ResolveCertificateResponse& out) {
    return decodeResponse(body, out);
}

Result<ResolveCertificateResponse> httpCertificateResolver::resolve(const std::string& csrPEM) {
    http::Request req;
    req.Method = "PUT";
    req.URL = url_;
    req.Body = csrPEM;
    req.Headers.Set("Content-Type", "text/plain");
    // Only the encodings of the program's own decoders, which hold an
    // answer to the bounds of this process (window, input without output).
    req.Headers.Set("Accept-Encoding", "zstd, gzip");
    if (!userAgent_.empty()) req.Headers.Set("User-Agent", userAgent_);

    // No cancellation of its own: the client's overall limit bounds it.
    auto sent = client_->Do(Context::Background(), req);
    if (!sent.ok()) return sent.error();
    std::unique_ptr<http::Response> resp = std::move(sent).value();

    // The whole body, whatever the status, decoded in place, up to a bound
    // far above any real answer: past it (in bytes decoded or received) the
    // answer is refused unread, so that a runaway body cannot take the
    // memory of the machine. A body that cannot be decoded (an encoding
    // nobody asked for) is read as nothing and fails as a read does.
    io::LimitedRead answer;
    if (Error err = twc::decodeResponseBody(*resp)) {
        answer.Err = err;
    } else {
        answer = http::ReadBodyAtMost(*resp, kCertificateAnswerBytes);
    }
    Error readErr = answer.Err;
    if (answer.More) readErr = Errorf("the answer is larger than %d bytes", kCertificateAnswerBytes);
    // Everything needed is read; closing the body only frees the transfer.
    platform::IgnoreError(resp->Body->Close());
    const std::string status = statusText(resp->StatusCode, resp->Reason);
    // The URL may carry a password; of the body only its start is quoted,
    // then its length.
    const std::string shownURL = RedactURL(url_);
    const std::string& body = answer.Data;
    const TextLength length = http::BodyLength(*resp, answer);
    if (readErr) {
        return Errorf("read resolve certificate response from %s (status %s): %w; body: %s", shownURL, status, readErr,
                      QuotePrefix(body, kQuotedBodyBytes, length));
    }

    ResolveCertificateResponse out;
    if (Error err = decodeResponse(body, out)) {
        return Errorf("decode resolve certificate response from %s (status %s): %w; body: %s", shownURL, status, err,
                      QuotePrefix(body, kQuotedBodyBytes, length));
    }
    out.StatusCode = resp->StatusCode;
    return out;
}

Result<ResolveCertificateResponse> CertificateResolver::resolve(const std::string& csrPEM) {
    auto resp = client_->resolve(csrPEM);
    if (resp.ok() && !resp->AckToken.empty()) acknowledgementMessage_ = resp->Message;
    return resp;
}

http::Options certificateServiceTransport(std::optional<std::string> proxy) {
    http::Options o;
    o.ConnectTimeout = 30s;
    o.KeepAlive = 30s;
    o.TLSHandshakeTimeout = 10s;
    o.ResponseHeaderTimeout = 0ms;
    o.IdleTimeout = 0ms;
    o.Timeout = 60s;
    o.Proxy = std::move(proxy);
    return o;
}

std::unique_ptr<CertificateResolver> NewCertificateResolver(std::string url, std::string userAgent,
                                                            std::optional<std::string> proxy) {
    auto client = std::make_shared<http::Client>(certificateServiceTransport(std::move(proxy)));
    return std::make_unique<CertificateResolver>(
        std::make_unique<httpCertificateResolver>(std::move(url), std::move(userAgent), std::move(client)));
}

}  // namespace kestrum
