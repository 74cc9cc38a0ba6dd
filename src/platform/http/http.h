// An HTTP/1.1 client over libcurl, with bodies pulled by the caller.
//
// Client::Do sends one request and returns once the final response headers
// are in; the body is then read through Response::Body, and every Read drives
// the transfer only as far as the caller asks, so a body of any size never
// sits in memory whole. A request is bound to a Context: cancelling it ends
// the request or the body read that is under way.
//
// A Client is safe for concurrent use by many threads; each Response and its
// Body belong to one thread at a time. The caller closes every Body; a body
// closed before its end takes its connection with it, so that a connection
// serves another request only after a body read to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/url.h"

namespace platform::http {

using std::chrono::milliseconds;

// "timeout awaiting response headers": the response headers did not arrive
// within the response-header limit after the request was written.
extern const Error ErrResponseHeaderTimeout;
// "i/o timeout": the connection made no progress within the idle limit.
extern const Error ErrIdleTimeout;
// "TLS handshake timeout": the TLS handshake did not finish within the
// handshake limit after the TCP connection was made.
extern const Error ErrTLSHandshakeTimeout;
// "server closed the connection without a response": the connection ended
// after the request was written and before any byte of an answer. The
// request may have reached the server, so it is never sent again, also when
// the connection was one kept alive from an earlier request.
extern const Error ErrNoResponse;

// Header names in canonical form: the first letter of each hyphen-separated
// word upper case, all other letters lower case ("Tidewell-Schemaversion").
std::string CanonicalHeaderKey(std::string_view name);

// An ordered list of header fields; names are compared without regard to
// case and stored in canonical form.
class Header {
public:
    void Add(std::string_view name, std::string_view value);
    // Replaces every field of that name by one.
    void Set(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    // The first value of that name; empty when there is none.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string Method = "GET";
    // Its path goes out as written: "." and ".." segments are not removed.
    std::string URL;
    Header Headers;
    std::string Body;  // sent when not empty
};

struct Response {
    int StatusCode = 0;
    // The reason phrase of the status line as the server sent it ("OK",
    // "Service Unavailable"); empty when it sent none.
    std::string Reason;
    Header Headers;
    // The URL that answered (after redirects).
    std::string URL;
    // The raw body, or whatever a caller put in its place.
    std::unique_ptr<io::ReadCloser> Body;
    // From Content-Length; -1 when unknown, and when a caller decoded the
    // body in place, which makes it another length.
    int64_t ContentLength = -1;
    // Set by callers that decoded the body in place.
    bool Uncompressed = false;
    // For a body that a caller decoded in place: the encoded bytes its
    // decoder took from the transport, which a bounded read of the body
    // counts besides the decoded ones (io::ReadAtMost, io::BoundedReader).
    // None for a body read as it came.
    std::shared_ptr<io::ReceivedBytes> Received;
};

// io::ReadAtMost of the response's body, which for a body read through a
// decoder holds its bytes received (Received) to the limit as well: every
// bounded read of a whole body goes through it.
io::LimitedRead ReadBodyAtMost(Response& resp, size_t limit);

// What is known of the whole length of a body of which start was read
// (io::ReadAtMost): the Content-Length when the response has one; else the
// bytes read, exact when the body ended there and a lower bound when it goes
// on or its reading failed.
TextLength BodyLength(const Response& resp, const io::LimitedRead& start);

// The error of a request that failed before a response: names the method,
// the URL (its password masked) and the cause ("Get \"http://host/x\": <cause>").
class URLError : public ErrorData {
public:
    URLError(std::string op, std::string_view url, Error err)
        : Op(std::move(op)), URL(RedactURL(url)), Err(std::move(err)) {}
    std::string Message() const override;
    std::vector<Error> Unwrap() const override { return {Err}; }

    std::string Op;
    std::string URL;
    Error Err;
};

// A TLS client certificate with its private key, both PEM.
struct ClientCertificate {
    std::string CertificatePEM;  // the certificate, then its chain
    std::string KeyPEM;
};

// Checks that the PEM texts hold a certificate chain and a private key that
// belong together.
Result<ClientCertificate> LoadX509KeyPair(std::string certificatePEM, std::string keyPEM);

// Transport settings of one client. Zero durations mean "no limit".
struct Options {
    // TCP connect, name resolution included. The TLS handshake after it is
    // bounded by TLSHandshakeTimeout when set, and by the idle limit.
    milliseconds ConnectTimeout{30000};
    // From the TCP connection to the end of the TLS handshake (https only).
    milliseconds TLSHandshakeTimeout{0};
    // TCP keep-alive probes: idle time before the first and the period
    // between them. Zero: libcurl's own default.
    milliseconds KeepAlive{0};
    // From the written request to the final response headers.
    milliseconds ResponseHeaderTimeout{120000};
    // Without any bytes moving on the connection while the transfer is
    // driven: every read and write is bounded by it, a transfer that keeps
    // moving is not.
    milliseconds IdleTimeout{600000};
    // The whole request, body included.
    milliseconds Timeout{0};
    // The one proxy for every request; none means direct connections. The
    // environment's proxy variables are never read.
    std::optional<std::string> Proxy;
    int MaxRedirects = 10;
    // Trusted roots. When empty they are found as OpenSSL finds them:
    // SSL_CERT_FILE and SSL_CERT_DIR when set, else OpenSSL's defaults.
    std::string CAFile;
    std::string CAPath;
};

class Client {
public:
    explicit Client(Options options = Options());
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for the final response headers. Failures
    // before them come as a URLError. The body's Read fails with the very
    // errors of the transfer: io::ErrUnexpectedEOF for a body cut short,
    // ErrIdleTimeout, or the context's error.
    Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req);

    // Presents this certificate from now on, with TLS 1.3 as the lowest
    // version. Not to be called while requests run.
    void SetCertificate(const ClientCertificate& cert);

    // Closes the connections that no request uses.
    void CloseIdleConnections();

    const Options& Settings() const { return opts_; }

    struct Pool;

private:
    Options opts_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace platform::http
