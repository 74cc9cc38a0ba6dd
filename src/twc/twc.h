// The client of the Tidewell data interface: server version, schema,
// offered schema versions and resource streams.
//
// One Client is shared by every download worker: all request operations are
// safe for concurrent use. Configure it (SchemaVersion, WithCertificate,
// OnInvalidCertificate) before the first request and never while requests
// run. Every response or stream body handed out is the caller's to close.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/http/http.h"
#include "platform/io.h"
#include "platform/outside_text.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "twc/content_encoding.h"
#include "twc/paths.h"
#include "twc/stream_response.h"
#include "twc/types.h"

namespace twc {

// Schema's answer to status 412; compared by identity.
extern const platform::Error ErrSchemaVersionNotSupported;

// An unexpected HTTP status: "invalid HTTP response: %d for url %s", and,
// when Body holds more than white space, "\nResponse body: " with the body
// on one line (white space runs as one blank, invalid UTF-8 as U+FFFD), at
// most its first platform::kQuotedBodyBytes, cut back to whole characters
// where the body goes on past them; when that shows less than the
// whole body, "... (N bytes)" with the body's length follows ("at least N
// bytes" when only a lower bound is known).
class InvalidResponseError : public platform::ErrorData {
public:
    // The URL's password, if it has one, is masked. A body given without
    // its length is the whole body.
    InvalidResponseError(int status, std::string_view url, std::string body = "")
        : InvalidResponseError(status, url, body, {static_cast<int64_t>(body.size()), false}) {}
    InvalidResponseError(int status, std::string_view url, std::string bodyStart, platform::TextLength bodyLength)
        : StatusCode(status), URL(platform::RedactURL(url)), Body(std::move(bodyStart)), BodyLength(bodyLength) {}
    std::string Message() const override;

    int StatusCode;
    std::string URL;
    // The start of the body that was read.
    std::string Body;
    // The whole body's length.
    platform::TextLength BodyLength;
};

// The body text on one line, as InvalidResponseError shows it: words split
// at white space and at control and format characters, joined by blanks;
// each run of invalid UTF-8 one U+FFFD.
std::string cleanResponseBody(std::string_view body);

// Transport settings of the data client: connect within 30 s, response
// headers within 120 s of the written request, 600 s without progress on
// any read or write, no overall limit, no transport compression.
platform::http::Options DefaultTransport();

// A transport failure of a stream request, its URL without the cursor; any
// other error unchanged.
platform::Error streamRequestError(const platform::Error& err);

class Client {
public:
    // A client for the base URL, sending the User-Agent text, through the
    // proxy when one is given (the proxy argument wins over the transport's).
    static std::unique_ptr<Client> New(std::string baseURL, std::string userAgent,
                                       std::optional<std::string> proxy,
                                       platform::http::Options transport = DefaultTransport());

    // Sent as the "Tidewell-SchemaVersion" header when not empty.
    std::string SchemaVersion;

    // Presents this certificate (TLS 1.3 at least) from now on, and re-arms
    // the rejected-certificate signal.
    void WithCertificate(const platform::http::ClientCertificate& cert);
    // Run, at most once per installed certificate, when the server rejects
    // the certificate (status 495, or 403 whose body names the certificate as
    // revoked, expired or deactivated within its first
    // platform::kRejectionCheckBodyBytes). Replaces an earlier callback.
    void OnInvalidCertificate(std::function<void()> callback);

    const std::string& URL() const { return url_; }
    void CloseIdleConnections();

    // One GET with the client's headers; the transport's error unchanged.
    platform::Result<std::unique_ptr<platform::http::Response>> getRaw(const platform::Context& ctx,
                                                                        const std::string& url);
    // getRaw, the body decoded in place and the certificate check run; the
    // response comes back whatever its status.
    platform::Result<std::unique_ptr<platform::http::Response>> Get(const platform::Context& ctx,
                                                                     const std::string& url);
    // Get with a context that never ends, tried again at once while it
    // fails, at most retries + 1 times. A status is never retried. A 200
    // answer whose body is decoded in place has its decoder started first,
    // within answerBound bytes received (the bound its caller reads the
    // answer to): one that fails before its first byte of output is a
    // request that failed, and is tried again.
    platform::Result<std::unique_ptr<platform::http::Response>> WithRetry(const std::string& url, int retries,
                                                                           size_t answerBound);

    // The server's version text, with the white space around it removed.
    platform::Result<platform::OutsideText> Version();
    // The schema, with the include and exclude texts as query values.
    platform::Result<twc::Schema> Schema(const std::string& include, const std::string& exclude);
    // The offered schema versions in the server's order.
    platform::Result<std::vector<twc::SchemaVersion>> SchemaVersions();

    // Opens one stream page, its body still encoded. Not 200: the error.
    platform::Result<StreamResponse> OpenRawStream(const platform::Context& ctx, const Resource& resource,
                                                   const Path& path);

private:
    // Only New builds one: the key is private, and std::make_unique hands it
    // to the constructor.
    struct constructionKey {
        explicit constructionKey() = default;
    };

public:
    explicit Client(constructionKey) {}

private:
    std::string streamURL(const Resource& resource, const Path& path) const;
    bool responseSignalsInvalidCertificate(platform::http::Response& resp);
    void handleInvalidCertificate(platform::http::Response& resp);
    void invalidOpenStreamResponse(platform::http::Response& resp);

    std::string url_;
    std::string userAgent_;
    std::unique_ptr<platform::http::Client> client_;
    std::function<void()> invalidCertificateHandler_;
    std::shared_ptr<platform::Once> invalidCertificateOnce_;
};

}  // namespace twc
