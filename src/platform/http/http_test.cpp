#include "platform/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "testing/http_proxy.h"
#include "testing/files.h"
#include "testing/json_lines.h"
#include "testing/test_ca.h"
#include "testing/test_server.h"
#include "testing/wait.h"

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;
using testsupport::TestServer;

namespace {

Request get(const std::string& url) {
    Request r;
    r.URL = url;
    return r;
}

// Short limits, so that a stalled answer fails quickly; they grow with the
// build's time scale, and so must every stall meant to outlast them
// (scaledMs) and every bound on how long the failure may take.
Options fast() {
    Options o;
    o.ConnectTimeout = 5s;
    o.ResponseHeaderTimeout = testsupport::Scaled(300ms);
    o.IdleTimeout = testsupport::Scaled(300ms);
    return o;
}

// d scaled like the limits of fast(), in milliseconds, for a fault's stall.
std::string scaledMs(std::chrono::milliseconds d) { return std::to_string(testsupport::Scaled(d).count()); }

std::string readAll(Response& resp) {
    auto r = io::ReadAll(*resp.Body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
}

struct loggedRequest {
    std::string path;
    int remotePort = 0;
    int64_t bodyBytesSent = -1;  // counted for generated bodies only
};

// The requests the test server received, oldest first.
std::vector<loggedRequest> requestLog(const TestServer& srv) {
    std::vector<loggedRequest> out;
    for (const auto& j : testsupport::GetJSONLines(srv.BaseURL() + "/_test/requests")) {
        out.push_back({j.value("path", ""), j.value("remotePort", 0), j.value("bodyBytesSent", int64_t{-1})});
    }
    return out;
}

// The paths of those requests, oldest first.
std::vector<std::string> requestedPaths(const TestServer& srv) {
    std::vector<std::string> paths;
    for (const loggedRequest& r : requestLog(srv)) paths.push_back(r.path);
    return paths;
}

// Whether the server has received a request for the path: it logs each
// request as it arrives, before any stall of its answer.
bool received(const TestServer& srv, const std::string& path) {
    for (const loggedRequest& r : requestLog(srv)) {
        if (r.path == path) return true;
    }
    return false;
}

}  // namespace

// Error texts never show the password of a URL's user information.
TEST(HTTPClient, ErrorTextsMaskTheURLPassword) {
    struct tc {
        const char* url;
        const char* want;
    };
    const tc cases[] = {
        {"http://user:pw@127.0.0.1:1/v0/kestrum/version", "http://user:xxxxx@127.0.0.1:1/v0/kestrum/version"},
        {"https://u:p@ss@host/x?y=@", "https://u:xxxxx@host/x?y=@"},
        {"http://user@host/x", "http://user@host/x"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"host:1", "host:1"},
    };
    for (const tc& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;

    Client client(Options{});
    Request req;
    req.URL = "http://user:secret@127.0.0.1:1/version";
    auto got = client.Do(Context::Background(), req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
    EXPECT_NE(got.error().Message().find("user:xxxxx@127.0.0.1:1"), std::string::npos) << got.error().Message();
}

TEST(HTTPClient, SendsOnlyTheCallersHeadersInCanonicalForm) {
    auto srv = TestServer::Start();
    Client c;
    Request r = get(srv->BaseURL() + "/version");
    r.Headers.Set("user-agent", "Kestrum/5.0.0");
    r.Headers.Set("TIDEWELL-SCHEMAVERSION", "2024.1");
    r.Headers.Set("Accept-Encoding", "zstd, gzip");
    auto resp = c.Do(Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
    // No transport decoding: the body arrives as the server compressed it.
    EXPECT_EQ((*resp)->Headers.Get("content-encoding"), "zstd");
    readAll(**resp);
    EXPECT_FALSE((*resp)->Body->Close());

    auto log = c.Do(Context::Background(), get(srv->BaseURL() + "/_test/requests"));
    ASSERT_TRUE(log.ok());
    std::string text = readAll(**log);
    EXPECT_NE(text.find(R"(["Tidewell-Schemaversion","2024.1"])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(["User-Agent","Kestrum/5.0.0"])"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("Accept")"), std::string::npos) << text;  // no default Accept
    EXPECT_EQ(CanonicalHeaderKey("tidewell-schemaversion"), "Tidewell-Schemaversion");
}

TEST(HTTPClient, PullsALargeBodyInSmallReads) {
    auto srv = TestServer::Start({"--records", "20000", "--encoding", "identity"});
    Client c;
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/accounts/stream"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    int64_t total = 0, lines = 0;
    char buf[777];
    for (;;) {
        io::IOResult r = (*resp)->Body->Read(buf, sizeof buf);
        total += r.n;
        lines += std::count(buf, buf + r.n, '\n');
        if (r.err) {
            EXPECT_EQ(r.err, io::ErrEOF);
            break;
        }
    }
    EXPECT_EQ(total, (*resp)->ContentLength);
    EXPECT_EQ(lines, 20001);
    EXPECT_GT(total, 4 << 20);
}

TEST(HTTPClient, ResponseHeaderLimit) {
    auto srv = TestServer::Start({"--fault", "path=/version&stall=" + scaledMs(3000ms)});
    Client c(fast());
    auto start = Clock::now();
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrResponseHeaderTimeout)) << resp.error().Message();
    auto* ue = As<URLError>(resp.error());
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->Op, "Get");
    EXPECT_EQ(resp.error().Message(),
              "Get " + Quote(srv->BaseURL() + "/version") + ": timeout awaiting response headers");
    EXPECT_LT(Clock::now() - start, testsupport::Scaled(2500ms));
}

TEST(HTTPClient, NoProgressLimitMidBody) {
    auto srv = TestServer::Start(
        {"--encoding", "identity", "--fault", "path=/accounts/stream&after=100&stall=" + scaledMs(3000ms)});
    Client c(fast());
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/accounts/stream"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto start = Clock::now();
    auto body = io::ReadAll(*(*resp)->Body);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), ErrIdleTimeout);
    EXPECT_LT(Clock::now() - start, testsupport::Scaled(2500ms));
    // The error sticks.
    char b[4];
    EXPECT_EQ((*resp)->Body->Read(b, 4).err, ErrIdleTimeout);
}

TEST(HTTPClient, BodyCutShortIsUnexpectedEOF) {
    auto srv = TestServer::Start({"--encoding", "identity", "--fault", "path=/accounts/stream&cut=record"});
    Client c(fast());
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/accounts/stream"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = io::ReadAll(*(*resp)->Body);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), io::ErrUnexpectedEOF);
}

TEST(HTTPClient, CancelEndsAWaitingRequest) {
    auto srv = TestServer::Start({"--fault", "path=/version&stall=3000"});
    Client c;
    Context ctx = Context::Background().WithCancel();
    // The cancel comes while the request waits for its answer.
    std::thread t([&] {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return received(*srv, "/version"); }, testsupport::Scaled(10s)));
        ctx.Cancel();
    });
    auto start = Clock::now();
    auto resp = c.Do(ctx, get(srv->BaseURL() + "/version"));
    t.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Message();
    EXPECT_LT(Clock::now() - start, 2000ms);
    // An already cancelled context sends nothing.
    auto again = c.Do(ctx, get(srv->BaseURL() + "/version"));
    EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

TEST(HTTPClient, RefusedConnectionIsAURLError) {
    // Port 1 on loopback: nothing listens there, and unlike a port freed a
    // moment ago it cannot be given to a test server running beside this one.
    const int port = 1;
    Client c(fast());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/version";
    auto resp = c.Do(Context::Background(), get(url));
    ASSERT_FALSE(resp.ok());
    ASSERT_NE(As<URLError>(resp.error()), nullptr);
    EXPECT_TRUE(HasPrefix(resp.error().Message(), "Get " + Quote(url) + ": ")) << resp.error().Message();
}

// A URL that libcurl refuses before it connects fails with that cause, on
// the first attempt and on each one after it, which the client makes with
// the handle of the failed one; a good request after them still succeeds.
TEST(HTTPClient, ARefusedURLGivesItsCauseOnEveryAttempt) {
    auto srv = TestServer::Start();
    struct tc {
        std::string url;
        std::string cause;
    } cases[] = {
        {"ftp://127.0.0.1:" + std::to_string(srv->Port()) + "/version",
         "Protocol \"ftp\" not supported or disabled in libcurl"},
        {"http://127.0.0.1:70000/version", "URL using bad/illegal format or missing URL"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.url);
        Client client(fast());
        for (int attempt = 1; attempt <= 3; ++attempt) {
            auto resp = client.Do(Context::Background(), get(c.url));
            ASSERT_FALSE(resp.ok());
            ASSERT_NE(As<URLError>(resp.error()), nullptr);
            EXPECT_EQ(resp.error().Message(), "Get " + Quote(c.url) + ": " + c.cause) << "attempt " << attempt;
        }
        auto good = client.Do(Context::Background(), get(srv->BaseURL() + "/version"));
        ASSERT_TRUE(good.ok()) << good.error().Message();
        EXPECT_EQ((*good)->StatusCode, 200);
        readAll(**good);
    }
    // Only the good requests reached the server.
    EXPECT_EQ(requestedPaths(*srv), (std::vector<std::string>{"/version", "/version"}));
}

// Dot segments go out as written: the server decides what a path names.
// Removed, "/./stream" would ask for "/stream" and "/accounts/../version"
// for "/version".
TEST(HTTPClient, SendsDotSegmentsAsWritten) {
    auto srv = TestServer::Start();
    Client c(fast());
    for (const std::string path : {"/./stream", "/../stream", "/accounts/../version"}) {
        SCOPED_TRACE(path);
        auto resp = c.Do(Context::Background(), get(srv->BaseURL() + path));
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        EXPECT_EQ((*resp)->StatusCode, 404);
        readAll(**resp);
    }
    // The stream route took the first two, for resources named "." and "..".
    EXPECT_EQ(requestedPaths(*srv), (std::vector<std::string>{"/./stream", "/../stream"}));
}

// An option that libcurl refuses (here a text longer than it takes) fails
// the request with the option's name; the client stays usable.
TEST(HTTPClient, ARefusedOptionFailsTheRequestAndNamesIt) {
    auto srv = TestServer::Start();
    const std::string tooLong(8'000'001, 'a');
    Options longProxy = fast();
    longProxy.Proxy = "http://" + tooLong;
    struct tc {
        const char* option;
        Options opts;
        std::string url;
    } cases[] = {
        {"CURLOPT_URL", fast(), srv->BaseURL() + "/version?" + tooLong},
        {"CURLOPT_PROXY", longProxy, srv->BaseURL() + "/version"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.option);
        Client client(c.opts);
        auto resp = client.Do(Context::Background(), get(c.url));
        ASSERT_FALSE(resp.ok());
        ASSERT_NE(As<URLError>(resp.error()), nullptr);
        const std::string message = resp.error().Message();
        EXPECT_TRUE(HasSuffix(message, std::string(": set ") + c.option + ": A libcurl function was given a bad argument"))
            << message.substr(message.size() > 200 ? message.size() - 200 : 0);
    }
    Client client(fast());
    auto tooLongURL = client.Do(Context::Background(), get(srv->BaseURL() + "/version?" + tooLong));
    ASSERT_FALSE(tooLongURL.ok());
    auto resp = client.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
}

TEST(HTTPClient, EnvironmentProxyIsIgnored) {
    auto srv = TestServer::Start();
    testsupport::ScopedEnv a("http_proxy", "http://127.0.0.1:9");
    testsupport::ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:9");
    testsupport::ScopedEnv d("ALL_PROXY", "http://127.0.0.1:9");
    Client c(fast());
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
}

TEST(HTTPClient, TrustsTheRootsNamedBySSLCertFile) {
    auto ca = testsupport::TestCA::Create();
    testsupport::TempDir dir;
    auto srv = TestServer::StartTLS(ca, dir, false);
    {
        // The machine's roots do not know the test CA.
        Client c(fast());
        EXPECT_FALSE(c.Do(Context::Background(), get(srv->BaseURL() + "/version")).ok());
    }
    testsupport::ScopedEnv env("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertificatePEM()));
    Client c(fast());
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
}

TEST(HTTPClient, PresentsTheClientCertificate) {
    auto ca = testsupport::TestCA::Create();
    auto other = testsupport::TestCA::Create("Other CA");
    testsupport::TempDir dir;
    auto srv = TestServer::StartTLS(ca, dir, true);
    testsupport::ScopedEnv env("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertificatePEM()));
    Client c(fast());
    EXPECT_FALSE(c.Do(Context::Background(), get(srv->BaseURL() + "/version")).ok());

    auto wrong = other.IssueClient("kestrum-x");
    c.SetCertificate(LoadX509KeyPair(wrong.CertificatePEM, wrong.KeyPEM).value());
    EXPECT_FALSE(c.Do(Context::Background(), get(srv->BaseURL() + "/version")).ok());

    auto good = ca.IssueClient("kestrum-abc-1");
    c.SetCertificate(LoadX509KeyPair(good.CertificatePEM, good.KeyPEM).value());
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
}

TEST(HTTPClient, KeyPairMustBelongTogether) {
    auto ca = testsupport::TestCA::Create();
    auto a = ca.IssueClient("a"), b = ca.IssueClient("b");
    EXPECT_TRUE(LoadX509KeyPair(a.CertificatePEM, a.KeyPEM).ok());
    EXPECT_EQ(LoadX509KeyPair(a.CertificatePEM, b.KeyPEM).error().Message(),
              "tls: private key does not match public key");
    EXPECT_EQ(LoadX509KeyPair("junk", a.KeyPEM).error().Message(),
              "tls: failed to find any PEM data in certificate input");
}

TEST(HTTPClient, ConcurrentRequestsShareTheClient) {
    auto srv = TestServer::Start({"--records", "500", "--encoding", "identity"});
    Client c;
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string table = (t + i) % 2 ? "accounts" : "events";
                auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/" + table + "/stream"));
                if (!resp.ok()) continue;
                auto body = io::ReadAll(*(*resp)->Body);
                if (body.ok() && static_cast<int64_t>(body->size()) == (*resp)->ContentLength) ++ok;
                if (i % 3 == 0) c.CloseIdleConnections();
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 60);
}

namespace {

// A test server over plain HTTP or over HTTPS with a CA this process
// trusts for the object's lifetime.
struct servedOver {
    explicit servedOver(bool tls, std::vector<std::string> args = {}) {
        if (!tls) {
            srv = TestServer::Start(std::move(args));
            return;
        }
        trust = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertificatePEM()));
        srv = TestServer::StartTLS(ca, dir, false, std::move(args));
    }
    testsupport::TestCA ca = testsupport::TestCA::Create();
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::ScopedEnv> trust;
    std::unique_ptr<TestServer> srv;
};

const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

}  // namespace

// The configured proxy carries every request, whatever the environment's
// proxy variables say (NO_PROXY='*' included); without one, requests go
// directly even when those variables name a proxy.
TEST(HTTPClient, OnlyTheConfiguredProxyDecidesWhereARequestGoes) {
    for (bool tls : {false, true}) {
        for (bool configured : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "https" : "http") + (configured ? ", configured proxy" : ", no proxy"));
            servedOver served(tls);
            testsupport::HTTPProxy proxy;
            std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
            for (const char* name : proxyVariables) {
                std::string value = std::string_view(name).find("no_") == 0 || std::string_view(name).find("NO_") == 0
                                        ? "*"
                                        : (configured ? "http://127.0.0.1:9" : proxy.URL());
                env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
            }
            Options o = fast();
            if (configured) o.Proxy = proxy.URL();
            Client c(o);
            auto resp = c.Do(Context::Background(), get(served.srv->BaseURL() + "/version"));
            ASSERT_TRUE(resp.ok()) << resp.error().Message();
            EXPECT_EQ((*resp)->StatusCode, 200);
            readAll(**resp);

            auto log = requestLog(*served.srv);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].path, "/version");
            EXPECT_EQ(proxy.Carried(log[0].remotePort), configured);
            EXPECT_EQ(proxy.Passages().size(), configured ? 1u : 0u);
        }
    }
}

// A server that reads a request on a kept-alive connection and closes it
// unanswered gets that request once: the request fails, and it is not sent
// again on a new connection.
TEST(HTTPClient, ARequestWhoseKeptAliveConnectionDiesIsSentOnce) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        servedOver served(tls, {"--fault", "path=/versions/data&close=unanswered&times=1"});
        const std::string base = served.srv->BaseURL();
        Client c(fast());
        auto first = c.Do(Context::Background(), get(base + "/version"));
        ASSERT_TRUE(first.ok()) << first.error().Message();
        readAll(**first);
        EXPECT_FALSE((*first)->Body->Close());

        auto lost = c.Do(Context::Background(), get(base + "/versions/data"));
        ASSERT_FALSE(lost.ok());
        EXPECT_TRUE(Is(lost.error(), ErrNoResponse)) << lost.error().Message();
        EXPECT_EQ(lost.error().Message(), "Get " + Quote(base + "/versions/data") + ": " + ErrNoResponse.Message());

        auto log = requestLog(*served.srv);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].path, "/versions/data");
        EXPECT_EQ(log[1].remotePort, log[0].remotePort);  // it went on the kept-alive connection

        // The client itself is fine: the next request gets a new connection.
        auto next = c.Do(Context::Background(), get(base + "/versions/data"));
        ASSERT_TRUE(next.ok()) << next.error().Message();
        EXPECT_EQ((*next)->StatusCode, 200);
    }
}

// A connection the server ended after its answer, as servers end idle
// keep-alive connections (over TLS with a close_notify), is not used again:
// the next request goes out once, on a new connection, and succeeds.
TEST(HTTPClient, AConnectionTheServerEndedIsNotUsedAgain) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        servedOver served(tls, {"--fault", "path=/version&close=answered&times=1"});
        const std::string base = served.srv->BaseURL();
        Client c(fast());
        for (int i = 0; i < 2; ++i) {
            auto resp = c.Do(Context::Background(), get(base + "/version"));
            ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().Message();
            EXPECT_EQ((*resp)->StatusCode, 200);
            readAll(**resp);
        }
        auto log = requestLog(*served.srv);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[1].remotePort, log[0].remotePort);
    }
}

// A body closed long before its end ends its transfer there: the client
// takes little of it off the connection and closes that connection, so that
// the next request, which would otherwise read the rest as its answer, goes
// out on a new one.
TEST(HTTPClient, ABodyClosedBeforeItsEndTakesItsConnectionAlong) {
    for (const char* length : {"", "&length=none"}) {
        SCOPED_TRACE(*length ? "chunked" : "with a Content-Length");
        auto srv = TestServer::Start({"--fault", std::string("path=/version&huge=1073741824&times=1") + length});
        Client c(fast());
        auto huge = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
        ASSERT_TRUE(huge.ok()) << huge.error().Message();
        EXPECT_EQ((*huge)->ContentLength, *length ? -1 : 1073741824);
        char buf[4096];
        EXPECT_EQ(io::ReadFull(*(*huge)->Body, buf, sizeof buf).n, sizeof buf);
        EXPECT_FALSE((*huge)->Body->Close());

        auto next = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
        ASSERT_TRUE(next.ok()) << next.error().Message();
        EXPECT_EQ((*next)->StatusCode, 200);
        EXPECT_EQ(readAll(**next), "{\"version\":\"1.4.2\"}\n");

        auto log = requestLog(*srv);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[1].remotePort, log[0].remotePort);
        // What the client buffers and the sockets hold; never the body.
        EXPECT_GE(log[0].bodyBytesSent, 4096);
        EXPECT_LT(log[0].bodyBytesSent, 32 << 20);
    }
}

TEST(HTTPClient, KeepsIdleConnectionsUntilClosed) {
    auto srv = TestServer::Start();
    Client c(fast());
    for (int i = 0; i < 3; ++i) {
        if (i == 2) c.CloseIdleConnections();
        auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
        ASSERT_TRUE(resp.ok());
        readAll(**resp);
    }
    std::vector<int> ports;
    for (const loggedRequest& r : requestLog(*srv)) ports.push_back(r.remotePort);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0], ports[1]);  // reused
    EXPECT_NE(ports[1], ports[2]);  // a new connection after the close
}

TEST(HTTPClient, FollowsRedirectsUpToTen) {
    auto srv = TestServer::Start({"--fault", "path=/version&redirect=/version&times=3", "--fault",
                                  "path=/versions/data&redirect=/versions/data"});
    Client c(fast());
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode, 200);
    EXPECT_EQ(readAll(**resp), "{\"version\":\"1.4.2\"}\n");
    auto loop = c.Do(Context::Background(), get(srv->BaseURL() + "/versions/data"));
    ASSERT_FALSE(loop.ok());
    EXPECT_NE(As<URLError>(loop.error()), nullptr);
}

TEST(HTTPClient, ClientCertificateMeansTLS13AtLeast) {
    auto ca = testsupport::TestCA::Create();
    testsupport::TempDir dir;
    auto srv = TestServer::StartTLS(ca, dir, false, {"--tls-max", "1.2"});
    testsupport::ScopedEnv env("SSL_CERT_FILE", dir.Write("ca.pem", ca.CertificatePEM()));
    Client c(fast());
    auto plain = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    plain->reset();
    auto kp = ca.IssueClient("kestrum-abc-1");
    c.SetCertificate(LoadX509KeyPair(kp.CertificatePEM, kp.KeyPEM).value());
    EXPECT_FALSE(c.Do(Context::Background(), get(srv->BaseURL() + "/version")).ok());
}

TEST(HTTPClient, EveryReadHasTheWholeIdleLimit) {
    // The server pauses 500 ms after 100 bytes; the caller waits 350 ms
    // before it reads on, so the read that follows waits 150 ms, well
    // within the 400 ms limit: the caller's own time does not count. All
    // three grow with the build's time scale.
    auto srv = TestServer::Start(
        {"--encoding", "identity", "--fault", "path=/accounts/stream&after=100&stall=" + scaledMs(500ms)});
    Options o = fast();
    o.IdleTimeout = testsupport::Scaled(400ms);
    // The headers come at once; on a loaded machine they may take longer than
    // the quick limit, which this test is not about.
    o.ResponseHeaderTimeout = testsupport::Scaled(10s);
    Client c(o);
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/accounts/stream"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    char buf[100];
    ASSERT_EQ(io::ReadFull(*(*resp)->Body, buf, sizeof buf).err, Error());
    // The caller's own time between reads is what is tested: it must take
    // this long, so no condition can stand in for the pause.
    std::this_thread::sleep_for(testsupport::Scaled(350ms));
    auto rest = io::ReadAll(*(*resp)->Body);
    ASSERT_TRUE(rest.ok()) << rest.error().Message();
}

TEST(HTTPClient, SendsARequestBody) {
    auto srv = TestServer::Start();
    Client c(fast());
    Request r = get(srv->BaseURL() + "/_test/fault");
    r.Method = "POST";
    r.Body = "path=/version&status=418";
    auto posted = c.Do(Context::Background(), r);
    ASSERT_TRUE(posted.ok()) << posted.error().Message();
    EXPECT_EQ((*posted)->StatusCode, 200);
    readAll(**posted);
    auto resp = c.Do(Context::Background(), get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->StatusCode, 418);
}

TEST(HTTPClient, CancelEndsABodyRead) {
    auto srv = TestServer::Start({"--encoding", "identity", "--fault", "path=/accounts/stream&stall=3000&after=50"});
    Client c;  // the long default limits: only the cancel can end it early
    Context ctx = Context::Background().WithTimeout(200ms);
    auto resp = c.Do(ctx, get(srv->BaseURL() + "/accounts/stream"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto start = Clock::now();
    auto body = io::ReadAll(*(*resp)->Body);
    EXPECT_EQ(body.error(), ErrDeadlineExceeded);
    EXPECT_LT(Clock::now() - start, 2000ms);
}

// The deadline holds while data keeps arriving: a body that never ends and
// comes faster than it is read, so that every read finds data waiting,
// still ends at the deadline.
TEST(HTTPClient, ADeadlineEndsABodyThatKeepsArriving) {
    auto srv = TestServer::Start({"--fault", "path=/version&huge=1099511627776&length=none"});
    Client c;
    Context ctx = Context::Background().WithTimeout(300ms);
    auto resp = c.Do(ctx, get(srv->BaseURL() + "/version"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto start = Clock::now();
    char buf[64 << 10];
    io::IOResult r;
    while (!r.err && Clock::now() - start < 10s) {
        r = (*resp)->Body->Read(buf, sizeof buf);
        // A reader slower than loopback, as a decoder is.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(r.err, ErrDeadlineExceeded);
    EXPECT_LT(Clock::now() - start, 2000ms);
}

namespace {

// A loopback TCP listener that never accepts, with its queue filled, so
// that a further connect hangs; or one that accepts and then says nothing.
class rawListener {
public:
    explicit rawListener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~rawListener() {
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    // Fills the accept queue with connections nobody accepts.
    void fill() {
        for (int i = 0; i < 8; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients_.push_back(c);
        }
        // The queue is full once the kernel has completed a connection
        // into it (the first the backlog admits); the others wait unanswered.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return connectedClients() > 0; }, testsupport::Scaled(10s)));
    }
    // How many of the filling connections the kernel has completed.
    int connectedClients() const {
        int n = 0;
        for (int c : clients_) {
            pollfd p{c, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0) {
                ++n;
            }
        }
        return n;
    }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/version";
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

}  // namespace

TEST(HTTPClient, ConnectLimitCoversTheTCPConnect) {
    rawListener full(0);
    full.fill();
    Options o = fast();
    o.ConnectTimeout = testsupport::Scaled(300ms);
    o.IdleTimeout = 10s;
    Client c(o);
    auto start = Clock::now();
    auto resp = c.Do(Context::Background(), get(full.url("http")));
    ASSERT_FALSE(resp.ok());
    EXPECT_LT(Clock::now() - start, testsupport::Scaled(3s)) << resp.error().Message();
}

TEST(HTTPClient, ASilentTLSServerMeetsTheIdleLimitNotTheConnectLimit) {
    rawListener silent(16);  // the kernel completes the TCP handshake; nobody answers
    Options o = fast();
    o.ConnectTimeout = testsupport::Scaled(200ms);
    o.IdleTimeout = testsupport::Scaled(800ms);
    Client c(o);
    auto start = Clock::now();
    auto resp = c.Do(Context::Background(), get(silent.url("https")));
    auto took = Clock::now() - start;
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrIdleTimeout)) << resp.error().Message();
    EXPECT_GE(took, testsupport::Scaled(700ms)) << resp.error().Message();
    EXPECT_LT(took, testsupport::Scaled(3s));
}

TEST(HTTPClient, ASilentTLSServerMeetsTheHandshakeLimit) {
    rawListener silent(16);
    Options o;
    o.ConnectTimeout = 30s;
    o.TLSHandshakeTimeout = testsupport::Scaled(300ms);
    o.KeepAlive = 30s;
    o.ResponseHeaderTimeout = 0ms;
    o.IdleTimeout = 0ms;
    Client c(o);
    auto resp = c.Do(Context::Background(), get(silent.url("https")));
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrTLSHandshakeTimeout)) << resp.error().Message();
    // Plain HTTP has no handshake to limit: the same silence meets the overall limit.
    o.Timeout = testsupport::Scaled(500ms);
    Client plain(o);
    auto resp2 = plain.Do(Context::Background(), get(silent.url("http")));
    ASSERT_FALSE(resp2.ok());
    EXPECT_FALSE(Is(resp2.error(), ErrTLSHandshakeTimeout)) << resp2.error().Message();
}
