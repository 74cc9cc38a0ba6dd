#include "kestrum/cert/cert_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrum/cert/cert_crypto.h"
#include "kestrum/cert/cert_service_test_support.h"
#include "kestrum/cert/cert_test_support.h"
#include "platform/body_bounds.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using namespace testsupport;
namespace http = platform::http;
using namespace std::chrono_literals;
using ::testing::StartsWith;

std::string csrFor(const std::string& commonName, int key = 0) {
    auto csr = createCSR(commonName, rsaKey(key).pkcs1PEM);
    if (!csr.ok()) throw std::runtime_error(csr.error().Message());
    return *csr;
}

std::string header(const nlohmann::json& logged, const std::string& name) {
    for (const auto& h : logged["headers"]) {
        if (h[0] == name) return h[1];
    }
    return "<none>";
}

TEST(CertificateServiceTransport, OwnLimitsAndTheStartsProxy) {
    http::Options o = certificateServiceTransport(std::string("http://proxy.invalid:3128"));
    EXPECT_EQ(o.ConnectTimeout, 30s);
    EXPECT_EQ(o.KeepAlive, 30s);
    EXPECT_EQ(o.TLSHandshakeTimeout, 10s);
    EXPECT_EQ(o.Timeout, 60s);
    EXPECT_EQ(o.ResponseHeaderTimeout, 0s);
    EXPECT_EQ(o.IdleTimeout, 0s);
    // The system's trusted roots.
    EXPECT_EQ(o.CAFile, "");
    EXPECT_EQ(o.CAPath, "");
    EXPECT_EQ(o.Proxy, std::optional<std::string>("http://proxy.invalid:3128"));
    EXPECT_EQ(certificateServiceTransport(std::nullopt).Proxy, std::nullopt);
}

TEST(HTTPCertificateResolver, PutsThePEMAsPlainTextAndSignsTheAnswer) {
    certServiceFixture svc;
    auto resolver = NewCertificateResolver(svc.url(), "Kestrum/5.0.0 (test)", std::nullopt);
    const std::string csr = csrFor("conn-AB1234-host");
    auto resp = resolver->resolve(csr);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->ResponseCode, certIncluded);
    EXPECT_EQ(resp->Message, "certificate issued");
    EXPECT_EQ(resp->AckToken, "");
    auto cert = parseCertificate(resp->Certificate);
    ASSERT_TRUE(cert.ok()) << resp->Certificate;
    EXPECT_EQ(resolver->AcknowledgementMessage(), "");

    auto logged = svc.logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["method"], "PUT");
    EXPECT_EQ(logged[0]["path"], "/public-api/certs/resolve");
    EXPECT_EQ(header(logged[0], "Content-Type"), "text/plain");
    EXPECT_EQ(header(logged[0], "User-Agent"), "Kestrum/5.0.0 (test)");
    EXPECT_EQ(header(logged[0], "Content-Length"), std::to_string(csr.size()));
    EXPECT_EQ(header(logged[0], "Authorization"), "<none>");
    // Compressed answers, in the encodings that the program's own decoders read.
    EXPECT_EQ(header(logged[0], "Accept-Encoding"), "zstd, gzip");
    auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["common_name"], "conn-AB1234-host");
    EXPECT_EQ(requests[0]["public_key"], publicKeyHash(rsaKey(0).pkcs1PEM));

    // No User-Agent header at all when the text is empty.
    auto bare = NewCertificateResolver(svc.url(), "", std::nullopt);
    ASSERT_TRUE(bare->resolve(csr).ok());
    EXPECT_EQ(header(svc.logged().at(1), "User-Agent"), "<none>");
}

TEST(HTTPCertificateResolver, TheBodyDecidesWhateverTheStatus) {
    struct {
        std::string answer;
        int status;
        std::string code;
        std::string message;
        std::string ack;
    } cases[] = {
        {"code=CERT_AWAITING&status=503&message=later", 503, "CERT_AWAITING", "later", ""},
        {"code=BAD_CSR&status=400&message=nee", 400, "BAD_CSR", "nee", ""},
        {"code=&message=leeg", 200, "", "leeg", ""},
        {"code=cert_included&message=m", 200, "cert_included", "m", ""},
        // Member names without regard to case; other members ignored; null leaves a field empty.
        {"status=202&body=" "%7B%22RESPONSE_CODE%22%3A%22CERT_AWAITING%22%2C%22Message%22%3A%22m%22%2C"
         "%22Ack_Token%22%3A%22t%22%2C%22certificate%22%3Anull%2C%22extra%22%3A%5B1%5D%7D",
         202, "CERT_AWAITING", "m", "t"},
        // Invalid UTF-8 in a text is U+FFFD, never a reason to refuse the answer.
        {"code=CERT_AWAITING&message=caf%E9%20%FF", 200, "CERT_AWAITING", "caf\xEF\xBF\xBD \xEF\xBF\xBD", ""},
        // The service's texts reach the log and the terminal: control and
        // format characters become blanks, so an escape sequence cannot
        // clear the screen or forge a line of the program's own.
        {"code=CERT_AWAITING%1B[2J&message=%1B[2Jwacht%0A2024/01/01%2000:00:00%20nep%E2%80%AE",
         200, "CERT_AWAITING [2J", " [2Jwacht 2024/01/01 00:00:00 nep ", ""},
        // Past their bounds they are cut to their start and length, so that
        // a text of any size gives a short line: the code past a name's, the
        // message, which is prose, only past the bound of prose. A cut code
        // is as unknown as the whole.
        {"code=CERT_AWAITING" + std::string(300, 'X') + "&message=wacht%0A" + std::string(1500, 'w'), 200,
         "CERT_AWAITING" + std::string(243, 'X') + "... (313 bytes)", "wacht " + std::string(1500, 'w'), ""},
        {"code=CERT_AWAITING&message=wacht%0A" + std::string(9000, 'w'), 200, "CERT_AWAITING",
         "wacht " + std::string(platform::kOutsideProseBytes - 6, 'w') + "... (9006 bytes)", ""},
        // Of two members of one name the last counts.
        {"status=200&body=%7B%22message%22%3A%22a%22%2C%22response_code%22%3A%22X%22%2C%22MESSAGE%22%3A%22b%22%7D",
         200, "X", "b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        certServiceFixture svc({c.answer});
        auto resolver = NewCertificateResolver(svc.url(), "ua", std::nullopt);
        auto resp = resolver->resolve(csrFor("cn"));
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        EXPECT_EQ(resp->StatusCode, c.status);
        EXPECT_EQ(resp->ResponseCode, c.code);
        EXPECT_EQ(resp->Message, c.message);
        EXPECT_EQ(resp->AckToken, c.ack);
        EXPECT_EQ(resp->Certificate, "");
    }
}

TEST(HTTPCertificateResolver, UndecodableBodiesNameURLStatusAndBody) {
    struct {
        const char* answer;
        const char* status;
        const char* body;
    } cases[] = {
        {"status=500&body=internal%20failure", "500 Internal Server Error", "internal failure"},
        {"status=200&body=", "200 OK", ""},
        {"status=200&body=%5B%5D", "200 OK", "[]"},
        {"status=200&body=%7B%22message%22%3A5%7D", "200 OK", "{\"message\":5}"},
        {"status=200&body=%7B%7D%20x", "200 OK", "{} x"},
        // The reason phrase the server sent (the test server's own for 599),
        // the standard one only when it sent none.
        {"status=599&body=null", "599 Internal Server Error", "null"},
        {"status=503&reason=Even%20geduld&body=x", "503 Even geduld", "x"},
        {"status=200&reason=Prima&body=", "200 Prima", ""},
        {"status=503&reason=&body=x", "503 Service Unavailable", "x"},
        {"status=599&reason=&body=null", "599", "null"},
        {"status=503&reason=Even%1B[2Jgeduld&body=x", "503 Even [2Jgeduld", "x"},
        {"status=502&body=fout%20%E9%FF%0A", "502 Bad Gateway", "fout \xe9\xff\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        certServiceFixture svc({c.answer});
        auto resolver = NewCertificateResolver(svc.url(), "ua", std::nullopt);
        auto resp = resolver->resolve(csrFor("cn"));
        ASSERT_FALSE(resp.ok());
        std::string msg = resp.error().Message();
        EXPECT_THAT(msg, StartsWith(platform::Sprintf("decode resolve certificate response from %s (status %s): ",
                                                      svc.url(), c.status)));
        EXPECT_THAT(msg, ::testing::EndsWith(platform::Sprintf("; body: %q", std::string(c.body))));
        // Invalid bytes of the body show escaped, never raw.
        for (unsigned char b : msg) EXPECT_LT(b, 0x80) << msg;
    }
}

// The cause says what is wrong with the body: a malformed one by its syntax
// error and offset, a well-formed one of another shape by its kind. A
// byte-order mark before the answer is passed over.
TEST(HTTPCertificateResolver, DecodeErrorsSayWhatIsWrong) {
    struct {
        const char* body;
        const char* cause;
    } cases[] = {
        {"not%20json", "json: invalid character 'o' in literal null (expecting 'u') (offset 1)"},
        {"nul", "json: unexpected end of JSON input (offset 0)"},
        {"%7B%22message%22%3A%5B1%2C%7D", "json: invalid character '}' looking for beginning of value (offset 14)"},
        {"%EF%BB%BF%EF%BB%BF%7B%7D", "json: invalid character '\\xef' looking for beginning of value (offset 3)"},
        {"null", "cannot decode a JSON null into the response object"},
        {"%5B%5B%5D%5D", "cannot decode a JSON array into the response object"},
        {"%7B%22message%22%3A%7B%22a%22%3A%5B%5D%7D%7D",
         "cannot decode a JSON object into the text member \"message\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        certServiceFixture svc({std::string("status=200&body=") + c.body});
        auto resp = NewCertificateResolver(svc.url(), "ua", std::nullopt)->resolve(csrFor("cn"));
        ASSERT_FALSE(resp.ok());
        EXPECT_THAT(resp.error().Message(),
                    StartsWith(platform::Sprintf("decode resolve certificate response from %s (status 200 OK): %s; "
                                                 "body: ",
                                                 svc.url(), c.cause)));
    }

    certServiceFixture svc({"status=200&body=%EF%BB%BF%7B%22response_code%22%3A%22CERT_AWAITING%22%7D"});
    auto resp = NewCertificateResolver(svc.url(), "ua", std::nullopt)->resolve(csrFor("cn"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->ResponseCode, "CERT_AWAITING");
}

// A URL's password never shows in an error; the rest of the URL does.
TEST(HTTPCertificateResolver, ErrorsMaskThePasswordOfTheURL) {
    certServiceFixture svc({"status=503&body=%3Chtml%3Ebusy%3C/html%3E", "status=200&body=garbage",
                            "code=CERT_INCLUDED"});
    const std::string base = svc.server().BaseURL();
    const std::string secretURL = "https://kestrum:s3cr3t@" + base.substr(std::string("https://").size()) +
                                  "/public-api/certs/resolve";
    const std::string shown = "https://kestrum:xxxxx@" + base.substr(std::string("https://").size()) +
                              "/public-api/certs/resolve";
    auto resolver = NewCertificateResolver(secretURL, "ua", std::nullopt);
    for (const char* status : {"503 Service Unavailable", "200 OK"}) {
        auto resp = resolver->resolve(csrFor("cn"));
        ASSERT_FALSE(resp.ok());
        EXPECT_THAT(resp.error().Message(),
                    StartsWith(platform::Sprintf("decode resolve certificate response from %s (status %s): ", shown,
                                                 status)));
        EXPECT_EQ(resp.error().Message().find("s3cr3t"), std::string::npos) << resp.error().Message();
    }
}

// An answer past the bound is refused without reading on; the error quotes
// only the start of the body, then what is known of its length: the answer
// comes compressed, so its Content-Length is not the body's, and the bytes
// read are only a lower bound.
TEST(HTTPCertificateResolver, AnAnswerPastTheBoundIsRefused) {
    const int copies = static_cast<int>(platform::kCertificateAnswerBytes / 16) + 1;
    certServiceFixture svc({"status=200&body=0123456789abcdef&repeat=" + std::to_string(copies)});
    auto resp = NewCertificateResolver(svc.url(), "ua", std::nullopt)->resolve(csrFor("cn"));
    ASSERT_FALSE(resp.ok());
    const std::string msg = resp.error().Message();
    EXPECT_THAT(msg, StartsWith(platform::Sprintf(
                         "read resolve certificate response from %s (status 200 OK): the answer is larger than "
                         "16777216 bytes; body: \"0123456789abcdef",
                         svc.url())));
    EXPECT_THAT(msg, ::testing::EndsWith(
                         platform::Sprintf("\"... (at least %d bytes)", platform::kCertificateAnswerBytes + 1)));
    EXPECT_LT(msg.size(), platform::kQuotedBodyBytes + 512);

    // Exactly at the bound the answer is read whole (and here does not decode).
    certServiceFixture atBound({"status=200&body=0123456789abcdef&repeat=" + std::to_string(copies - 1)});
    auto whole = NewCertificateResolver(atBound.url(), "ua", std::nullopt)->resolve(csrFor("cn"));
    ASSERT_FALSE(whole.ok());
    EXPECT_THAT(whole.error().Message(), StartsWith("decode resolve certificate response from "));
    EXPECT_THAT(whole.error().Message(),
                ::testing::EndsWith(platform::Sprintf("\"... (%d bytes)", (copies - 1) * 16)));
}

// A compressed answer is decoded in place, by the program's own decoders
// and within their bounds and the answer's: a zstd frame that asks for more
// window than a decoder gives, or an answer that decodes to more than the
// bound, fails as a read of the answer, its cause named.
TEST(HTTPCertificateResolver, CompressedAnswersAreDecodedWithinTheBounds) {
    const std::string past = "&body=0123456789abcdef&repeat=" +
                             std::to_string(platform::kCertificateAnswerBytes / 16 + 1);
    struct {
        std::string answer;
        const char* cause;  // none: the answer is a certificate
    } cases[] = {
        {"encoding=gzip", nullptr},
        {"encoding=zstd", nullptr},
        {"window=20", nullptr},
        {"window=24", "zstd: frame window of 16777216 bytes is larger than the bound of 8388608 bytes"},
        {"encoding=gzip" + past, "the answer is larger than 16777216 bytes"},
        {"encoding=zstd" + past, "the answer is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        certServiceFixture svc({c.answer});
        auto resp = NewCertificateResolver(svc.url(), "ua", std::nullopt)->resolve(csrFor("cn"));
        auto logged = svc.logged();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(header(logged[0], "Accept-Encoding"), "zstd, gzip");
        if (c.cause == nullptr) {
            ASSERT_TRUE(resp.ok()) << resp.error().Message();
            EXPECT_EQ(resp->ResponseCode, certIncluded);
            EXPECT_TRUE(parseCertificate(resp->Certificate).ok()) << resp->Certificate;
            continue;
        }
        ASSERT_FALSE(resp.ok());
        const std::string msg = resp.error().Message();
        EXPECT_THAT(msg, StartsWith(platform::Sprintf("read resolve certificate response from %s (status 200 OK): "
                                                      "%s; body: \"",
                                                      svc.url(), c.cause)));
        EXPECT_LT(msg.size(), platform::kQuotedBodyBytes + 512);
    }
}

TEST(HTTPCertificateResolver, TransportErrorsComeAsTheClientReportsThem) {
    certServiceFixture svc;
    // Nothing listens there.
    std::string closed = "https://127.0.0.1:1/public-api/certs/resolve";
    auto resp = NewCertificateResolver(closed, "ua", std::nullopt)->resolve(csrFor("cn"));
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().Message(), StartsWith("Put \"" + closed + "\": "));
    ASSERT_NE(platform::As<http::URLError>(resp.error()), nullptr);

    // Through the configured proxy (nothing listens there), never directly.
    auto proxied = NewCertificateResolver(svc.url(), "ua", std::string("http://127.0.0.1:1"))->resolve(csrFor("cn"));
    ASSERT_FALSE(proxied.ok());
    EXPECT_THAT(proxied.error().Message(), StartsWith("Put \"" + svc.url() + "\": "));
    EXPECT_TRUE(svc.requests().empty());

    // A server certificate from a CA the system does not trust.
    ::testsupport::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent/ca.pem");
    auto refused = NewCertificateResolver(svc.url(), "ua", std::nullopt)->resolve(csrFor("cn"));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().Message(), StartsWith("Put \"" + svc.url() + "\": "));
}

// A service that reads the request and closes the kept-alive connection
// unanswered gets it once; the exchange fails as the client reports it.
TEST(HTTPCertificateResolver, ARequestWhoseConnectionDiesIsSentOnce) {
    certServiceFixture svc({"code=SERVER_ERROR&message=eerst", "close=unanswered"});
    auto resolver = NewCertificateResolver(svc.url(), "ua", std::nullopt);
    auto first = resolver->resolve(csrFor("cn"));
    ASSERT_TRUE(first.ok()) << first.error().Message();
    auto lost = resolver->resolve(csrFor("cn", 1));
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().Message(), "Put \"" + svc.url() + "\": server closed the connection without a response");
    auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["public_key"], publicKeyHash(rsaKey(1).pkcs1PEM));
    auto logged = svc.logged();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["remotePort"], logged[0]["remotePort"]);  // on the kept-alive connection
}

TEST(CertificateResolver, AcknowledgementMessageOfTheLastAnswerWithAToken) {
    certServiceFixture svc({"code=CERT_AWAITING&message=eerste&ack=t1", "code=SERVER_ERROR&message=zonder",
                            "code=CERT_INCLUDED&message=tweede&ack=t2", "code=BAD_CSR&message=derde"});
    auto resolver = NewCertificateResolver(svc.url(), "ua", std::nullopt);
    const char* expected[] = {"eerste", "eerste", "tweede", "tweede"};
    for (const char* e : expected) {
        ASSERT_TRUE(resolver->resolve(csrFor("cn")).ok());
        EXPECT_EQ(resolver->AcknowledgementMessage(), e);
    }
    // A failed exchange leaves it alone too.
    auto other = NewCertificateResolver("https://127.0.0.1:1/x", "ua", std::nullopt);
    EXPECT_FALSE(other->resolve(csrFor("cn")).ok());
    EXPECT_EQ(other->AcknowledgementMessage(), "");
}

}  // namespace
}  // namespace kestrum
