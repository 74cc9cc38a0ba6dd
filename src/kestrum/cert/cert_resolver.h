// The client of the certificate service: one PUT of a PEM certificate request,
// answered by a JSON object with a response code.
//
// CertificateResolver is what the enrolment logic (cert.h) talks to; it
// forwards each request to a certificateResolveClient (in the program the
// HTTP one, in tests whatever the test needs) and keeps the acknowledgement
// message of the start. It is used by the start-up thread alone and is not
// locked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/cert/cert_store.h"
#include "platform/errors.h"
#include "platform/http/http.h"
#include "platform/time.h"

namespace kestrum {

// The outcome the service names; compared exactly (case matters). Any other
// text, the empty one included, is an unexpected answer.
using ResolveResponseCode = std::string;
inline const ResolveResponseCode certIncluded = "CERT_INCLUDED";
inline const ResolveResponseCode certAwaiting = "CERT_AWAITING";
inline const ResolveResponseCode badCSR = "BAD_CSR";
inline const ResolveResponseCode serverError = "SERVER_ERROR";

// The service's answer.
struct ResolveCertificateResponse {
    int StatusCode = 0;                // the HTTP status of the answer
    ResolveResponseCode ResponseCode;  // "response_code"
    std::string Message;               // "message": for the user, logged as it stands
    std::string AckToken;              // "ack_token": when set, Message is the start's acknowledgement
    std::string Certificate;           // "certificate": PEM, with CERT_INCLUDED
};

// Decodes the body of the service's answer: one JSON object whose members
// response_code, message, ack_token and certificate (in any case) fill the
// fields; others are skipped, null leaves a field empty, another type is an
// error. The response code and the message are the service's texts for the
// log: they come cleaned to one line without control or format characters
// and cut, the code to the outside-text bound of a name
// (platform::ShowOutside), the message to that of prose
// (platform::ShowOutsideProse). StatusCode is left alone.
platform::Error decodeResolveCertificateResponse(const std::string& body, ResolveCertificateResponse& out);

// One exchange with the certificate service.
class certificateResolveClient {
public:
    virtual ~certificateResolveClient() = default;
    virtual platform::Result<ResolveCertificateResponse> resolve(const std::string& csrPEM) = 0;
};

// The certificate service over HTTP(S).
class httpCertificateResolver : public certificateResolveClient {
public:
    httpCertificateResolver(std::string url, std::string userAgent, std::shared_ptr<platform::http::Client> client)
        : url_(std::move(url)), userAgent_(std::move(userAgent)), client_(std::move(client)) {}

    // PUT of the request as "text/plain", accepting zstd and gzip; the
    // answer's body is decoded in place (twc::decodeResponseBody). Whatever
    // the HTTP status, the body's JSON decides; the status only shows in
    // StatusCode and in the messages. Errors before an answer come as the
    // HTTP client reports them; a body that cannot be read, content-decoded
    // or decoded, or is longer than platform::kCertificateAnswerBytes
    // (decoded, or as received), gives
    // "read|decode resolve certificate response from <url> (status <status>): <cause>; body: <quoted body>",
    // the URL's password masked and at most platform::kQuotedBodyBytes of the
    // body quoted, then the body's length when more of it went unquoted.
    platform::Result<ResolveCertificateResponse> resolve(const std::string& csrPEM) override;

private:
    std::string url_;
    std::string userAgent_;  // not sent when empty
    std::shared_ptr<platform::http::Client> client_;
};

// The result of fetching again the certificate of an active key.
struct activeCertificateResult {
    std::optional<std::string> certificatePEM;  // none when nothing was fetched
    bool stop = false;
};

class CertificateResolver {
public:
    explicit CertificateResolver(std::unique_ptr<certificateResolveClient> client) : client_(std::move(client)) {}

    // One request through the client. An answer with an acknowledgement
    // token, whatever its code, makes its message the acknowledgement
    // message; the token itself is dropped.
    platform::Result<ResolveCertificateResponse> resolve(const std::string& csrPEM);

    // Enrolment (current empty) or renewal (current is the certificate in
    // use) with the pending key (cert.cpp).
    certificateResult resolvePendingCertificate(const certificatePaths& paths, const TLSClientCertificate& current,
                                                const std::function<platform::Time()>& now);

    // Fetches again the certificate of an active key whose certificate file
    // is missing (cert.cpp).
    activeCertificateResult resolveActiveCertificate(const certificatePaths& paths, const std::string& activeKeyPEM);

    // The message of the last answer of this start that carried an
    // acknowledgement token; empty when none did.
    const std::string& AcknowledgementMessage() const { return acknowledgementMessage_; }

private:
    std::unique_ptr<certificateResolveClient> client_;
    std::string acknowledgementMessage_;
};

// The transport settings of the certificate service client: connections
// within 30 s with keep-alive every 30 s, the TLS handshake within 10 s,
// the whole exchange within 60 s, the system's trusted roots, no client
// certificate, and the start's proxy. The transport leaves compression to
// the resolver.
platform::http::Options certificateServiceTransport(std::optional<std::string> proxy);

// The resolver of the start, with an HTTP client of its own.
std::unique_ptr<CertificateResolver> NewCertificateResolver(std::string url, std::string userAgent,
                                                            std::optional<std::string> proxy);

}  // namespace kestrum
