#include "twc/paths.h"

#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "platform/text.h"
#include "twc/twc.h"

using namespace platform;
using namespace twc;

TEST(Stream, Paths) {
    Time jan2 = Time::FromCivil(2024, 1, 2, 0, 0, 0, 0, Zone::UTC());
    // 23:30 UTC on 1 January is already the 2nd in Amsterdam.
    Time late = Time::FromCivil(2024, 1, 1, 23, 30, 0, 0, Zone::UTC()).In(Zone::Fixed(3600, "CET"));
    EXPECT_EQ(Stream("", 0, std::nullopt, std::nullopt), "stream");
    EXPECT_EQ(Stream("", -5, std::nullopt, std::nullopt), "stream");
    EXPECT_EQ(Stream("abc", 500, jan2, std::nullopt), "stream?cursor=abc&from=2024-01-02&limit=500");
    EXPECT_EQ(Stream("a/b=c d", 0, std::nullopt, jan2), "stream?cursor=a%2Fb%3Dc+d&to=2024-01-02");
    EXPECT_EQ(Stream("", 10, late, late), "stream?from=2024-01-02&limit=10&to=2024-01-02");
}

TEST(StreamRequestErrorURL, DropsOnlyTheCursor) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"https://h/v0/t/stream", "https://h/v0/t/stream"},
        {"https://h/t/stream?limit=5&from=2024-01-02", "https://h/t/stream?limit=5&from=2024-01-02"},
        {"https://h/t/stream?cursor=abc%2F&limit=500&from=2024-01-02", "https://h/t/stream?from=2024-01-02&limit=500"},
        {"https://h/t/stream?cursor=a&cursor=b", "https://h/t/stream"},
        {"https://h/t/stream?to=x+y&cursor=a", "https://h/t/stream?to=x+y"},
        {"https://h/t%zz/stream?cursor=a&limit=1", "https://h/t%zz/stream"},  // does not parse
        {"https://h/t/\x01stream?cursor=a", "https://h/t/\x01stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(streamRequestErrorURL(c.in), c.want) << c.in;
}

// Queries no data server sends, read as the URL reader reads them.
TEST(StreamRequestErrorURL, OddQueries) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"https://h/t/stream?=v&cursor=a", "https://h/t/stream?=v"},                    // empty key
        {"https://h/t/stream?a=1&cursor=a&a=2&b", "https://h/t/stream?a=1&a=2&b="},     // repeated key, no "="
        {"https://h/t/stream?x=a+b%2B&cursor=c", "https://h/t/stream?x=a+b%2B"},        // "+" is a blank
        {"https://h/t/stream?a=%zz&b=1&cursor=c", "https://h/t/stream?b=1"},            // bad escape in a value
        {"https://h/t/stream?%zz=1&b=%4&cursor=c", "https://h/t/stream"},               // and in a key, cut short
        {"https://h/t/stream?&&a=1&&cursor=c&", "https://h/t/stream?a=1"},              // empty pieces
        {"https://h/t/stream?a;b=1&cursor=c", "https://h/t/stream?a%3Bb=1"},            // semicolon
        {"https://h/t/stream?cursor&a=1", "https://h/t/stream?a=1"},                    // cursor without "="
        {"https://h/t/stream?a==b&cursor=c", "https://h/t/stream?a=%3Db"},              // "=" in the value
        {"https://h/t/stream?cur%73or=x&a=1", "https://h/t/stream?a=1"},                // escaped key
        {"https://h/t/stream?CURSOR=x&a=1", "https://h/t/stream?CURSOR=x&a=1"},         // keys keep their case
        {"https://h/t/stream?cursor=%zz&a=1", "https://h/t/stream?cursor=%zz&a=1"},     // unreadable cursor pair
        {"https://h/t/stream?cursor=a&b=1#f", "https://h/t/stream?b=1#f"},              // fragment kept
    };
    for (const auto& c : cases) EXPECT_EQ(streamRequestErrorURL(c.in), c.want) << c.in;
}

TEST(StreamRequestError, CopiesTheURLErrorWithoutTheCursor) {
    Error cause = New("connection refused");
    Error e = MakeError<http::URLError>("Get", "http://h/t/stream?cursor=s3cret&limit=2", cause);
    Error wrapped = Errorf("page: %w", e);
    Error got = streamRequestError(wrapped);
    EXPECT_EQ(got.Message(), "Get \"http://h/t/stream?limit=2\": connection refused");
    EXPECT_TRUE(Is(got, cause));
    Error other = New("unsupported content encoding \"br\"");
    EXPECT_EQ(streamRequestError(other), other);
    EXPECT_FALSE(streamRequestError(Error()));
}

TEST(InvalidResponseError, BodyOnOneLine) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {"", "invalid HTTP response: 502 for url u"},
        {" \n\t \r\n", "invalid HTTP response: 502 for url u"},
        {"bad\n\t  gateway  ", "invalid HTTP response: 502 for url u\nResponse body: bad gateway"},
        {"a\xff\xfe" "b\xc3", "invalid HTTP response: 502 for url u\nResponse body: a\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {"no\xc2\xa0" "break\xe3\x80\x80wide", "invalid HTTP response: 502 for url u\nResponse body: no break wide"},
        // Nothing that could move the cursor, clear the screen or forge a line.
        {"\x1b[2J\x1b]0;title\x07" "down\xc2\x9b" "1A", "invalid HTTP response: 502 for url u\nResponse body: [2J ]0;title down 1A"},
        {"a\xe2\x80\xa8" "b\xe2\x80\x8e" "c\x7f", "invalid HTTP response: 502 for url u\nResponse body: a b c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeError<InvalidResponseError>(502, "u", c.body).Message(), c.want) << c.body;
    }
}

// The start of a body that goes on past it ends in whole characters: a
// character that the cut split leaves no U+FFFD of its own, while the
// body's broken bytes still show as one.
TEST(InvalidResponseError, CutBodyEndsInWholeCharacters) {
    const std::string head = "invalid HTTP response: 502 for url u\nResponse body: ";
    const std::string blanks(4095, ' ');
    struct Case {
        std::string start;
        platform::TextLength length;
        std::string want;
    } cases[] = {
        {"caf\xc3", {10, false}, "caf... (10 bytes)"},
        {"caf\xe2\x82", {5, true}, "caf... (at least 5 bytes)"},
        {"a\xff" "b\xf0\x9f\x98", {1000, false}, "a\xef\xbf\xbd" "b... (1000 bytes)"},
        // Bytes that no continuation would make a character of stay.
        {"ab\xe0\x80", {10, false}, "ab\xef\xbf\xbd... (10 bytes)"},
        {"ab\xed\xa0", {10, false}, "ab\xef\xbf\xbd... (10 bytes)"},
        // The bound splits "é" after blanks that cleaning folds into one.
        {"x" + blanks + "\xc3", {4097, true}, "x... (at least 4097 bytes)"},
        {"x" + std::string(4094, ' ') + "\xc3\xa9", {5000, false}, "x... (5000 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeError<InvalidResponseError>(502, "u", c.start, c.length).Message(), head + c.want) << c.start;
    }
}

// Decodes one document into the record.
template <typename T>
Error decode(std::string_view doc, T& out) {
    return platform::json::DecodeDocument(doc, [&](platform::json::Tokenizer& t) { return DecodeJSON(t, out); });
}

TEST(ServerJSON, MembersMatchWithoutCase) {
    std::string doc = (R"({
        "VERSION": "2024.1", "Table": "accounts", "capabilities": ["date", "cursor"],
        "Structure": [{"Name": "id", "TYPE": "long"}, {"name": "at"}],
        "KEYS": ["id"], "unknown": {"x": [1, 2]}, "table": "accounts2"})");
    Resource r;
    ASSERT_FALSE(decode(doc, r));
    EXPECT_EQ(r.Version, "2024.1");
    EXPECT_EQ(r.Table, "accounts2");  // the later member wins
    ASSERT_EQ(r.Fields.size(), 2u);
    EXPECT_EQ(r.Fields[0].Type, "long");
    EXPECT_EQ(r.Fields[1].Type, "");
    EXPECT_TRUE(r.IsKeyField("id"));
    EXPECT_TRUE(r.Supports("date"));
    EXPECT_FALSE(r.Supports("Date"));

    Resource nulls;
    ASSERT_FALSE(decode(R"({"table":null,"keys":null})", nulls));
    EXPECT_EQ(nulls.Table, "");

    Resource wrong;
    EXPECT_TRUE(decode(R"({"table":5})", wrong));
    EXPECT_TRUE(decode(R"({"keys":"id"})", wrong));
    EXPECT_TRUE(decode(R"([1])", wrong));

    SchemaVersion sv;
    ASSERT_FALSE(decode(R"({"Version":"1","RELEASEDAT":"2024-01-01"})", sv));
    EXPECT_EQ(sv.ReleasedAt, "2024-01-01");
}
