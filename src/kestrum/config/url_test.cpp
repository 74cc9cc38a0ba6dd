#include "kestrum/config/url.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ParseURL, Parts) {
    auto u = parseURL("HTTP://us%65r:p%40ss:w@rd@proxy.example.com:3128/a%20b?x=1#top");
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->Scheme, "http");
    EXPECT_EQ(u->Username, "user");
    EXPECT_TRUE(u->HasPassword);
    EXPECT_EQ(u->Password, "p@ss:w@rd");
    EXPECT_EQ(u->Host, "proxy.example.com");
    EXPECT_EQ(u->Port, "3128");
    EXPECT_EQ(u->Path, "/a b");
    EXPECT_EQ(u->RawQuery, "x=1");
    EXPECT_EQ(u->Fragment, "top");
    EXPECT_EQ(u->HostPort(), "proxy.example.com:3128");
    EXPECT_EQ(u->String(), "http://us%65r:p%40ss:w@rd@proxy.example.com:3128/a%20b?x=1#top");
    EXPECT_EQ(u->Redacted(), "http://us%65r:xxxxx@proxy.example.com:3128/a%20b?x=1#top");

    auto v6 = parseURL("socks5://[::1]:1080");
    ASSERT_TRUE(v6.ok()) << v6.error().Message();
    EXPECT_EQ(v6->Host, "::1");
    EXPECT_EQ(v6->HostPort(), "[::1]:1080");
    EXPECT_FALSE(v6->HasUserInfo);

    auto plain = parseURL("http://proxy");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->Port, "");
    EXPECT_EQ(plain->Redacted(), "http://proxy");
}

TEST(ParseURL, RefusalsNameTheProblemButNotTheSecret) {
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"proxy.local", "missing scheme (expected a URL such as http://host:port)"},
        {":8080", "missing scheme (expected a URL such as http://host:port)"},
        {"1http://h", "invalid scheme \"1http\": it must begin with a letter"},
        {"ht_tp://h", "invalid character \"_\" in scheme"},
        {"http:proxy", "missing \"//\" after the scheme \"http\" (expected a URL such as http://host:port)"},
        {"http://", "missing host"},
        {"http://user:secret@:80", "missing host"},
        {"http://user:secret@pro xy", "invalid character \" \" in host name"},
        {"http://user:secret@proxy:99999", "invalid port: it must be a number from 0 to 65535"},
        {"http://user:secret@proxy:", "invalid port: it must be a number from 0 to 65535"},
        // A "%" in the port is a port that is no number, not a character of the host.
        {"http://user:secret@127.0.0.1:%zz", "invalid port: it must be a number from 0 to 65535"},
        {"http://user:secret@proxy:8%30", "invalid port: it must be a number from 0 to 65535"},
        {"http://user:secret@pro%zzxy:80", "invalid character \"%\" in host name"},
        // An unescaped "/" in the password ends the authority early.
        {"http://user:se/cret@proxy", "invalid port: it must be a number from 0 to 65535"},
        {"http://user:secret@[::1", "missing \"]\" in host"},
        {"http://[::1]x", "unexpected text after the IPv6 address"},
        {"http://[zz]", "invalid character \"z\" in IPv6 address"},
        {"http://us er:secret@proxy", "invalid character in user info"},
        {"http://user:sec%zzret@proxy", "invalid percent escape in password"},
        {"http://proxy/%4", "invalid percent escape in path"},
        {"http://proxy/\n", "invalid control character in URL"},
    };
    for (const auto& c : cases) {
        auto got = parseURL(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().Message(), c.want) << c.text;
        EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrum
