#include "twc/twc.h"

#include "platform/body_bounds.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/json/document.h"
#include "platform/query_escape.h"

namespace twc {

using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::http::Response;
namespace io = platform::io;
namespace http = platform::http;

const Error ErrSchemaVersionNotSupported = platform::New("the requested schema version is not supported");

namespace {

// A body whose start has been read already: that start again from memory,
// then the rest of the body, unread, with its end or failure as the body
// gives it. Close closes the body.
class replayedBody : public io::ReadCloser {
public:
    replayedBody(std::string start, std::unique_ptr<io::ReadCloser> rest)
        : start_(std::move(start)), rest_(std::move(rest)) {}
    io::IOResult Read(char* buf, size_t len) override {
        io::IOResult r = start_.Read(buf, len);
        if (r.err != io::ErrEOF || !rest_) return r;
        return rest_->Read(buf, len);
    }
    Error Close() override { return rest_ ? rest_->Close() : Error(); }

private:
    io::StringReader start_;
    std::unique_ptr<io::ReadCloser> rest_;  // none when the start is the whole body
};

// Closing a response body only frees its transfer, which reports no failure,
// and the callers here have read what they need before they close.
void closeBody(Response& resp) { platform::IgnoreError(resp.Body->Close()); }

// The JSON values of a 200 answer one after another, as they arrive, but no
// further than bound: an answer that goes on past it fails with the error
// that names it, and the caller's close then drops its connection with the
// rest unread.
Error decodeAnswerValues(Response& resp, std::string_view answer, size_t bound, const platform::json::ValueFunc& fn) {
    const Error tooLarge = Errorf("the %s answer is larger than %d bytes", answer, bound);
    io::BoundedReader body(*resp.Body, bound, tooLarge, resp.Received.get());
    Error err = platform::json::DecodeValues(body, fn);
    // The decoder passes the reader's failure on wrapped; the bound is said
    // as itself.
    if (platform::Is(err, tooLarge)) return tooLarge;
    return err;
}

// A 200 answer decoded in place has its decoder started before the answer
// counts as received: read up to its first byte of output, within the
// answer's bound of bytes received, and that byte given again first. A
// decoder that fails before it (a header that is no header, a zstd frame
// refused, its bound on input without output, a body that fails or ends
// within its first header) fails the request, as when the header was read
// on opening, and the body is closed. An answer that ends before any output
// is an empty answer, and one past its bound of bytes received is left to
// the bounded read, which says so.
Error startDecodedAnswer(Response& resp, size_t bound) {
    if (resp.StatusCode != 200 || !resp.Received) return Error();
    resp.Received->Bound(bound);
    char first = 0;
    const io::IOResult r = resp.Body->Read(&first, 1);
    if (r.n == 0 && r.err && r.err != io::ErrEOF && !resp.Received->Exceeded()) {
        closeBody(resp);
        return r.err;
    }
    if (r.n > 0) resp.Body = std::make_unique<replayedBody>(std::string(1, first), std::move(resp.Body));
    return Error();
}

}  // namespace

std::string cleanResponseBody(std::string_view body) {
    std::string out;
    bool pendingSpace = false;
    size_t i = 0;
    while (i < body.size()) {
        auto [r, n] = platform::DecodeRune(body.substr(i));
        std::string piece;
        if (r == platform::kRuneError && n <= 1) {
            // A run of invalid bytes becomes one replacement character.
            size_t j = i + 1;
            while (j < body.size()) {
                auto [r2, n2] = platform::DecodeRune(body.substr(j));
                if (!(r2 == platform::kRuneError && n2 <= 1)) break;
                ++j;
            }
            platform::AppendRune(piece, platform::kRuneError);
            i = j;
        } else {
            // A control or format character separates words like a blank,
            // so that a server's text can neither break the line nor send
            // the terminal an escape sequence.
            if (platform::IsSpaceRune(r) || platform::IsControlOrFormatRune(r)) {
                pendingSpace = true;
                i += n;
                continue;
            }
            piece.assign(body.substr(i, n));
            i += n;
        }
        if (pendingSpace && !out.empty()) out += ' ';
        pendingSpace = false;
        out += piece;
    }
    return out;
}

std::string InvalidResponseError::Message() const {
    std::string head = platform::Sprintf("invalid HTTP response: %d for url %s", StatusCode, URL);
    // A body of any size gives a line of bounded length. The start is cut
    // to whole characters before it is cleaned, so that a character split
    // by the bound or by a broken read does not show as U+FFFD; cleaning
    // can still lengthen it (U+FFFD for a broken byte), hence the second cut.
    const std::string_view start = platform::CharacterPrefix(Body, platform::kQuotedBodyBytes, BodyLength);
    const std::string cleaned = cleanResponseBody(start);
    const std::string_view shown = platform::CharacterPrefix(cleaned, platform::kQuotedBodyBytes);
    if (shown.empty()) return head;
    if (start.size() == Body.size() && shown.size() == cleaned.size() && !BodyLength.Exceeds(Body.size())) {
        return platform::Sprintf("%s\nResponse body: %s", head, shown);
    }
    return platform::Sprintf("%s\nResponse body: %s... (%s)", head, shown, BodyLength.String());
}

http::Options DefaultTransport() {
    http::Options o;
    o.ConnectTimeout = std::chrono::seconds(30);
    o.ResponseHeaderTimeout = std::chrono::seconds(120);
    o.IdleTimeout = std::chrono::seconds(600);
    o.Timeout = http::milliseconds(0);
    o.MaxRedirects = 10;
    return o;
}

Error streamRequestError(const Error& err) {
    if (!err) return err;
    if (const auto* ue = platform::As<http::URLError>(err)) {
        return platform::MakeError<http::URLError>(ue->Op, streamRequestErrorURL(ue->URL), ue->Err);
    }
    return err;
}

std::unique_ptr<Client> Client::New(std::string baseURL, std::string userAgent, std::optional<std::string> proxy,
                                    http::Options transport) {
    auto c = std::make_unique<Client>(constructionKey());
    c->url_ = std::move(baseURL);
    c->userAgent_ = std::move(userAgent);
    transport.Proxy = std::move(proxy);
    c->client_ = std::make_unique<http::Client>(std::move(transport));
    c->invalidCertificateOnce_ = std::make_shared<platform::Once>();
    return c;
}

void Client::WithCertificate(const http::ClientCertificate& cert) {
    client_->SetCertificate(cert);
    invalidCertificateOnce_ = std::make_shared<platform::Once>();
}

void Client::OnInvalidCertificate(std::function<void()> callback) {
    invalidCertificateHandler_ = std::move(callback);
}

void Client::CloseIdleConnections() { client_->CloseIdleConnections(); }

Result<std::unique_ptr<Response>> Client::getRaw(const Context& ctx, const std::string& url) {
    http::Request req;
    req.Method = "GET";
    req.URL = url;
    req.Headers.Set("User-Agent", userAgent_);
    req.Headers.Set("Accept", "application/x-ndjson,application/json");
    req.Headers.Set("Accept-Encoding", "zstd, gzip");
    if (!SchemaVersion.empty()) req.Headers.Set("Tidewell-SchemaVersion", SchemaVersion);
    return client_->Do(ctx, req);
}

Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, const std::string& url) {
    auto resp = getRaw(ctx, url);
    if (!resp.ok()) return resp.error();
    if (Error e = decodeResponseBody(**resp)) return e;
    handleInvalidCertificate(**resp);
    return resp;
}

Result<std::unique_ptr<Response>> Client::WithRetry(const std::string& url, int retries, size_t answerBound) {
    Context ctx = Context::Background();
    auto attempt = [&]() -> Result<std::unique_ptr<Response>> {
        auto resp = Get(ctx, url);
        if (!resp.ok()) return resp;
        if (Error e = startDecodedAnswer(**resp, answerBound)) return e;
        return resp;
    };
    auto resp = attempt();
    for (int i = 0; i < retries && !resp.ok(); ++i) resp = attempt();
    return resp;
}

bool Client::responseSignalsInvalidCertificate(Response& resp) {
    if (resp.StatusCode == 495) return true;
    if (resp.StatusCode != 403 || !resp.Body) return false;
    // The words stand near the start of an error text: a body that goes on
    // past the bound is searched no further and its rest left unread.
    io::LimitedRead start = http::ReadBodyAtMost(resp, platform::kRejectionCheckBodyBytes);
    const std::string text = platform::ToLower(start.Data);
    // The caller reads the body again from its start: what was read, then
    // whatever the body still holds.
    if (start.More || start.Err) {
        resp.Body = std::make_unique<replayedBody>(std::move(start.Data), std::move(resp.Body));
    } else {
        closeBody(resp);
        resp.Body = std::make_unique<replayedBody>(std::move(start.Data), nullptr);
        // The whole body is in memory now: nothing more is received.
        resp.Received.reset();
    }
    if (start.Err) return false;
    if (text.find("certificate") == std::string::npos) return false;
    return text.find("revoked") != std::string::npos || text.find("expired") != std::string::npos ||
           text.find("deactivated") != std::string::npos;
}

void Client::handleInvalidCertificate(Response& resp) {
    if (!responseSignalsInvalidCertificate(resp)) return;
    std::shared_ptr<platform::Once> once = invalidCertificateOnce_;
    once->Do([this] {
        if (invalidCertificateHandler_) invalidCertificateHandler_();
    });
}

void Client::invalidOpenStreamResponse(Response& resp) {
    if (!resp.Body) return;
    // Nothing of the body is used: a short one is read to its end, so that
    // its connection serves again, and a long one is dropped with its
    // connection rather than drained.
    (void)http::ReadBodyAtMost(resp, platform::kDiscardedBodyBytes);
    closeBody(resp);
}

Result<platform::OutsideText> Client::Version() {
    std::string url = url_ + "/version";
    auto got = WithRetry(url, 1, platform::kVersionAnswerBytes);
    if (!got.ok()) return got.error();
    std::unique_ptr<Response> resp = std::move(got).value();
    if (resp->StatusCode != 200) {
        // Only the start that the error quotes is read; a read failure only
        // shortens it.
        io::LimitedRead start = http::ReadBodyAtMost(*resp, platform::kQuotedBodyBytes);
        closeBody(*resp);
        const platform::TextLength length = http::BodyLength(*resp, start);
        return platform::MakeError<InvalidResponseError>(resp->StatusCode, url, std::move(start.Data), length);
    }
    ServerVersion v;
    Error err = decodeAnswerValues(*resp, "/version", platform::kVersionAnswerBytes,
                                   [&](platform::json::Tokenizer& t) { return DecodeJSON(t, v); });
    closeBody(*resp);
    if (err) return err;
    return platform::OutsideText(platform::TrimSpace(v.Version.Raw()));
}

Result<twc::Schema> Client::Schema(const std::string& include, const std::string& exclude) {
    std::string url = url_ + "/schema";
    platform::QueryValues query;
    if (!exclude.empty()) query["exclude"].push_back(exclude);
    if (!include.empty()) query["include"].push_back(include);
    if (!query.empty()) {
        // A base URL that already holds a query gets the keys added to it.
        url += (url.find('?') == std::string::npos ? "?" : "&") + platform::EncodeQuery(query);
    }
    auto got = WithRetry(url, 1, platform::kSchemaAnswerBytes);
    if (!got.ok()) return got.error();
    std::unique_ptr<Response> resp = std::move(got).value();
    if (resp->StatusCode == 412) {
        closeBody(*resp);
        return ErrSchemaVersionNotSupported;
    }
    if (resp->StatusCode != 200) {
        closeBody(*resp);
        return platform::MakeError<InvalidResponseError>(resp->StatusCode, url);
    }
    twc::Schema schema;
    SchemaShape shape;
    Error err =
        decodeAnswerValues(*resp, "/schema", platform::kSchemaAnswerBytes, [&](platform::json::Tokenizer& t) -> Error {
            if (Error e = shape.BeginResource()) return e;
            Resource r;
            if (Error e = DecodeJSON(t, r, shape)) return e;
            if (r.Table.empty()) return Errorf("schema resource %d is missing a table name", shape.Resource());
            if (schema.Version.empty() && !r.Version.empty()) schema.Version = r.Version;
            schema.Resources.push_back(std::move(r));
            return Error();
        });
    closeBody(*resp);
    if (err) return err;
    // The list grew by doubling; the run keeps it to its end.
    schema.Resources.shrink_to_fit();
    return schema;
}

Result<std::vector<twc::SchemaVersion>> Client::SchemaVersions() {
    std::string url = url_ + "/versions/data";
    auto got = WithRetry(url, 1, platform::kSchemaVersionsAnswerBytes);
    if (!got.ok()) return got.error();
    std::unique_ptr<Response> resp = std::move(got).value();
    if (resp->StatusCode != 200) {
        closeBody(*resp);
        return platform::MakeError<InvalidResponseError>(resp->StatusCode, url);
    }
    std::vector<twc::SchemaVersion> out;
    Error err = decodeAnswerValues(*resp, "/versions/data", platform::kSchemaVersionsAnswerBytes,
                                   [&](platform::json::Tokenizer& t) -> Error {
                                       twc::SchemaVersion v;
                                       if (Error e = DecodeJSON(t, v)) return e;
                                       out.push_back(std::move(v));
                                       return Error();
                                   });
    closeBody(*resp);
    if (err) return err;
    return out;
}

std::string Client::streamURL(const Resource& resource, const Path& path) const {
    return url_ + "/" + platform::QueryEscape(resource.Table.Raw()) + "/" + path;
}

Result<StreamResponse> Client::OpenRawStream(const Context& ctx, const Resource& resource, const Path& path) {
    std::string url = streamURL(resource, path);
    auto got = getRaw(ctx, url);
    if (!got.ok()) return streamRequestError(got.error());
    std::unique_ptr<Response> resp = std::move(got).value();
    if (resp->StatusCode == 200) {
        StreamResponse sr;
        sr.ContentEncoding = resp->Headers.Get("Content-Encoding");
        sr.Body = std::move(resp->Body);
        return sr;
    }
    if (Error e = decodeResponseBody(*resp)) return e;
    handleInvalidCertificate(*resp);
    invalidOpenStreamResponse(*resp);
    return platform::MakeError<InvalidResponseError>(resp->StatusCode, streamRequestErrorURL(url));
}

}  // namespace twc
