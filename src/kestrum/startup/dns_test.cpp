/*
 * Covers host choice from base and proxy URLs, the wording of lookup failures with and without a
 * proxy, and a real resolution of literal addresses; fake lookups record which hosts checkDNS
 * asked for.
 */
#include "kestrum/startup/dns.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/text.h"

namespace kestrum {
namespace {

// A single sentinel, so that platform::Is can show the lookup error is still wrapped inside
// checkDNS's message.
const platform::Error errNoSuchHost = platform::New("lookup failed: no such host");

TEST(DNS, Host) {
    struct tc {
        std::string base;
        std::optional<std::string> proxy;
        std::string host, kind, err;
    };
    // IPv6 hosts come back without brackets, a proxy's host wins over any base URL, and text
    // without a scheme such as "localhost:8080" yields no host, for base and proxy alike.
    const tc cases[] = {
        {"https://tidewell.example/v0/kestrum", std::nullopt, "tidewell.example", "Kestrum host", ""},
        {"http://localhost:8080/v0/kestrum", std::nullopt, "localhost", "Kestrum host", ""},
        {"http://[::1]:8080/v0", std::nullopt, "::1", "Kestrum host", ""},
        {"https://unresolvable.invalid/v0", "http://user:pw@proxy.example:3128", "proxy.example",
         "configured proxy host", ""},
        {"x", "http://[::1]:3128", "::1", "configured proxy host", ""},
        {"127.0.0.1:8080", std::nullopt, "", "", "cannot determine Kestrum host from \"127.0.0.1:8080\""},
        {"localhost:8080", std::nullopt, "", "", "cannot determine Kestrum host from \"localhost:8080\""},
        {"/v0/kestrum", std::nullopt, "", "", "cannot determine Kestrum host from \"/v0/kestrum\""},
        {"http://:8080/v0", std::nullopt, "", "", "cannot determine Kestrum host from \"http://:8080/v0\""},
        {"https://ok.example", "http://user:pw@:3128", "", "", "configured proxy URL \"http://user:xxxxx@:3128\" has no host"},
        {"https://ok.example", "proxy.example:3128", "", "", "configured proxy URL \"proxy.example:3128\" has no host"},
    };
    for (const tc& c : cases) {
        // The trace names base and proxy ("-" for none) so a failing row can be told apart.
        SCOPED_TRACE(c.base + " / " + c.proxy.value_or("-"));
        auto t = dnsHost(c.base, c.proxy);
        // A non-empty err marks a case that must fail with exactly that message.
        if (!c.err.empty()) {
            ASSERT_FALSE(t.ok());
            EXPECT_EQ(t.error().Message(), c.err);
            continue;
        }
        ASSERT_TRUE(t.ok()) << t.error().Message();
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->kind, c.kind);
    }
}

TEST(DNS, Check) {
    std::vector<std::string> asked;
    // Both fakes push every host they are asked for, so the tests can show which host was
    // resolved, and that none was when the target cannot be chosen.
    hostLookup failing = [&](const std::string& host) -> platform::Result<std::vector<std::string>> {
        asked.push_back(host);
        return errNoSuchHost;
    };
    hostLookup working = [&](const std::string& host) -> platform::Result<std::vector<std::string>> {
        asked.push_back(host);
        return std::vector<std::string>{"192.0.2.1"};
    };

    // An empty platform::Error tests false, so EXPECT_FALSE means the check passed.
    EXPECT_FALSE(checkDNS("https://tidewell.example/v0", std::nullopt, working));
    EXPECT_EQ(asked, std::vector<std::string>{"tidewell.example"});

    // With a proxy only the proxy's host is resolved.
    asked.clear();
    EXPECT_FALSE(checkDNS("https://unresolvable.invalid/v0", "http://proxy.example:3128", working));
    EXPECT_EQ(asked, std::vector<std::string>{"proxy.example"});

    platform::Error err = checkDNS("https://tidewell.example/v0", std::nullopt, failing);
    EXPECT_EQ(err.Message(),
              "cannot resolve Kestrum host \"tidewell.example\"; this is usually a local computer or network "
              "configuration problem, not an Kestrum server problem. Check DNS, network settings, or configure the "
              "required proxy: lookup failed: no such host");
    EXPECT_TRUE(platform::Is(err, errNoSuchHost));

    // With a proxy the advice text is empty, so "Check DNS" is followed directly by the colon and
    // the wrapped error.
    err = checkDNS("https://tidewell.example/v0", "http://u:pw@proxy.example:3128", failing);
    EXPECT_EQ(err.Message(),
              "cannot resolve configured proxy host \"proxy.example\"; this is usually a local computer or network "
              "configuration problem, not an Kestrum server problem. Check DNS: lookup failed: no such host");
    EXPECT_TRUE(platform::Is(err, errNoSuchHost));

    // A host that cannot be chosen is reported without a lookup.
    asked.clear();
    err = checkDNS("127.0.0.1:8080", std::nullopt, failing);
    EXPECT_EQ(err.Message(), "cannot determine Kestrum host from \"127.0.0.1:8080\"");
    EXPECT_TRUE(asked.empty());

    EXPECT_EQ(dnsProxyAdvice(std::nullopt), ", network settings, or configure the required proxy");
    EXPECT_EQ(dnsProxyAdvice(std::string("http://p:1")), "");
}

TEST(DNS, SystemLookup) {
    // Literal addresses resolve without any name server.
    auto v4 = platform::LookupHost("127.0.0.1");
    ASSERT_TRUE(v4.ok()) << v4.error().Message();
    EXPECT_EQ(v4->front(), "127.0.0.1");
    // Both the IPv4 and the bracketed IPv6 base URL pass the full preflight through
    // platform::LookupHost.
    EXPECT_FALSE(preflightDNS("http://127.0.0.1:8080/v0/kestrum", std::nullopt));
    EXPECT_FALSE(preflightDNS("http://[::1]:8080/v0/kestrum", std::nullopt));
}

}  // namespace
}  // namespace kestrum
