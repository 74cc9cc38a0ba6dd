#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ParseURL, ReadsAnyReferenceAsWritten) {
    struct tc {
        std::string text;
        std::string scheme, host, hostname, port, user;
        bool hasPassword;
    };
    const tc cases[] = {
        {"https://tidewell.example/v0/kestrum", "https", "tidewell.example", "tidewell.example", "", "", false},
        {"http://localhost:8080/v0", "http", "localhost:8080", "localhost", "8080", "", false},
        {"http://u:p@[::1]:3128", "http", "[::1]:3128", "::1", "3128", "u", true},
        {"http://[fe80::1]/", "http", "[fe80::1]", "fe80::1", "", "", false},
        {"HTTP://Host.Example?x=1#f", "http", "Host.Example", "Host.Example", "", "", false},
        {"http://host:/x", "http", "host:", "host", "", "", false},
        {"http://user@host", "http", "host", "host", "", "user", false},
        {"http:///path", "http", "", "", "", "", false},
        {"http://:8080", "http", ":8080", "", "8080", "", false},
        {"localhost:8080", "localhost", "", "", "", "", false},  // opaque: no host
        {"mailto:a@b", "mailto", "", "", "", "", false},
        {"//host/x", "", "host", "host", "", "", false},
        {"/just/a/path", "", "", "", "", "", false},
        {"", "", "", "", "", "", false},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = ParseURL(c.text);
        ASSERT_TRUE(u.ok()) << u.error().Message();
        EXPECT_EQ(u->Scheme, c.scheme);
        EXPECT_EQ(u->RawHost, c.host);
        EXPECT_EQ(u->Host, c.hostname);
        EXPECT_EQ(u->Port, c.port);
        EXPECT_EQ(u->RawUsername, c.user);
        EXPECT_EQ(u->HasPassword, c.hasPassword);
    }
    const char* bad[] = {
        "127.0.0.1:8080",        // colon in the first segment, no scheme
        "://host",               // missing scheme
        "http://host:80a",       // port not a number
        "http://[::1",           // unclosed bracket
        "http://[::1]x",         // junk after bracket
        "http://host/%zz",       // bad escape
        "http://ho\nst",         // control character
    };
    for (const char* b : bad) EXPECT_FALSE(ParseURL(b).ok()) << b;
}


TEST(ParseURL, DecodesParts) {
    auto u = ParseURL("HTTP://us%65r:p%40ss:w@rd@[::1]:3128/a%20b?x=%41#f%zz");
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->RawUsername, "us%65r");
    EXPECT_EQ(u->Username, "user");
    EXPECT_EQ(u->RawPassword, "p%40ss:w@rd");
    EXPECT_EQ(u->Password, "p@ss:w@rd");
    EXPECT_EQ(u->RawHost, "[::1]:3128");
    EXPECT_EQ(u->HostPort(), "[::1]:3128");
    EXPECT_EQ(u->RawPath, "/a%20b");
    EXPECT_EQ(u->Path, "/a b");
    EXPECT_EQ(u->RawQuery, "x=%41");
    // The fragment is not the reader's business: kept as written, unchecked.
    EXPECT_EQ(u->Fragment, "f%zz");
    EXPECT_EQ(u->String(), "http://us%65r:p%40ss:w@rd@[::1]:3128/a%20b?x=%41#f%zz");
    EXPECT_EQ(u->Redacted(), "http://us%65r:xxxxx@[::1]:3128/a%20b?x=%41#f%zz");

    auto opaque = ParseURL("mailto:a%40b");
    ASSERT_TRUE(opaque.ok());
    EXPECT_FALSE(opaque->HasAuthority);
    EXPECT_EQ(opaque->Path, "a@b");
    EXPECT_EQ(opaque->String(), "mailto:a%40b");

    auto emptyPort = ParseURL("http://host:/x");
    ASSERT_TRUE(emptyPort.ok());
    EXPECT_TRUE(emptyPort->HasPort);
    EXPECT_EQ(emptyPort->Port, "");
}

// A refused text is named in the error with its password masked, whatever
// part of it is at fault.
TEST(ParseURL, ErrorsNameTheTextButNotThePassword) {
    struct tc {
        const char* text;
        URLParseError::Problem what;
        const char* want;
    };
    using P = URLParseError::Problem;
    const tc cases[] = {
        {"https://h/%zz/certs/resolve", P::BadEscape, "parse \"https://h/%zz/certs/resolve\": invalid URL escape \"%zz\""},
        {"http://u:secret@h/%zz", P::BadEscape, "parse \"http://u:xxxxx@h/%zz\": invalid URL escape \"%zz\""},
        {"http://u:se%zzcret@h", P::BadEscape, "parse \"http://u:xxxxx@h\": invalid URL escape in password"},
        {"http://u:secret@h/\n", P::ControlCharacter, "parse \"http://u:xxxxx@h/\\n\": invalid control character in URL"},
        {"http://u:secret@h:80a", P::BadPort, "parse \"http://u:xxxxx@h:80a\": invalid port \":80a\" after host"},
        {"http://u:secret@127.0.0.1:%zz", P::BadPort,
         "parse \"http://u:xxxxx@127.0.0.1:%zz\": invalid port \":%zz\" after host"},
        {"http://u:secret@[::1]%zz", P::TextAfterBracket,
         "parse \"http://u:xxxxx@[::1]%zz\": invalid port \"%zz\" after host"},
        {"http://u:secret@[::1", P::MissingBracket, "parse \"http://u:xxxxx@[::1\": missing ']' in host"},
        {"http://u:secret@[::1]x", P::TextAfterBracket, "parse \"http://u:xxxxx@[::1]x\": invalid port \"x\" after host"},
        {"://u:secret@h", P::MissingScheme, "parse \"://u:xxxxx@h\": missing protocol scheme"},
        {"1http://u:secret@h", P::ColonInFirstSegment,
         "parse \"1http://u:xxxxx@h\": first path segment in URL cannot contain colon"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = ParseURL(c.text);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Message(), c.want);
        const auto* e = As<URLParseError>(got.error());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->What, c.what);
    }

    struct part {
        const char* text;
        const char* where;
    };
    const part parts[] = {
        {"http://us%zer@h", "user name"}, {"http://u:p%z@h", "password"}, {"http://h%zz", "host"},
        {"http://h/%zz", "path"},         {"http://h/?q=%zz", "query"},  {"a%zz", "path"},
    };
    for (const part& p : parts) {
        auto got = ParseURL(p.text);
        ASSERT_FALSE(got.ok()) << p.text;
        EXPECT_EQ(As<URLParseError>(got.error())->Part, p.where) << p.text;
    }
}

// The one mask: the password as written gives way to "xxxxx"; a text that
// cannot be read, or has an "@" but no host to find the password before,
// is masked whole rather than risk showing it.
TEST(RedactURL, MasksThePasswordOrTheWholeText) {
    struct tc {
        const char* text;
        const char* want;
    };
    const tc cases[] = {
        {"HTTP://User:PW@[::1]:8080/x?y=@", "HTTP://User:xxxxx@[::1]:8080/x?y=@"},
        {"//user:pw@host/x", "//user:xxxxx@host/x"},
        {"http://user:@host", "http://user:xxxxx@host"},
        {"http://user@host", "http://user@host"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"user:secret@127.0.0.1:1", "xxxxx"},
        {"http://user:pw@/x", "xxxxx"},
        {"http://user:pw@host/%zz", "xxxxx"},
        {"http://user:pw@host:port", "xxxxx"},
        {"host:1", "host:1"},
        {"", ""},
    };
    for (const tc& c : cases) EXPECT_EQ(RedactURL(c.text), c.want) << c.text;
}

// Pieces as written, in order: nothing decoded, nothing merged.
TEST(SplitQuery, PiecesAsWritten) {
    struct tc {
        const char* query;
        std::vector<std::string> want;  // key, "=" when written, value
    };
    const tc cases[] = {
        {"", {}},
        {"&&", {}},
        {"a=1&b=2", {"a=1", "b=2"}},
        {"a=1&a=2&a", {"a=1", "a=2", "a"}},
        {"=v&k=", {"=v", "k="}},
        {"a==b&c=d=e", {"a==b", "c=d=e"}},
        {"x=a+b%2B&%zz=%4", {"x=a+b%2B", "%zz=%4"}},
        {"&a;b=1&", {"a;b=1"}},
    };
    for (const tc& c : cases) {
        std::vector<std::string> got;
        for (const QueryPair& p : SplitQuery(c.query)) {
            got.push_back(std::string(p.Key) + (p.HasValue ? "=" : "") + std::string(p.Value));
        }
        EXPECT_EQ(got, c.want) << c.query;
    }
}

}  // namespace
}  // namespace platform
